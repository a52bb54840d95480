/*
 * Sends one command to rild-sim over a new connection and splits the reply into data lines and a
 * closing status line. ctl does the socket work and returns true for an ERR reply too. ctlOk
 * therefore checks the status as well, while requestLog keeps just the data lines.
 */
#include <rildsim/ctl.h>

#include <cutils/sockets.h>
#include <rildsim/script.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rildsim {

bool ctl(const std::string& command, std::string* status, std::vector<std::string>* lines) {
  int fd = socket_local_client(kCtlSocketName, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  if (fd < 0) return false;
  std::string out = command + "\n";
  bool ok = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  std::string in;
  char buf[4096];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // End of stream or a read error before a status line is a failure; *status and *lines stay
    // untouched.
    if (n <= 0) {
      ok = false;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
    // The reply ends with its status line.
    size_t end = in.size();
    if (end == 0 || in[end - 1] != '\n') continue;
    // Starting at end - 2 skips the final line feed: in "a\nOK 1\n" end is 7, the search finds
    // index 1, and the status starts at 2.
    size_t start = in.rfind('\n', end - 2);
    start = start == std::string::npos ? 0 : start + 1;
    std::string last = in.substr(start, end - 1 - start);
    if (last.rfind("OK", 0) == 0 || last.rfind("ERR", 0) == 0) {
      if (status) *status = last;
      if (lines) {
        lines->clear();
        size_t p = 0;
        while (p < start) {
          size_t nl = in.find('\n', p);
          lines->push_back(in.substr(p, nl - p));
          p = nl + 1;
        }
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

bool ctlOk(const std::string& command) {
  std::string st;
  return ctl(command, &st) && st.rfind("OK", 0) == 0;
}

std::vector<std::string> requestLog() {
  std::string st;
  std::vector<std::string> lines;
  if (!ctl("log", &st, &lines)) lines.clear();
  return lines;
}

}  // namespace rildsim
