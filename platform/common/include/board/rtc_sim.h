// The host board's real-time clock "/dev/rtc0": a FIFO made by hw-sim, whose time and wake
// alarm live in a state file beside it. The platform call (board_dev_ioctl) answers the time
// and alarm requests from that state; hw-sim watches it and writes the 4-byte interrupt word
// (alarm flag 0x20) into the FIFO when an enabled alarm comes. The simulated clock runs at
// 1/BOARD_TIME_SCALE speed of the process that last set it; no real clock is touched.
#pragma once

#include <stdint.h>

#include <string>

namespace board {

constexpr const char kRtcPath[] = "/dev/rtc0";
constexpr const char kRtcStatePath[] = "/dev/.rtc0.state";
constexpr uint32_t kRtcAlarmIrq = 0x20;

struct RtcState {
  int64_t base_time = 0;   // clock time (seconds since 1970, UTC) at base_mono_ms
  int64_t base_mono_ms = 0;
  double speed = 1.0;      // clock seconds per real second
  bool alarm_enabled = false;
  int64_t alarm_time = 0;  // clock time of the alarm

  int64_t now(int64_t mono_ms) const;
  // Monotonic time (ms) at which the clock reaches t.
  int64_t mono_at(int64_t t) const;
};

bool rtc_state_parse(const std::string& text, RtcState* out);
std::string rtc_state_format(const RtcState& st);
// Reads / writes the state file under its lock. False without a readable state.
bool rtc_state_read(const std::string& path, RtcState* out);
bool rtc_state_write(const std::string& path, const RtcState& st);
int64_t mono_now_ms();

// Answers RTC_RD_TIME, RTC_SET_TIME, RTC_WKALM_SET and RTC_WKALM_RD on a descriptor of the
// clock (a set alarm first drops interrupt words still pending in the FIFO).
int rtc_request(int fd, unsigned long request, void* arg);

}  // namespace board
