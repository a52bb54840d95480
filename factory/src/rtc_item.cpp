/*
 * Checks that a wake alarm set for 2013-01-01 00:00:00 really arrives. The entry keeps the current
 * clock time, arms the alarm and starts two threads on the same RtcItem: one moves the clock to
 * just before the alarm and refreshes the screen, the other waits for the interrupt and sets
 * fired, which the verdict condition reads. Both threads are stopped and joined before the alarm
 * is disabled and the clock set back.
 */
#include "rtc_item.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "audio_items.h"
#include "board/board_rt.h"
#include "board/devctl.h"
#include "ftm_log.h"
#include "item_screen.h"

namespace {

constexpr int kRtcId = 9;
const char kRtcDev[] = "/dev/rtc0";

struct RtcItem {
  ftm_item* self;
  int fd = -1;
  ItemScreen screen;
  char text[2048];
  ExitFlag display_exit;
  std::unique_ptr<board::StopToken> alarm_exit;
  std::atomic<bool> fired{false};
};

rtc_time make_time(int year, int mon, int day, int hour, int min, int sec) {
  rtc_time t{};
  // rtc_time counts years from 1900 and months from 0: January 2013 is tm_year 113, tm_mon 0.
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

int set_alarm(int fd, bool enabled, const rtc_time& at) {
  rtc_wkalrm a{};
  a.enabled = enabled ? 1 : 0;
  a.time = at;
  return board_dev_ioctl(fd, RTC_WKALM_SET, &a);
}

rtc_time add_seconds(const rtc_time& t, int64_t seconds) {
  tm x{};
  x.tm_year = t.tm_year;
  x.tm_mon = t.tm_mon;
  x.tm_mday = t.tm_mday;
  x.tm_hour = t.tm_hour;
  x.tm_min = t.tm_min;
  x.tm_sec = t.tm_sec;
  // Going through epoch seconds carries over minutes, days and years: 2012-12-31 23:59:58 plus 3
  // gives 2013-01-01 00:00:01. timegm and gmtime_r both work in UTC, so no time zone shifts the
  // result.
  time_t v = timegm(&x) + static_cast<time_t>(seconds);
  gmtime_r(&v, &x);
  return make_time(x.tm_year + 1900, x.tm_mon + 1, x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec);
}

void* display_thread(void* arg) {
  auto* r = static_cast<RtcItem*>(arg);
  // Two seconds before the alarm, so it falls due soon after this thread starts.
  rtc_time start = make_time(2012, 12, 31, 23, 59, 58);
  if (board_dev_ioctl(r->fd, RTC_SET_TIME, &start) != 0) {
    FTM_LOG("[RTC] set rtc time failed\n");
    return nullptr;
  }
  do {
    rtc_time now{};
    if (board_dev_ioctl(r->fd, RTC_RD_TIME, &now) != 0) {
      FTM_LOG("[RTC] read rtc time failed\n");
      break;
    }
    char text[sizeof r->text];
    snprintf(text, sizeof text, "Alarm Time:2013/01/01 00:00:00\n%d/%02d/%02d %02d:%02d:%02d\n%s",
             now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
             r->fired ? "测试通过\n" : "");
    {
      // The screen was given r->text, so the text is built in a local buffer and copied in under
      // the UI lock.
      std::lock_guard<std::recursive_mutex> lock(ui_lock());
      memcpy(r->text, text, sizeof text);
      r->screen.redraw();
    }
    // Ends the refresh 61 seconds after the start time, unless display_exit is set sooner.
    if (now.tm_year + 1900 == 2013 && now.tm_mon == 0 && now.tm_mday == 1 && now.tm_hour == 0 && now.tm_min == 0 &&
        now.tm_sec == 59)
      break;
  } while (!r->display_exit.wait_ms(100));
  return nullptr;
}

void* alarm_thread(void* arg) {
  auto* r = static_cast<RtcItem*>(arg);
  r->fired = false;
  board::StopToken& stop = *r->alarm_exit;
  // The alarm is due about two seconds after the display thread sets the clock; the limit leaves
  // room beyond that.
  board::StopToken::Wait w = stop.wait_fd(r->fd, POLLIN, static_cast<int>(board::scaled_ms(4600)));
  if (w != board::StopToken::Wait::Ready || stop.requested()) return nullptr;
  uint32_t word = 0;
  if (read(r->fd, &word, sizeof word) != sizeof word) {
    FTM_LOG("[RTC] read rtc data failed\n");
    return nullptr;
  }
  // A read from an rtc device returns interrupt flags in the low byte with a count above them, so
  // one bit is tested instead of the whole word.
  if ((word & 0x20) == 0) return nullptr;
  r->fired = true;
  FTM_LOG("[RTC] alarm fired\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  audio_builtin_tone(1, 1);
  // The tone lasts about a second, in slices of 100 ms so that a stop request can cut it short; it
  // is switched off either way.
  for (int i = 0; i < 10 && stop.sleep_for(100); ++i) {
  }
  audio_builtin_tone(0, 0);
  return nullptr;
}

int rtc_entry(ftm_param* param, void* priv) {
  auto* r = static_cast<RtcItem*>(priv);
  board::UniqueFd fd(open(kRtcDev, O_RDWR | O_CLOEXEC));
  if (!fd) {
    FTM_LOG("[RTC] open %s failed\n", kRtcDev);
    return -1;
  }
  // The threads borrow the descriptor that fd owns, so both must be joined before this function
  // returns.
  r->fd = fd.get();
  rtc_time held{};
  if (board_dev_ioctl(fd.get(), RTC_RD_TIME, &held) != 0) {
    FTM_LOG("[RTC] set rtc time failed\n");
    return -errno;
  }
  auto started = std::chrono::steady_clock::now();
  auto restore = [&] {
    // Measured with the steady clock, which setting the RTC does not disturb. Held 10:00:00 and
    // 75.9 s in the test give 10:01:15.
    int64_t took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    rtc_time back = add_seconds(held, took);
    board_dev_ioctl(fd.get(), RTC_SET_TIME, &back);
  };
  // Puts the clock well before 2013, so the alarm lies in the future when it is armed.
  rtc_time t0 = make_time(2011, 12, 29, 0, 0, 0);
  if (board_dev_ioctl(fd.get(), RTC_SET_TIME, &t0) != 0) {
    FTM_LOG("[RTC] set rtc time failed\n");
    return -errno;
  }
  if (set_alarm(fd.get(), true, make_time(2013, 1, 1, 0, 0, 0)) != 0) {
    int e = errno;
    FTM_LOG("[RTC] enable rtc alarm failed\n");
    restore();  // the clock was already changed
    return -e;
  }
  r->text[0] = '\0';
  r->screen.show(param->name, r->text);
  r->display_exit.clear();
  // A new token for each run, since the one of the last run has already been requested.
  r->alarm_exit.reset(new board::StopToken());
  r->fired = false;
  pthread_t display, alarm;
  bool d = board::create_thread(&display, display_thread, r) == 0;
  bool a = board::create_thread(&alarm, alarm_thread, r) == 0;
  item_verdict(r->self, [r] { return r->fired.load(); });
  // Both stop signals go out before the first join, so the threads wind down together.
  r->display_exit.set();
  r->alarm_exit->request();
  if (d) pthread_join(display, nullptr);
  if (a) pthread_join(alarm, nullptr);
  if (set_alarm(fd.get(), false, make_time(2012, 1, 1, 0, 0, 0)) != 0) FTM_LOG("[RTC] disable rtc alarm failed\n");
  restore();
  r->fd = -1;
  return 0;
}

}  // namespace

int rtc_init() {
  ftm_item* item = ftm_alloc(kRtcId, sizeof(RtcItem));
  if (item == nullptr) return -12;
  // Constructed directly behind the record, in the space requested from ftm_alloc.
  auto* r = new (item + 1) RtcItem();
  r->self = item;
  int rc = ftm_register(item, rtc_entry, r);
  if (rc != 0) FTM_LOG("[RTC] register RTC failed (%d)\n", rc);
  return rc;
}
