// Helpers of the in-board local socket tests: abstract stream sockets, byte waits with
// deadlines, and starting a tavd service on its own configuration.
#pragma once

#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bt_road_util.h"

namespace socket_bt {

using road_bt::Clock;
constexpr int kDeadlineMs = 30000;

inline socklen_t abstract_address(const std::string& name, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Connects to an abstract stream socket, retrying until the deadline. -> fd or -1.
inline int connect_abstract(const std::string& name, int deadline_ms = kDeadlineMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  do {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    socklen_t len = abstract_address(name, &addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return -1;
}

// A listening abstract stream socket. -> fd or -1.
inline int listen_abstract(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  socklen_t len = abstract_address(name, &addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Accepts one client within the deadline. -> fd or -1.
inline int accept_within(int listen_fd, int deadline_ms = kDeadlineMs) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, deadline_ms) != 1) return -1;
  return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the bytes read hold want, the peer closes or the deadline passes.
// -> everything read; *closed tells whether the peer closed.
inline std::string read_until(int fd, const std::string& want, bool* closed = nullptr,
                              int deadline_ms = kDeadlineMs) {
  std::string got;
  if (closed != nullptr) *closed = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  while (want.empty() || got.find(want) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Reads until the peer closes (or the deadline). -> everything read; *closed as above.
inline std::string read_to_end(int fd, bool* closed, int deadline_ms = kDeadlineMs) {
  return read_until(fd, std::string(), closed, deadline_ms);
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void start_service(const std::string& name) { property_set("ctl.start", name.c_str()); }

// modem-sim's whole log (every entry, also the modem-access calls).
inline std::string sim_log() {
  std::vector<std::string> lines;
  road_bt::sim_ctl("log", &lines);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until modem-sim's whole log holds what at least count times.
inline bool sim_logged(const std::string& what, size_t count = 1, int deadline_ms = kDeadlineMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  do {
    if (count_of(sim_log(), what) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return false;
}

// Waits until the board's log, from offset on, holds text at least count times.
inline size_t log_offset() {
  std::ifstream in("/dev/log/main", std::ios::binary | std::ios::ate);
  return in ? static_cast<size_t>(in.tellg()) : 0;
}
inline bool log_count_after(size_t offset, const std::string& text, size_t count,
                            int deadline_ms = kDeadlineMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  do {
    std::ifstream in("/dev/log/main", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() > offset && count_of(all.substr(offset), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return false;
}

// A process that is neither root, system nor radio (uid 2000) holding abstract names: it
// listens on them and takes every connection, counting what its clients send, until released.
class Squatter {
 public:
  explicit Squatter(const std::vector<std::string>& names) {
    sockaddr_un addrs[kMaxNames];
    socklen_t lens[kMaxNames];
    const size_t count = names.size() < kMaxNames ? names.size() : kMaxNames;
    for (size_t i = 0; i < count; ++i) lens[i] = abstract_address(names[i], &addrs[i]);
    int ready[2], release[2], result[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0 ||
        pipe2(result, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      close(result[0]);
      run(addrs, lens, count, ready[1], release[0], result[1]);  // does not return
    }
    close(ready[1]);
    close(release[0]);
    close(result[1]);
    release_fd_ = release[1];
    result_fd_ = result[0];
    char c = 0;
    ready_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);
  }
  ~Squatter() { release(); }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  bool ready() const { return ready_; }

  // Ends it; -> false when it could not report. *connections and *bytes: what it was sent.
  bool release(long* connections = nullptr, long* bytes = nullptr) {
    if (pid_ <= 0) return false;
    close(release_fd_);
    long report[2] = {-1, -1};
    const bool ok = read(result_fd_, report, sizeof(report)) == sizeof(report);
    close(result_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (connections != nullptr) *connections = report[0];
    if (bytes != nullptr) *bytes = report[1];
    return ok;
  }

 private:
  static constexpr size_t kMaxNames = 4;
  static constexpr size_t kMaxFds = 64;

  [[noreturn]] static void run(const sockaddr_un* addrs, const socklen_t* lens, size_t count,
                               int ready, int release, int result) {
    char ok = '1';
    if (setresgid(2000, 2000, 2000) != 0 || setresuid(2000, 2000, 2000) != 0) ok = '0';
    pollfd fds[kMaxFds];
    size_t n = 0;
    fds[n++] = {release, POLLIN, 0};
    for (size_t i = 0; i < count && ok == '1'; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addrs[i]), lens[i]) != 0 ||
          listen(fd, 16) != 0) {
        ok = '0';
      }
      fds[n++] = {fd, POLLIN, 0};
    }
    const size_t listeners = n;
    if (write(ready, &ok, 1) != 1 || ok != '1') _exit(1);
    long report[2] = {0, 0};  // connections, bytes received
    for (;;) {
      if (poll(fds, n, -1) < 0) continue;
      if (fds[0].revents != 0) {
        // Released: connections still waiting in a backlog and bytes still unread count too
        // (a client may have connected, been refused and gone before this process looked).
        auto drain = [&](int fd) {
          char buffer[256];
          ssize_t got;
          while ((got = read(fd, buffer, sizeof(buffer))) > 0) report[1] += got;
        };
        for (size_t i = 1; i < n; ++i) {
          fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
          if (i >= listeners) {
            drain(fds[i].fd);
            continue;
          }
          int client;
          while ((client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
            ++report[0];
            drain(client);
            close(client);
          }
        }
        break;
      }
      for (size_t i = 1; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (i < listeners) {
          int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0 && n < kMaxFds) {
            fds[n++] = {client, POLLIN, 0};
            ++report[0];
          } else if (client >= 0) {
            close(client);
          }
          continue;
        }
        char buffer[256];
        const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
        if (got > 0) {
          report[1] += got;
        } else {
          close(fds[i].fd);
          fds[i--] = fds[--n];
        }
      }
    }
    (void)!write(result, report, sizeof(report));
    _exit(0);
  }

  pid_t pid_ = -1;
  bool ready_ = false;
  int release_fd_ = -1;
  int result_fd_ = -1;
};

const std::string kCloseChannel("\xFE\x8F\x01\x00\x00\x03\x00\x00", 8);
const std::string kVersion = "\r\nKTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n";

}  // namespace socket_bt
