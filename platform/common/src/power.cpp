#include "board/power.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char kPowerRecord[] = "/data/board/powerctl";
// Inode of the host's initial PID namespace (fixed by the kernel).
const char kInitialPidNs[] = "pid:[4026531836]";

std::string link_of(const char* path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path, buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A host board: pid 1 of our PID namespace is board-init, and that namespace is not the host's.
bool in_board() {
  std::string ns = link_of("/proc/self/ns/pid");
  if (ns.empty() || ns == kInitialPidNs || ns != link_of("/proc/1/ns/pid")) return false;
  std::string init = link_of("/proc/1/exe");
  const std::string name = "/board-init";
  return init.size() > name.size() && init.compare(init.size() - name.size(), name.size(), name) == 0;
}

bool record(const char* line) {
  mkdir("/data/board", 0755);
  int fd = open(kPowerRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const size_t n = strlen(line);
  bool ok = write(fd, line, n) == static_cast<ssize_t>(n);
  close(fd);
  return ok;
}

}  // namespace

extern "C" int board_power_off(void) {
  // Outside a board there is neither a record to keep nor a kernel call to make.
  if (!in_board()) {
    errno = EPERM;
    return -1;
  }
  // The host board keeps running: the request is recorded (board-init's power record) and
  // the caller ends as the board's power would end it.
  sync();
  record("power-off\n");
  _exit(0);
}

extern "C" int board_reboot(void) {
  if (!in_board()) {
    errno = EPERM;
    return -1;
  }
  record("reboot\n");
  sync();
  return reboot(RB_AUTOBOOT);
}
