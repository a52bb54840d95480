// board-uevent: sends one kernel-style uevent inside the board, to every listener of the
// uevent multicast group (what the kernel sends when a device changes).
//
//   board-uevent HEADER [KEY=VALUE...]     e.g. change@/devices/virtual/android_usb/android0
//                                          ACTION=change USB_STATE=CONFIGURED
//
// Exit 0 when sent, 1 on a send error, 2 on a usage error.
#include <linux/netlink.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || strchr(argv[1], '@') == nullptr) {
    fprintf(stderr, "usage: board-uevent ACTION@DEVPATH [KEY=VALUE...]\n");
    return 2;
  }
  std::string msg;
  for (int i = 1; i < argc; i++) {
    msg += argv[i];
    msg += '\0';
  }
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    perror("board-uevent: socket");
    return 1;
  }
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  const ssize_t n =
      sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(fd);
  if (n != static_cast<ssize_t>(msg.size())) {
    perror("board-uevent: sendto");
    return 1;
  }
  return 0;
}
