/*
 * Runs a clock whose alarm arrives as a 32-bit word in a FIFO. start() makes the FIFO and the
 * state file, then launches the worker, which watches that file and so needs it to exist first.
 * The worker sleeps in one poll on the stop signal, state changes and a timer, setting the timer
 * again whenever the state text differs.
 */
#include "hw_rtc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <android/log.h>

#include "board/rtc_sim.h"

#define LOG_TAG "hw-sim"
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)

namespace hwsim {

bool Rtc::start() {
  unlink(board::kRtcPath);
  if (mkfifo(board::kRtcPath, 0666) != 0) {
    LOGE("cannot make %s: %s", board::kRtcPath, strerror(errno));
    return false;
  }
  // Holding both directions open means the worker's write always has a reader, and O_NONBLOCK
  // makes a full FIFO fail the write instead of stalling the worker.
  fifo_.reset(open(board::kRtcPath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fifo_) return false;
  board::RtcState st;
  st.base_time = static_cast<int64_t>(time(nullptr));
  st.base_mono_ms = board::mono_now_ms();
  if (!board::rtc_state_write(board::kRtcStatePath, st)) {
    LOGE("cannot write %s", board::kRtcStatePath);
    return false;
  }
  return worker_.start([this](const board::StopToken& stop) { run(stop); });
}

void Rtc::stop() { worker_.stop(); }

void Rtc::run(const board::StopToken& stop) {
  board::UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  board::UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  // The watch is in place before the loop first reads the state, so a change made in between still
  // wakes the poll.
  if (!watch || !timer || inotify_add_watch(watch.get(), board::kRtcStatePath, IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    LOGE("rtc: cannot watch %s: %s", board::kRtcStatePath, strerror(errno));
    return;
  }
  std::string armed;  // the state the timer was set for
  for (;;) {
    // (Re)arm from the current state: an enabled alarm still ahead of the clock.
    board::RtcState st;
    std::string text;
    if (board::rtc_state_read(board::kRtcStatePath, &st)) text = board::rtc_state_format(st);
    if (text != armed) {
      armed = text;
      // A zeroed time disarms the timer, which is what an unreadable state, a disabled alarm or
      // one already past leads to. Otherwise milliseconds are split: 12345 becomes 12 s and
      // 345000000 ns.
      itimerspec its{};
      int64_t now = board::mono_now_ms();
      if (!text.empty() && st.alarm_enabled && st.alarm_time > st.now(now)) {
        int64_t at = st.mono_at(st.alarm_time);
        its.it_value.tv_sec = at / 1000;
        its.it_value.tv_nsec = (at % 1000) * 1000000;
      }
      timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &its, nullptr);
    }
    pollfd p[3] = {{stop.fd(), POLLIN, 0}, {watch.get(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
    // After EINTR the revents fields are still zero, so the pass falls through and polls again.
    if (poll(p, 3, -1) < 0 && errno != EINTR) return;
    if (stop.requested()) return;
    if (p[1].revents & POLLIN) {
      char buf[4096];
      // Only the wake-up matters, not the events, but they must be drained or poll would return at
      // once each time.
      while (read(watch.get(), buf, sizeof buf) > 0) {
      }
    }
    if (p[2].revents & POLLIN) {
      uint64_t ticks;
      if (read(timer.get(), &ticks, sizeof ticks) == sizeof ticks) {
        // One alarm interrupt: the count in the high bytes, the alarm flag in the low byte.
        // The setting "rtc_alarm_hold 1" keeps it back (an alarm that never comes).
        uint32_t word = 0x100 | board::kRtcAlarmIrq;
        // The expiry is already consumed here, so a held alarm is not delivered later when the
        // setting is removed.
        if (nodes_.setting("rtc_alarm_hold", "0") == "1") LOGI("rtc: alarm held back");
        else if (write(fifo_.get(), &word, sizeof word) != sizeof word) LOGE("rtc: interrupt word lost");
        else LOGI("rtc: alarm");
      }
    }
  }
}

}  // namespace hwsim
