// The simulated framebuffer's state line, the input name files beside the nodes and the
// simulated real-time clock's state.
#include "board/devctl.h"
#include "board/rtc_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

TEST(FbState, RoundTripAndRejectedLines) {
  board::FbState st;
  st.xres = 320;
  st.yres = 240;
  st.pages = 1;
  st.yoffset = 0;
  st.pans = 7;
  board::FbState back;
  ASSERT_TRUE(board::fb_state_parse(board::fb_state_format(st), &back));
  EXPECT_EQ(back.xres, 320u);
  EXPECT_EQ(back.pages, 1u);
  EXPECT_EQ(back.pans, 7u);
  EXPECT_EQ(back.mem_size(), 320u * 4 * 240);

  const char* bad[] = {
      "",                                       // empty
      "480 800 32 2 8 16 24 0 0 0",             // a field short
      "0 800 32 2 8 16 24 0 0 0 0",             // no width
      "480 800 24 2 8 16 24 0 0 0 0",           // neither 16 nor 32 bits per pixel
      "480 800 32 9 8 16 24 0 0 0 0",           // too many pages
      "99999 800 32 2 8 16 24 0 0 0 0",         // too wide
      "480 x 32 2 8 16 24 0 0 0 0",             // not a number
  };
  for (const char* line : bad) EXPECT_FALSE(board::fb_state_parse(line, &back)) << line;
}

TEST(InputNames, BesideTheNode) {
  EXPECT_EQ(board::input_name_path("/dev/input/event3"), "/dev/input/.event3.name");
  EXPECT_EQ(board::input_name_path("event0"), ".event0.name");
}

// Outside the simulated nodes the display, console and input requests never reach a device
// (a test run as root must not switch the host's console); other requests are plain.
TEST(DevIoctl, DeviceRequestsElsewhereFailWithEnotty) {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fb_var_screeninfo vi{};
  char name[64];
  struct Case {
    const char* what;
    unsigned long request;
    void* arg;
  } cases[] = {
      {"KDSETMODE", KDSETMODE, reinterpret_cast<void*>(KD_GRAPHICS)},
      {"VT_ACTIVATE", VT_ACTIVATE, reinterpret_cast<void*>(1)},
      {"FBIOGET_VSCREENINFO", FBIOGET_VSCREENINFO, &vi},
      {"FBIOPUT_VSCREENINFO", FBIOPUT_VSCREENINFO, &vi},
      {"FBIOBLANK", FBIOBLANK, nullptr},
      {"EVIOCGNAME", EVIOCGNAME(sizeof name), name},
      {"layer enable", board::kFbLayerEnable, name},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(board_dev_ioctl(fd, c.request, c.arg), -1) << c.what;
    EXPECT_EQ(errno, ENOTTY) << c.what;
    EXPECT_TRUE(board::device_request_family(c.request)) << c.what;
  }
  termios t;
  EXPECT_FALSE(board::device_request_family(TCGETS));
  EXPECT_EQ(board_dev_ioctl(fd, TCGETS, &t), -1);
  EXPECT_EQ(errno, ENOTTY) << "a plain ioctl: /dev/null is no terminal either";
  close(fd);
  EXPECT_TRUE(board::request_name_known("FBIOPAN_DISPLAY"));
  EXPECT_FALSE(board::request_name_known("FBIO"));
}

}  // namespace

TEST(RtcState, ClockSpeedRoundTripAndRejectedLines) {
  board::RtcState st;
  st.base_time = 1356998398;  // 2012-12-31 23:59:58
  st.base_mono_ms = 5000;
  st.speed = 100.0;           // a board with BOARD_TIME_SCALE 0.01
  st.alarm_enabled = true;
  st.alarm_time = 1356998400;
  struct Case {
    int64_t mono_ms;
    int64_t time;
  } cases[] = {{5000, 1356998398}, {5009, 1356998398}, {5010, 1356998399}, {5020, 1356998400}, {6000, 1356998498}};
  for (const Case& c : cases) EXPECT_EQ(st.now(c.mono_ms), c.time) << c.mono_ms;
  EXPECT_EQ(st.mono_at(st.alarm_time), 5020) << "the alarm comes 2 clock seconds later, 20 ms at 100 times speed";

  board::RtcState back;
  ASSERT_TRUE(board::rtc_state_parse(board::rtc_state_format(st), &back));
  EXPECT_EQ(back.base_time, st.base_time);
  EXPECT_EQ(back.base_mono_ms, st.base_mono_ms);
  EXPECT_DOUBLE_EQ(back.speed, 100.0);
  EXPECT_TRUE(back.alarm_enabled);
  EXPECT_EQ(back.alarm_time, st.alarm_time);
  const char* bad[] = {
      "",
      "time 1 mono 2 speed 1 alarm 0",       // no alarm time
      "time 1 mono 2 speed 0 alarm 0 5",     // a clock that stands
      "time 1 mono 2 speed -1 alarm 0 5",
      "time 1 mono 2 speed 1 alarm 2 5",     // alarm neither on nor off
      "time x mono 2 speed 1 alarm 0 5",
  };
  for (const char* line : bad) EXPECT_FALSE(board::rtc_state_parse(line, &back)) << line;
}
