// Packet-capture export library of the host board: makes a tcpdump program appear at a path,
// a small launcher of the host's tcpdump that keeps root (Debian's build otherwise drops to
// its own user and can no longer write the board's log folder).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {
// Creates every missing folder above path.
void make_parents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0771) != 0 && errno != EEXIST) return;
  }
}
}  // namespace

extern "C" int export_tcpdump(const char* path) {
  if (!path || path[0] != '/' || strlen(path) >= PATH_MAX) return -1;
  const char* program = nullptr;
  for (const char* p : {"/usr/bin/tcpdump", "/usr/sbin/tcpdump"})
    if (access(p, X_OK) == 0) {
      program = p;
      break;
    }
  if (!program) return -1;
  make_parents(path);
  std::string tmp = std::string(path) + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return -1;
  std::string text = std::string("#!/bin/sh\nexec ") + program + " -Z root \"$@\"\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}
