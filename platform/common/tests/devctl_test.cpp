// The simulated framebuffer's state line and the input name files beside the nodes.
#include "board/devctl.h"

#include <gtest/gtest.h>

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

}  // namespace
