// sim-ctl: sends one command to modem-sim's control socket and prints the reply.
//
//   sim-ctl COMMAND [ARGS...]      e.g. sim-ctl urc 0 '\r\n+CREG: 1\r\n'
// The words are joined with single blanks into one command line. Data lines of the reply go
// to standard output, an error to standard error. Exit status: 0 OK, 1 error, 2 no modem.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "tav/msim_link.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: sim-ctl COMMAND [ARGS...]\n");
    return 2;
  }
  std::string line;
  for (int i = 1; i < argc; i++) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  if (line.find('\n') != std::string::npos) {
    fprintf(stderr, "sim-ctl: the command must be one line (write \\n for a line feed)\n");
    return 1;
  }
  line += '\n';
  const std::string path = msim::node("ctl.sock");
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return 2;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    fprintf(stderr, "sim-ctl: modem-sim not reachable at %s: %s\n", path.c_str(), strerror(errno));
    return 2;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "sim-ctl: send failed: %s\n", strerror(errno));
      return 2;
    }
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The last line is the status; everything before it is data.
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  size_t last = reply.rfind('\n');
  std::string status = last == std::string::npos ? reply : reply.substr(last + 1);
  if (last != std::string::npos) printf("%s\n", reply.substr(0, last).c_str());
  if (status == "OK") return 0;
  if (status.compare(0, 6, "ERROR ") == 0) {
    fprintf(stderr, "sim-ctl: %s\n", status.c_str() + 6);
  } else {
    fprintf(stderr, "sim-ctl: no reply from modem-sim\n");
  }
  return 1;
}
