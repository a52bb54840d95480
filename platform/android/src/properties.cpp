// Property calls: reads come from the files board-init publishes, writes go to its service.
#include <cutils/properties.h>
#include <sys/system_properties.h>

#include <android_host/prop_wire.h>
#include <android_host/unique_fd.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using android_host::UniqueFd;

bool name_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == ':' || c == '@';
}

// Reads the published value of name into value (PROP_VALUE_MAX bytes); -1 when unset.
int read_published(const char* name, char* value) {
  // This check must come before the path is built: it keeps '/' out of the name and bounds its
  // length.
  if (!prop_name_valid(name)) return -1;
  // The size of the folder string already counts its terminator, which leaves room for the '/' and
  // the longest valid name.
  char path[sizeof(PROP_PUBLISH_DIR) + PROP_NAME_MAX + 1];
  snprintf(path, sizeof path, "%s/%s", PROP_PUBLISH_DIR, name);
  // With O_NOFOLLOW a symbolic link in place of the value file fails to open and so reads as
  // unset.
  UniqueFd f(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.get() < 0) return -1;
  size_t got = 0;
  // One byte stays free for the terminator; a longer file is cut at PROP_VALUE_MAX - 1 bytes.
  while (got < PROP_VALUE_MAX - 1) {
    ssize_t n = read(f.get(), value + got, PROP_VALUE_MAX - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  value[got] = '\0';
  return static_cast<int>(got);
}

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" {

int prop_name_valid(const char* name) {
  // A leading dot is refused, so "." and ".." can never name a property file.
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return 0;
  size_t len = strnlen(name, PROP_NAME_MAX);
  if (len >= PROP_NAME_MAX) return 0;
  for (size_t i = 0; i < len; ++i)
    if (!name_char_ok(name[i])) return 0;
  return 1;
}

int prop_value_valid(const char* value) {
  return value != nullptr && strnlen(value, PROP_VALUE_MAX) < PROP_VALUE_MAX;
}

// Unset, unreadable and empty properties all give 0 and "", so a caller cannot tell them apart.
int __system_property_get(const char* name, char* value) {
  int len = read_published(name, value);
  if (len < 0) {
    value[0] = '\0';
    return 0;
  }
  return len;
}

int __system_property_set(const char* key, const char* value) {
  if (!prop_name_valid(key)) return -1;
  if (value == nullptr) value = "";
  if (!prop_value_valid(value)) return -1;

  prop_msg msg;
  // The whole struct is sent, so clearing it keeps stray stack bytes out of the message and puts
  // zeros after the name and value.
  memset(&msg, 0, sizeof msg);
  msg.cmd = PROP_MSG_SETPROP;
  memcpy(msg.name, key, strlen(key));
  memcpy(msg.value, value, strlen(value));

  UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return -1;
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, PROP_SERVICE_SOCKET, sizeof(PROP_SERVICE_SOCKET));
  int rc;
  do {
    rc = connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (!write_all(s.get(), &msg, sizeof msg)) return -1;

  // board-init answers once the value is published; a dead service is not waited for long.
  int32_t result = -1;
  size_t got = 0;
  char* p = reinterpret_cast<char*>(&result);
  // The four-byte answer may arrive in pieces; got counts the bytes already placed in result.
  while (got < sizeof result) {
    pollfd pfd{s.get(), POLLIN, 0};
    // The five seconds apply to each wait, not to the whole answer.
    int pr = poll(&pfd, 1, 5000);
    if (pr < 0 && errno == EINTR) continue;
    // A time-out is reported as failure although the service may already have taken the request.
    if (pr <= 0) return -1;
    ssize_t n = recv(s.get(), p + got, sizeof result - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return result == 0 ? 0 : -1;
}

int property_get(const char* key, char* value, const char* default_value) {
  // A value set to "" reads as unset, as on the board.
  int len = read_published(key, value);
  // Both -1 (unset) and 0 (empty) go on to the default.
  if (len > 0) return len;
  if (default_value == nullptr) {
    value[0] = '\0';
    return 0;
  }
  // A default that is too long is cut, and the length returned is that of the cut text.
  size_t dlen = strnlen(default_value, PROPERTY_VALUE_MAX - 1);
  memcpy(value, default_value, dlen);
  value[dlen] = '\0';
  return static_cast<int>(dlen);
}

int property_set(const char* key, const char* value) { return __system_property_set(key, value); }

}  // extern "C"
