// sock-probe listen NAME | connect NAME: an abstract stream socket for the isolation checks.
// "listen" returns once bound and leaves a child accepting in the background.
#include <cutils/sockets.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sock-probe listen|connect NAME\n");
    return 2;
  }
  if (strcmp(argv[1], "connect") == 0) {
    int fd = socket_local_client(argv[2], ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    return fd >= 0 ? 0 : 1;
  }
  int fd = socket_local_server(argv[2], ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (fd < 0) {
    perror("sock-probe");
    return 1;
  }
  if (fork() == 0) {
    setsid();
    for (int i = 0; i < 3; ++i) close(i);
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }
  return 0;
}
