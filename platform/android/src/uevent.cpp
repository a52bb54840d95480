/*
 * Opens a netlink socket for kernel uevents and receives messages from it, accepting those whose
 * sender is shown to be root. The two calls depend on each other: the receiver refuses a message
 * without credentials, so the socket has to be opened with passcred true.
 */
#include "cutils/uevent.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

int uevent_open_socket(int buf_sz, bool passcred) {
  int s = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (s < 0) return -1;
  // SO_RCVBUFFORCE needs CAP_NET_ADMIN; the plain option is the fallback.
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &buf_sz, sizeof(buf_sz)) != 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf_sz, sizeof(buf_sz));
  int on = passcred ? 1 : 0;
  setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  // All bits set joins every one of the first 32 multicast groups.
  addr.nl_groups = 0xffffffff;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    close(s);
    return -1;
  }
  return s;
}

ssize_t uevent_kernel_multicast_recv(int socket, void* buffer, size_t length) {
  iovec iov{buffer, length};
  sockaddr_nl addr{};
  // Room for exactly one credentials record, the only control data the check below uses.
  char control[CMSG_SPACE(sizeof(ucred))];
  msghdr hdr{};
  hdr.msg_name = &addr;
  hdr.msg_namelen = sizeof(addr);
  hdr.msg_iov = &iov;
  hdr.msg_iovlen = 1;
  hdr.msg_control = control;
  hdr.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(socket, &hdr, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&hdr);
  const ucred* cred = nullptr;
  if (cmsg && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_CREDENTIALS)
    cred = reinterpret_cast<const ucred*>(CMSG_DATA(cmsg));
  // Only root may speak for the kernel; the board's senders are root in its namespace.
  if (!cred || cred->uid != 0 || addr.nl_groups == 0) {
    // A group mask of 0 means the message was sent to this socket directly, not multicast. Refused
    // data is wiped so that the caller cannot use it by mistake.
    memset(buffer, 0, length);
    errno = EIO;
    return -1;
  }
  return n;
}
