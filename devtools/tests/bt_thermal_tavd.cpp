// thermal end to end: THERMAL uevents switch the simulated modem's radio through tavd's AT
// terminal /dev/TTYTAV01; modem-sim's log shows what reached the modem.
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include "support/board_test.h"
#include "thermal_test_util.h"

namespace {

using board_test::wait_for;

// The AT+CFUN settings modem-sim received, in order (lines "SEQ phone=P chl=C op=ID cmd|data
// TEXT").
std::vector<std::string> cfun_sets() {
  std::string out;
  board_test::run({"sim-ctl", "log"}, &out);
  std::vector<std::string> sets;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    size_t at = l.find("AT+CFUN=");
    if (at != std::string::npos) sets.push_back(l.substr(at, 9));
  }
  return sets;
}

bool cfun_sets_are(const std::vector<std::string>& want) {
  return wait_for([&] { return cfun_sets() == want; });
}

TEST(DevtoolsThermalTavd, RadioSwitchedThroughTavd) {
  ASSERT_TRUE(wait_for([] { return access("/dev/TTYTAV01", F_OK) == 0; }, 60000));
  thermal_test::make_cpu_nodes();
  ASSERT_EQ(property_set("persist.sys.temperatue.ctl", "1"), 0);
  ASSERT_EQ(property_set("persist.sys.temperatue.reset", "0"), 0);
  ASSERT_EQ(board_test::run({"sim-ctl", "log", "clear"}), 0);
  ASSERT_EQ(property_set("ctl.start", "thermal"), 0);

  // 125 sends nothing: the first command that reaches the modem is 126's.
  thermal_test::event(125, "start parse_temperatue=125, isResetEnable=0");
  thermal_test::event(126, "start parse_temperatue=126, isResetEnable=0");
  EXPECT_TRUE(cfun_sets_are({"AT+CFUN=4"})) << ::testing::PrintToString(cfun_sets());
  EXPECT_TRUE(board_test::wait_prop("persist.sys.temperatue.reset", "1"));

  thermal_test::event(99, "start parse_temperatue=99, isResetEnable=1");
  EXPECT_TRUE(cfun_sets_are({"AT+CFUN=4", "AT+CFUN=1"})) << ::testing::PrintToString(cfun_sets());
  EXPECT_TRUE(board_test::wait_prop("persist.sys.temperatue.reset", "0"));

  // 99 with the radio not switched off by the daemon sends nothing: the next command is 126's.
  thermal_test::event(99, "start parse_temperatue=99, isResetEnable=0");
  thermal_test::event(126, "start parse_temperatue=126, isResetEnable=0");
  EXPECT_TRUE(cfun_sets_are({"AT+CFUN=4", "AT+CFUN=1", "AT+CFUN=4"}))
      << ::testing::PrintToString(cfun_sets());
}

}  // namespace
