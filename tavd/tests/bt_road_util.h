// Helpers of the in-board tests of the AT road: a client of an AT pseudo-terminal, the
// control socket of modem-sim, and a watch on the board's log. Every wait has a generous
// deadline; nothing sleeps a fixed time to let something happen.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace road_bt {

using Clock = std::chrono::steady_clock;
constexpr int kDeadlineMs = 20000;

// Where two texts first differ, briefly (long texts would flood the report).
inline std::string first_difference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return std::string();
  auto around = [i](const std::string& s) {
    const size_t from = i < 20 ? 0 : i - 20;
    return ::testing::PrintToString(s.substr(from, 60));
  };
  return "first difference at byte " + std::to_string(i) + " (got " + std::to_string(got.size()) +
         " of " + std::to_string(want.size()) + " bytes): got " + around(got) + ", want " +
         around(want);
}

// Writes all bytes to fd. -> false on an error.
inline bool write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A client of an AT pseudo-terminal ("/dev/TTYTAV01", ...).
class Tty {
 public:
  // It sets raw mode on its side unless told to take the terminal as it finds it.
  enum class Mode { kRaw, kAsFound };
  explicit Tty(const std::string& path, Mode mode = Mode::kRaw) : path_(path), mode_(mode) {
    open_device();
  }
  ~Tty() { close_device(); }
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void open_device() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (fd_ < 0 && Clock::now() < deadline) {
      fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd_ < 0 || mode_ == Mode::kAsFound) return;
    struct termios t;
    if (tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }

  void close_device() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool write_all(const std::string& bytes) { return road_bt::write_all(fd_, bytes); }

  // Reads exactly n bytes (fewer when the deadline passes).
  std::string read_exact(size_t n, int deadline_ms = kDeadlineMs) {
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    char buffer[8192];
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      struct pollfd p = {fd_, POLLIN, 0};
      const int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      const size_t want = std::min(sizeof(buffer), n - out.size());
      const ssize_t got = ::read(fd_, buffer, want);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }

  // The next bytes must be exactly text. -> "" or a short description of the difference.
  std::string expect(const std::string& text, int deadline_ms = kDeadlineMs) {
    return first_difference(read_exact(text.size(), deadline_ms), text);
  }

 private:
  std::string path_;
  Mode mode_;
  int fd_ = -1;
};

// One or more control lines to modem-sim; -> the reply lines (the status is the last one).
inline std::vector<std::string> sim_ctl_lines(const std::string& lines) {
  std::vector<std::string> reply;
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", "/dev/msim/ctl.sock");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  int fd = -1;
  while (Clock::now() < deadline) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd < 0) return reply;
  std::string text = lines;
  if (text.empty() || text.back() != '\n') text += '\n';
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) reply.push_back(line);
  return reply;
}

// One control command; -> true when modem-sim answered OK. *data gets the data lines.
inline bool sim_ctl(const std::string& command, std::vector<std::string>* data = nullptr) {
  std::vector<std::string> reply = sim_ctl_lines(command);
  if (reply.empty()) return false;
  const bool ok = reply.back() == "OK";
  reply.pop_back();
  if (data != nullptr) *data = reply;
  return ok;
}

// modem-sim's log of AT traffic on the AT channels (data and command lines; not the start-up
// calls, nor tavd's own commands on a phone's command channel 0).
inline std::vector<std::string> modem_traffic() {
  std::vector<std::string> log;
  std::vector<std::string> out;
  sim_ctl("log", &log);
  for (const std::string& l : log) {
    if (l.find(" chl=0 ") != std::string::npos) continue;
    if (l.find(" data ") != std::string::npos || l.find(" cmd ") != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

// Channel id of a modem log entry ("... phone=0 chl=3 op=12 data At"), or 0.
inline unsigned channel_of_entry(const std::string& entry) {
  const size_t at = entry.find("chl=");
  if (at == std::string::npos) return 0;
  return static_cast<unsigned>(strtoul(entry.c_str() + at + 4, nullptr, 10));
}

// Waits until modem-sim's traffic log has an entry holding text (as the log shows it: CR
// as \\r). -> the entry, or "" when none came in time.
inline std::string modem_logged(const std::string& text, int deadline_ms = kDeadlineMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  do {
    for (const std::string& entry : modem_traffic()) {
      if (entry.find(text) != std::string::npos) return entry;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return std::string();
}

// The board's log, read from a mark on.
class LogWatch {
 public:
  LogWatch() { mark(); }
  void mark() {
    std::ifstream in(kPath, std::ios::binary | std::ios::ate);
    offset_ = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  }
  // Waits until a line written after the mark contains text.
  bool wait_for(const std::string& text, int deadline_ms = kDeadlineMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    do {
      std::ifstream in(kPath, std::ios::binary);
      if (in) {
        in.seekg(offset_);
        std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (rest.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
  }

 private:
  static constexpr const char* kPath = "/dev/log/main";
  std::streamoff offset_ = 0;
};

}  // namespace road_bt
