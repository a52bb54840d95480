// Local socket helpers for the abstract, reserved (/dev/socket/NAME) and file-system namespaces.
#include <cutils/sockets.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Fills addr for name in the namespace; false when the name does not fit or is empty.
bool make_address(const char* name, int ns, sockaddr_un* addr, socklen_t* len) {
  if (name == nullptr || name[0] == '\0') return false;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  size_t nlen = strlen(name);
  switch (ns) {
    case ANDROID_SOCKET_NAMESPACE_ABSTRACT:
      if (nlen + 1 > sizeof addr->sun_path) return false;
      memcpy(addr->sun_path + 1, name, nlen);
      *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nlen);
      return true;
    case ANDROID_SOCKET_NAMESPACE_RESERVED: {
      static const char dir[] = ANDROID_SOCKET_DIR "/";
      if (strchr(name, '/') != nullptr) return false;
      if (sizeof dir - 1 + nlen + 1 > sizeof addr->sun_path) return false;
      memcpy(addr->sun_path, dir, sizeof dir - 1);
      memcpy(addr->sun_path + sizeof dir - 1, name, nlen);
      *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof dir + nlen);
      return true;
    }
    case ANDROID_SOCKET_NAMESPACE_FILESYSTEM:
      if (nlen + 1 > sizeof addr->sun_path) return false;
      memcpy(addr->sun_path, name, nlen);
      *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nlen + 1);
      return true;
    default:
      return false;
  }
}

int fail_close(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// A socket of type for name, with its address; -1 when the name does not fit.
int open_local(const char* name, int ns, int type, sockaddr_un* addr, socklen_t* alen) {
  if (!make_address(name, ns, addr, alen)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
}

}  // namespace

extern "C" {

int socket_local_server(const char* name, int namespaceId, int type) {
  sockaddr_un addr;
  socklen_t alen = 0;
  int fd = open_local(name, namespaceId, type, &addr, &alen);
  if (fd < 0) return -1;
  bool on_disk = namespaceId != ANDROID_SOCKET_NAMESPACE_ABSTRACT;
  // A socket file left by an earlier run goes; any other file stays, and bind then fails.
  struct stat st;
  if (on_disk && lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(addr.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), alen) < 0) return fail_close(fd);
  if (on_disk && chmod(addr.sun_path, 0660) < 0) return fail_close(fd);
  int base = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
  if ((base == SOCK_STREAM || base == SOCK_SEQPACKET) && listen(fd, 16) < 0) return fail_close(fd);
  return fd;
}

int socket_local_client(const char* name, int namespaceId, int type) {
  sockaddr_un addr;
  socklen_t alen = 0;
  int fd = open_local(name, namespaceId, type, &addr, &alen);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), alen);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail_close(fd);
  return fd;
}

}  // extern "C"
