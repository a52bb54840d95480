// Driver request of the modem device "/dev/modem". On the board it is the driver's own ioctl;
// on the host board modem-sim keeps "/dev/modem" as a plain file and publishes the offsets of
// its dump-flag words in its state page, so the two address queries are answered from there.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "elog/elog_engine.h"
#include "tav/msim_link.h"

namespace {

bool is_modem_file(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof(path) - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return strcmp(path, "/dev/modem") == 0;
}

}  // namespace

int elog_modem_ioctl(int fd, unsigned long request, uint32_t* arg) {
  if (request != ELOG_MODEM_IOCTL || !is_modem_file(fd)) return ioctl(fd, request, arg);
  msim::State* st = msim::state(0);
  uint32_t addr = 0;
  if (st && arg && arg[0] == 3) addr = st->pl_dump_flag_addr.load();
  if (st && arg && arg[0] == 4) addr = st->pl1_dump_flag_addr.load();
  if (addr == 0) {
    errno = ENOTTY;
    return -1;
  }
  arg[1] = addr;
  return 0;
}
