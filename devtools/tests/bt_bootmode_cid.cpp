// bootmode-set on a CID recovery boot given by the boot loader.
#include <gtest/gtest.h>

#include <cutils/properties.h>

#include "support/board_test.h"

using board_test::prop;

TEST(DevtoolsBootModeCid, RecoveryBootSetsSuspendAndLeavesChargeModeAlone) {
  // The value comes from the boot loader, so the test waits for it and does not set it itself.
  ASSERT_TRUE(board_test::wait_prop("ro.bootmode", "cidxqcd_recover"));
  for (const char* p : {"xqcd.cid.recover.boot", "xqcd.suspend", "sys.chargeonly.mode",
                        "sys.alarmboot.mode"})
    ASSERT_EQ(property_set(p, "x"), 0);
  ASSERT_EQ(board_test::run({"/system/bin/bootmode-set"}), 0);
  EXPECT_EQ(prop("xqcd.cid.recover.boot"), "1");
  EXPECT_EQ(prop("xqcd.suspend"), "1");
  // Still the mark: a recovery boot writes neither charge mode nor alarm mode.
  EXPECT_EQ(prop("sys.chargeonly.mode"), "x");
  EXPECT_EQ(prop("sys.alarmboot.mode"), "x");
}
