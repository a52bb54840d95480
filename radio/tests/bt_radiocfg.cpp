// radiocfg-check in a board against the radio configuration stand-in, which answers from
// what it asks the tool's fake modem: a narrowed matrix passes case by case, a stand-in told
// to be wrong at case k ends the run there, and one that never reports ready fails at the
// time-out.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/board_test.h"

using board_test::prop;
using board_test::read_file;
using board_test::run;
using board_test::write_file;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Radiocfg : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("/data/board", 0755);
    mkdir("/data/board/radio_config.d", 0755);
    unlink("/data/board/radio_config");
    unlink("/data/board/radio_config.d/wrong_at");
    unlink("/data/board/radio_config.d/never_ready");
    ASSERT_EQ(property_set_ok("persist.kt.radiocfg.timeout", "60"), true);
  }
  static bool property_set_ok(const char* name, const char* value) {
    return run({"setprop", name, value}) == 0;
  }
};

TEST_F(Radiocfg, NarrowedMatrixOverBothStandbyModesPasses) {
  ASSERT_TRUE(board_test::wait_prop("init.svc.tavd", "running"));
  // Targets open and cmcc, one project list, preference 101, no manual RAT and "0,0,7,2",
  // both default-data values, cards ABSENT and USIM_CMCC in each slot.
  ASSERT_TRUE(property_set_ok("persist.kt.radiocfg.matrix", ";01;1;1;01;;05;05"));
  std::string out;
  EXPECT_EQ(run({"/system/bin/radiocfg-check"}, &out), 0) << out;
  // Single standby: 2 targets x 2 manual values x 2 cards; dual: x 2 data x 2 second cards.
  EXPECT_EQ(count_of(out, "-> pass"), 8u + 32u) << out;
  EXPECT_EQ(count_of(out, "-> fail"), 0u) << out;
  const std::string log = read_file("/data/local/log/unit_radio_config.log");
  EXPECT_EQ(count_of(log, "==================== pass ===================="), 40u);
  EXPECT_NE(log.find("persist.sys.kt.msms: 221\n"), std::string::npos);
  EXPECT_NE(log.find("persist.kt.test.sim2.type: USIM_CMCC\n"), std::string::npos);
  // The stand-in asked the fake modem for each card's id, which carries the case number.
  const std::string calls = read_file("/data/board/radio_config");
  EXPECT_NE(calls.find("DCID=\\r\\n^DCID: 10000000000000000001\\r\\n\\r\\nOK\\r\\n"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("DCID=\\r\\n^DCID: 20000000000000000039\\r\\n"), std::string::npos) << calls;
  EXPECT_EQ(prop("init.svc.tavd"), "stopped");
  EXPECT_EQ(prop("persist.kt.test.ready"), "1");
}

TEST_F(Radiocfg, WrongAtCaseKEndsTheRunThere) {
  ASSERT_TRUE(property_set_ok("persist.kt.radiocfg.matrix", "0;0;0;0;0;0;;"));
  write_file("/data/board/radio_config.d/wrong_at", "3\n");
  std::string out;
  EXPECT_EQ(run({"/system/bin/radiocfg-check"}, &out), 0) << out;
  EXPECT_EQ(count_of(out, "-> pass"), 3u) << out;
  EXPECT_NE(out.find("case_id: 3; i1(0), i2(0), i3(0), i4(0), i5(0), i6(0), i7(3), i8(0)  -> fail"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("case_id: 4"), std::string::npos) << out;
  const std::string log = read_file("/data/local/log/unit_radio_config.log");
  EXPECT_NE(log.find("[error][master card]expected: 10\n"), std::string::npos) << log;
  EXPECT_NE(log.find("case_id: 3 ==================== fail ===================="), std::string::npos);
}

TEST_F(Radiocfg, NeverReadyFailsAtTheTimeOut) {
  ASSERT_TRUE(property_set_ok("persist.kt.radiocfg.matrix", "0;0;0;0;0;0;2;"));
  ASSERT_TRUE(property_set_ok("persist.kt.radiocfg.timeout", "1"));
  write_file("/data/board/radio_config.d/never_ready", "");
  std::string out;
  EXPECT_EQ(run({"/system/bin/radiocfg-check"}, &out), 0) << out;
  EXPECT_NE(out.find("case_id: 0; i1(0), i2(0), i3(0), i4(0), i5(0), i6(0), i7(2), i8(0)  -> fail"),
            std::string::npos) << out;
  const std::string log = read_file("/data/local/log/unit_radio_config.log");
  EXPECT_NE(log.find("[error]radio_config did not finish in 1000 ms\n"), std::string::npos) << log;
}

}  // namespace
