// busybox_ftp: the board's upload server as the event-log commands start it,
//   busybox_ftp tcpsvd ADDRESS PORT busybox_ftp ftpd -w FOLDER
// The host's busybox has neither tcpsvd nor ftpd: this stand-in logs its arguments, listens
// on ADDRESS:PORT (so a test sees where the server faces) and ends on SIGTERM or SIGINT.
// Connections are accepted and closed at once; nothing is served.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <android/log.h>

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, "busybox_ftp", __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "busybox_ftp", __VA_ARGS__)

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  LOGI("started: %s", args.c_str());
  if (argc < 4 || strcmp(argv[1], "tcpsvd") != 0) {
    LOGE("usage: busybox_ftp tcpsvd ADDRESS PORT busybox_ftp ftpd -w FOLDER");
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  char* end = nullptr;
  const long port = strtol(argv[3], &end, 10);
  if (inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1 || end == argv[3] || *end != '\0' ||
      port < 1 || port > 65535) {
    LOGE("bad address or port: %s %s", argv[2], argv[3]);
    return 1;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const int sig = signalfd(-1, &set, SFD_CLOEXEC);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (sig < 0 || s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(s, 4) != 0) {
    LOGE("cannot listen on %s:%ld (%s)", argv[2], port, strerror(errno));
    return 1;
  }
  LOGI("listening on %s:%ld", argv[2], port);
  for (;;) {
    pollfd fds[2] = {{sig, POLLIN, 0}, {s, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents != 0) break;
    const int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) close(c);
  }
  LOGI("ended");
  return 0;
}
