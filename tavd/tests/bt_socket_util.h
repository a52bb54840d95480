// Helpers of the in-board local socket tests: abstract stream sockets, byte waits with
// deadlines, and starting a tavd service on its own configuration.
#pragma once

#include <cutils/properties.h>
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

const std::string kCloseChannel("\xFE\x8F\x01\x00\x00\x03\x00\x00", 8);
const std::string kVersion = "\r\nKTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n";

}  // namespace socket_bt
