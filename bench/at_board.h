// Helpers of the benchmarks that run inside a board as clients of tavd's AT pseudo-terminals:
// terminal names, raw opens, whole writes and exact reads, and a tavd restarted on a
// configuration of N terminals (the board's rc starts tavd on /data/bench/tavd.cfg).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace at_board {

using Clock = std::chrono::steady_clock;

constexpr char kBenchCfg[] = "/data/bench/tavd.cfg";

// "/dev/TTYTAV01" for i = 0, and so on.
inline std::string tty_name(int i) {
  char name[32];
  snprintf(name, sizeof(name), "/dev/TTYTAV%02d", i + 1);
  return name;
}

// Opens a terminal (waiting up to wait_s for it to appear) in raw mode. -> fd or -1.
inline int open_raw(const std::string& path, int wait_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(wait_s);
  int fd = -1;
  while (fd < 0 && Clock::now() < deadline) {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

inline bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly want.size() bytes and compares them (deadline 10 s).
inline bool read_expect(int fd, const std::string& want) {
  std::string got;
  char buf[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (got.size() < want.size() && Clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, std::min(sizeof(buf), want.size() - got.size()));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got == want;
}

// Gives tavd a configuration of count pseudo-terminals and restarts it, unless the last one
// is there already. -> true once the last one exists.
inline bool configure_ttys(int count) {
  if (access(tty_name(count - 1).c_str(), F_OK) == 0) return true;
  mkdir("/data/bench", 0770);
  FILE* f = fopen(kBenchCfg, "w");
  if (f == nullptr) return false;
  for (int i = 0; i < count; ++i) fprintf(f, "tty = %s, 0\n", tty_name(i).c_str());
  fclose(f);
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/system/bin/setprop", "setprop", "ctl.restart", "tavd", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (access(tty_name(count - 1).c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace at_board
