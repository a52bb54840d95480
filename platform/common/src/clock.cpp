/*
 * Keeps a simulated system time as an append-only text record. Setting the time appends a line
 * with the time, the zone and the boot clock at that moment; reading takes the last well-formed
 * line and adds the boot time passed since. The file is the only state shared between the two
 * calls, so a time set by one process is seen by others.
 */
#include "board/clock.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kClockRecord[] = "/data/board/clock";

// CLOCK_BOOTTIME runs on through suspend and is not moved by changes of the system time, so
// differences measure elapsed time.
int64_t boot_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Setting {
  int64_t sec, usec, west, dst, at_ns;
};

// The last request in the record, if any.
bool last_setting(Setting* out) {
  FILE* f = fopen(kClockRecord, "re");
  if (f == nullptr) return false;
  char line[160];
  bool found = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    Setting s{};
    if (sscanf(line, "settimeofday %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64,
               &s.sec, &s.usec, &s.west, &s.dst, &s.at_ns) == 5) {
      *out = s;
      found = true;
    }
  }
  fclose(f);
  return found;
}

}  // namespace

extern "C" int board_settimeofday(const struct timeval* tv, const struct timezone* tz) {
  if (tv == nullptr || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  mkdir("/data/board", 0755);
  const int fd = open(kClockRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  char line[160];
  const int n = snprintf(line, sizeof line,
                         "settimeofday %" PRId64 " %" PRId64 " %d %d %" PRId64 "\n",
                         static_cast<int64_t>(tv->tv_sec), static_cast<int64_t>(tv->tv_usec),
                         tz != nullptr ? tz->tz_minuteswest : 0, tz != nullptr ? tz->tz_dsttime : 0,
                         boot_ns());
  // One write() on an O_APPEND descriptor puts the line at the end, whatever other processes
  // append.
  const bool ok = n > 0 && write(fd, line, static_cast<size_t>(n)) == n;
  const int err = errno;
  close(fd);
  if (!ok) {
    errno = err != 0 ? err : EIO;
    return -1;
  }
  return 0;
}

extern "C" int board_gettimeofday(struct timeval* tv, struct timezone* tz) {
  Setting s{};
  if (!last_setting(&s)) {
    if (tz != nullptr) *tz = {};
    return tv != nullptr ? gettimeofday(tv, nullptr) : 0;
  }
  const int64_t since_us = (boot_ns() - s.at_ns) / 1000;
  // A boot clock below the recorded one, as after a reboot, adds nothing. Set to 100.5 s at boot
  // time 2 s and read at 4.7 s: 100500000 + 2700000 = 103200000 us, so 103 s and 200000 us.
  const int64_t total_us = s.sec * 1000000 + s.usec + (since_us > 0 ? since_us : 0);
  if (tv != nullptr) {
    tv->tv_sec = static_cast<time_t>(total_us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(total_us % 1000000);
  }
  if (tz != nullptr) {
    tz->tz_minuteswest = static_cast<int>(s.west);
    tz->tz_dsttime = static_cast<int>(s.dst);
  }
  return 0;
}
