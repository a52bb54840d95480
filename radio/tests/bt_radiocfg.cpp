// radiocfg-check in a board against the radio configuration stand-in: the first case passes
// when the stand-in writes what that case expects; the second, left unscripted, fails and
// ends the run.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/board_test.h"

using board_test::prop;
using board_test::read_file;
using board_test::run;
using board_test::write_file;

namespace {

TEST(Radiocfg, FirstCasePassesSecondFailsAndEndsTheRun) {
  // Case 0: "111", open, "gsm", type "1", no manual RAT, card 1 ABSENT: master "10", actual
  // RAT 1 (GSM only, DSTMEX "0,0") for the one card, the master.
  mkdir("/data/board", 0755);
  mkdir("/data/board/radio_config.d", 0755);
  write_file("/data/board/radio_config.d/props",
             "persist.sys.kt.master.card=10\npersist.radio.kt.master.card=10\n"
             "persist.sys.kt.actual.rat=1\n");
  write_file("/data/board/radio_config.d/rild.cfg0",
             "rild.count = 1\nrild.simSlot = 0\nrild.cardStatus = 0\nrild.cardType = 255\n"
             "rild.cardLocale = 255\nrild.cardID = \nrild.rat = 1\nrild.actualRat = 1\n"
             "rild.rat.DSTMEX = 0,0\nrild.cs = 1\nrild.ps = 1\n");
  std::string out;
  // The stand-in is scripted for case 0 only: case 1 (UNKNOWN card, locale 255) keeps the
  // props but the file still says ABSENT, so its card status check fails.
  EXPECT_EQ(run({"/system/bin/radiocfg-check"}, &out), 0) << out;
  EXPECT_NE(out.find("case_id: 0; i1(0), i2(0), i3(0), i4(0), i5(0), i6(0), i7(0), i8(0)  -> pass"),
            std::string::npos) << out;
  EXPECT_NE(out.find("case_id: 1; i1(0), i2(0), i3(0), i4(0), i5(0), i6(0), i7(1), i8(0)  -> fail"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("case_id: 2"), std::string::npos) << out;

  const std::string log = read_file("/data/local/log/unit_radio_config.log");
  EXPECT_NE(log.find("persist.kt.test.sim.type: ABSENT\n"), std::string::npos) << log;
  EXPECT_NE(log.find("case_id: 0 ==================== pass ===================="), std::string::npos);
  EXPECT_NE(log.find("[error][rild.cardStatus = ?]expected: rild.cardStatus = 1\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("case_id: 1 ==================== fail ===================="), std::string::npos);

  // Both runs saw the test properties and the fake modem's card ids.
  const std::string calls = read_file("/data/board/radio_config");
  EXPECT_NE(calls.find("persist.kt.test.sim.type=ABSENT persist.kt.test.sim2.type= DCID=\\r\\n+CME ERROR: 10\\r\\n"),
            std::string::npos) << calls;
  EXPECT_NE(calls.find("persist.kt.test.sim.type=UNKNOWN persist.kt.test.sim2.type= DCID=\\r\\n^DCID: 10000000000000000001\\r\\n"),
            std::string::npos) << calls;
  EXPECT_EQ(prop("persist.kt.test.ready"), "1");
}

}  // namespace
