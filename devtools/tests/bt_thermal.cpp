// thermal in a board: THERMAL uevents sent by board-uevent; the AT port is a pseudo-terminal the
// test holds, so every command the daemon writes is seen.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include "support/board_test.h"
#include "thermal_test_util.h"

using board_test::prop;
using board_test::read_file;
using board_test::wait_for;

namespace {

class DevtoolsThermal : public ::testing::Test {
 protected:
  static int master_;

  static void SetUpTestSuite() {
    thermal_test::make_cpu_nodes();
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    termios raw{};  // the daemon's bytes pass unchanged
    ASSERT_EQ(tcgetattr(master_, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &raw), 0);
    unlink("/dev/TTYTAV01");
    ASSERT_EQ(symlink(ptsname(master_), "/dev/TTYTAV01"), 0);
    ASSERT_EQ(property_set("persist.sys.temperatue.ctl", "1"), 0);
    ASSERT_EQ(property_set("persist.sys.temperatue.reset", "0"), 0);
    ASSERT_EQ(property_set("ctl.start", "thermal"), 0);
  }

  // Sends the event until the daemon has taken it and returns what it wrote to the AT port
  // by then.
  static std::string event(int temp, const std::string& taken_log) {
    thermal_test::event(temp, taken_log);
    return drain();
  }

  static std::string drain() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(master_, buf, sizeof(buf))) > 0;) out.append(buf, n);
    return out;
  }
};
int DevtoolsThermal::master_ = -1;

// A case that sends nothing is shown by the next event that does send: what the port got by
// then is that one command alone.
TEST_F(DevtoolsThermal, RadioFollowsTemperature) {
  std::string sent;
  auto until_sent = [&](const std::string& cmd) {
    return wait_for([&] {
      sent += drain();
      return sent.find(cmd) != std::string::npos;
    });
  };
  // At the limit, and cool with the radio not switched off by us: nothing; then hot: radio
  // off, and the reset property records it.
  sent += event(125, "start parse_temperatue=125, isResetEnable=0");
  sent += event(99, "start parse_temperatue=99, isResetEnable=0");
  EXPECT_EQ(prop("persist.sys.temperatue.reset"), "0");
  sent += event(126, "start parse_temperatue=126, isResetEnable=0");
  ASSERT_TRUE(board_test::wait_prop("persist.sys.temperatue.reset", "1"));
  EXPECT_TRUE(until_sent("AT+CFUN=4\r\n")) << sent;
  EXPECT_EQ(sent, "AT+CFUN=4\r\n");

  // In the band between the limits nothing; cool again (a negative reading counts): radio on.
  sent = event(110, "start parse_temperatue=110, isResetEnable=1");
  EXPECT_EQ(prop("persist.sys.temperatue.reset"), "1");
  sent += event(-5, "start parse_temperatue=-5, isResetEnable=1");
  ASSERT_TRUE(board_test::wait_prop("persist.sys.temperatue.reset", "0"));
  EXPECT_TRUE(until_sent("AT+CFUN=1\r\n")) << sent;
  EXPECT_EQ(sent, "AT+CFUN=1\r\n");

  // Policy disabled: a hot event changes nothing; enabled again, the next one does.
  ASSERT_EQ(property_set("persist.sys.temperatue.ctl", "0"), 0);
  sent = event(130, "thermal_policy persist.sys.temperatue.ctl: 0");
  EXPECT_EQ(prop("persist.sys.temperatue.reset"), "0");
  ASSERT_EQ(property_set("persist.sys.temperatue.ctl", "1"), 0);
  sent += event(127, "start parse_temperatue=127, isResetEnable=0");
  EXPECT_TRUE(until_sent("AT+CFUN=4\r\n")) << sent;
  EXPECT_EQ(sent, "AT+CFUN=4\r\n");
  ASSERT_TRUE(board_test::wait_prop("persist.sys.temperatue.reset", "1"));
}

}  // namespace
