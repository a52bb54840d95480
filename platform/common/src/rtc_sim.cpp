/*
 * Simulates a real-time clock whose state is one line of text in a file. The clock is not ticked:
 * the state holds a base time, the monotonic moment it belongs to and a speed, and the current
 * time is computed from these on demand. Requests go through rtc_request, which locks the file,
 * parses the state, answers or changes it and writes it back under the same lock, so processes
 * sharing the file do not overwrite each other's changes.
 */
#include "board/rtc_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "board/board_rt.h"

namespace board {

// Rounds down, so a second shows only once it has fully passed. At speed 100, 9 ms after the base
// gives 0.9 and adds nothing, while 10 ms adds one second.
int64_t RtcState::now(int64_t mono_ms) const {
  return base_time + static_cast<int64_t>(floor(static_cast<double>(mono_ms - base_mono_ms) * speed / 1000.0));
}

// Inverse of now(), rounded up so that the moment returned is not before the clock reaches t. At
// speed 100, a time 2 seconds after the base lies 20 ms after base_mono_ms.
int64_t RtcState::mono_at(int64_t t) const {
  return base_mono_ms + static_cast<int64_t>(ceil(static_cast<double>(t - base_time) * 1000.0 / speed));
}

bool rtc_state_parse(const std::string& text, RtcState* out) {
  long long base = 0, mono = 0, alarm = 0;
  double speed = 0;
  int enabled = 0;
  if (sscanf(text.c_str(), "time %lld mono %lld speed %lf alarm %d %lld", &base, &mono, &speed, &enabled, &alarm) != 5)
    return false;
  // Written as a negated comparison so that NaN is refused too. A speed above zero matters because
  // mono_at() divides by it.
  if (!(speed > 0) || speed > 1e6 || (enabled != 0 && enabled != 1)) return false;
  // The output is touched only after the checks have passed, so a rejected line leaves the
  // caller's state as it was.
  out->base_time = base;
  out->base_mono_ms = mono;
  out->speed = speed;
  out->alarm_enabled = enabled == 1;
  out->alarm_time = alarm;
  return true;
}

std::string rtc_state_format(const RtcState& st) {
  char buf[160];
  snprintf(buf, sizeof buf, "time %lld mono %lld speed %.6f alarm %d %lld\n", static_cast<long long>(st.base_time),
           static_cast<long long>(st.base_mono_ms), st.speed, st.alarm_enabled ? 1 : 0,
           static_cast<long long>(st.alarm_time));
  return buf;
}

int64_t mono_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

bool read_locked(int fd, RtcState* out) {
  char buf[256];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  return rtc_state_parse(buf, out);
}

// The caller holds the exclusive lock. Truncating first keeps the tail of a longer old line from
// surviving behind a shorter new one.
bool write_locked(int fd, const RtcState& st) {
  std::string text = rtc_state_format(st);
  return ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

int64_t tm_to_time(const rtc_time& t) {
  tm x{};
  x.tm_sec = t.tm_sec;
  x.tm_min = t.tm_min;
  x.tm_hour = t.tm_hour;
  x.tm_mday = t.tm_mday;
  x.tm_mon = t.tm_mon;
  x.tm_year = t.tm_year;
  return static_cast<int64_t>(timegm(&x));
}

void time_to_tm(int64_t v, rtc_time* t) {
  time_t s = static_cast<time_t>(v);
  tm x{};
  gmtime_r(&s, &x);
  memset(t, 0, sizeof *t);
  t->tm_sec = x.tm_sec;
  t->tm_min = x.tm_min;
  t->tm_hour = x.tm_hour;
  t->tm_mday = x.tm_mday;
  t->tm_mon = x.tm_mon;
  t->tm_year = x.tm_year;
  t->tm_wday = x.tm_wday;
  t->tm_yday = x.tm_yday;
}

// The year counts from 1900, so 70 to 1099 means 1970 to 2999.
bool valid_tm(const rtc_time& t) {
  return t.tm_sec >= 0 && t.tm_sec < 60 && t.tm_min >= 0 && t.tm_min < 60 && t.tm_hour >= 0 && t.tm_hour < 24 &&
         t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_mon >= 0 && t.tm_mon < 12 && t.tm_year >= 70 && t.tm_year < 1100;
}

}  // namespace

bool rtc_state_read(const std::string& path, RtcState* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  flock(fd.get(), LOCK_SH);
  return read_locked(fd.get(), out);
}

bool rtc_state_write(const std::string& path, const RtcState& st) {
  // Opened without O_TRUNC, because truncation at open would happen before the lock is held and a
  // reader could find the file empty.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return false;
  flock(fd.get(), LOCK_EX);
  return write_locked(fd.get(), st);
}

int rtc_request(int fd, unsigned long request, void* arg) {
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  UniqueFd state(open(kRtcStatePath, O_RDWR | O_CLOEXEC));
  if (!state) {
    errno = ENODEV;
    return -1;
  }
  // Exclusive even for the reading requests, since the request is not yet looked at. The lock
  // spans the read and the later write.
  flock(state.get(), LOCK_EX);
  RtcState st;
  if (!read_locked(state.get(), &st)) {
    errno = EIO;
    return -1;
  }
  int64_t mono = mono_now_ms();
  switch (request) {
    case RTC_RD_TIME:
      time_to_tm(st.now(mono), static_cast<rtc_time*>(arg));
      return 0;
    case RTC_SET_TIME: {
      const auto* t = static_cast<const rtc_time*>(arg);
      if (!valid_tm(*t)) break;
      // Time, monotonic base and speed change together; now() is only right when all three belong
      // to the same moment. The alarm fields keep their values.
      st.base_time = tm_to_time(*t);
      st.base_mono_ms = mono;
      st.speed = 1.0 / time_scale();
      return write_locked(state.get(), st) ? 0 : (errno = EIO, -1);
    }
    case RTC_WKALM_SET: {
      const auto* a = static_cast<const rtc_wkalrm*>(arg);
      if (!valid_tm(a->time)) break;
      // A new alarm clears interrupts still pending from an earlier one.
      int flags = fcntl(fd, F_GETFL);
      // Non-blocking mode lets the drain loop end when nothing is pending instead of waiting for
      // the next interrupt. The saved flags are put back afterwards.
      if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        char drop[64];
        while (read(fd, drop, sizeof drop) > 0) {
        }
        fcntl(fd, F_SETFL, flags);
      }
      st.alarm_enabled = a->enabled != 0;
      st.alarm_time = tm_to_time(a->time);
      return write_locked(state.get(), st) ? 0 : (errno = EIO, -1);
    }
    case RTC_WKALM_RD: {
      auto* a = static_cast<rtc_wkalrm*>(arg);
      memset(a, 0, sizeof *a);
      a->enabled = st.alarm_enabled ? 1 : 0;
      time_to_tm(st.alarm_time, &a->time);
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
  // Reached by the break of a request whose date fields are out of range; nothing has been written
  // by then.
  errno = EINVAL;
  return -1;
}

}  // namespace board
