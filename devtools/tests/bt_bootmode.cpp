// bootmode-set in a board: boot reason, serial number and production-test mode from the boot
// files the test lays out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include "support/board_test.h"

using board_test::prop;
using board_test::read_file;

namespace {

// reset_board marks each of these with x, so a property that still reads x was not changed by the
// tool. An output property missing here could carry a value over from an earlier test.
const char* const kOutProps[] = {"xqcd.cid.recover.boot", "xqcd.suspend", "sys.chargeonly.mode",
                                 "sys.alarmboot.mode", "sys.alarmboot.radio.on",
                                 "sys.kt.serialno", "sys.kt.fxtmode"};

void put(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // tool starts.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Clears the boot files and marks every output property so a change is visible.
void reset_board() {
  for (const char* p : {"/fxt/sn.txt", "/fxt/nvram_fxt_data.bin", "/sys/bootinfo/powerup_reason",
                        "/sys/bootinfo/get_boot_mode"})
    unlink(p);
  // mkdir makes one level at a time, so parents come first; failures for directories that already
  // exist are ignored.
  mkdir("/sys/bootinfo", 0755);
  mkdir("/sys/class", 0755);
  mkdir("/sys/class/android_usb", 0755);
  mkdir("/sys/class/android_usb/android0", 0755);
  put("/sys/class/android_usb/android0/iSerial", "");
  // A failed ASSERT in this helper leaves the helper only; the calling test goes on.
  for (const char* p : kOutProps) ASSERT_EQ(property_set(p, "x"), 0);
}

void run_tool() { ASSERT_EQ(board_test::run({"/system/bin/bootmode-set"}), 0); }

TEST(DevtoolsBootMode, NormalBootWithoutFilesSetsDefaults) {
  reset_board();
  run_tool();
  EXPECT_EQ(prop("xqcd.suspend"), "0");
  EXPECT_EQ(prop("sys.chargeonly.mode"), "0");
  EXPECT_EQ(prop("sys.alarmboot.mode"), "0");
  EXPECT_EQ(prop("xqcd.cid.recover.boot"), "x");
  // With neither number source present the property is emptied, not given the default number.
  EXPECT_EQ(prop("sys.kt.serialno"), "");
  EXPECT_EQ(prop("sys.kt.fxtmode"), "0");
}

TEST(DevtoolsBootMode, PowerUpReasons) {
  struct Case {
    const char* reason;
    const char* suspend;
    const char* charge;
    const char* alarm;
    const char* radio_on;
  };
  // An alarm boot sets alarm mode and puts radio.on to 0; a charger boot sets charge mode and
  // leaves the other three marked. A reason one character short gives the normal-boot values.
  const Case cases[] = {
      {"rtc_alarm\n", "0", "0", "1", "0"},
      {"rtc_alar", "0", "0", "0", "x"},  // all nine characters must match in the file
      {"usb_charger", "x", "1", "x", "x"},
      {"usb_charge", "0", "0", "0", "x"},
      {"power_key", "0", "0", "0", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    reset_board();
    put("/sys/bootinfo/powerup_reason", c.reason);
    run_tool();
    EXPECT_EQ(prop("xqcd.suspend"), c.suspend);
    EXPECT_EQ(prop("sys.chargeonly.mode"), c.charge);
    EXPECT_EQ(prop("sys.alarmboot.mode"), c.alarm);
    EXPECT_EQ(prop("sys.alarmboot.radio.on"), c.radio_on);
  }
}

TEST(DevtoolsBootMode, SerialNumberFromSnFile) {
  reset_board();
  // Only the first line counts, and its newline is dropped.
  put("/fxt/sn.txt", "AB12C\nrest\n");
  run_tool();
  EXPECT_EQ(prop("sys.kt.serialno"), "AB12C");
  EXPECT_EQ(read_file("/sys/class/android_usb/android0/iSerial"), "AB12C");
}

TEST(DevtoolsBootMode, EmptySnFileGivesDefaultNumber) {
  reset_board();
  // An empty first line gives the default number, unlike a missing file, which gives an empty
  // property.
  put("/fxt/sn.txt", "\n");
  run_tool();
  EXPECT_EQ(prop("sys.kt.serialno"), "0123456789ABCDEF");
}

TEST(DevtoolsBootMode, ProductionTestModeOneHidesTheNumber) {
  reset_board();
  put("/fxt/sn.txt", "AB12C\n");
  put("/sys/bootinfo/get_boot_mode", "fxt1");
  run_tool();
  EXPECT_EQ(prop("sys.kt.serialno"), "0123456789ABCDEF");
  EXPECT_EQ(read_file("/sys/class/android_usb/android0/iSerial"), "0123456789ABCDEF");
  EXPECT_EQ(prop("sys.kt.fxtmode"), "1");
}

TEST(DevtoolsBootMode, SerialNumberFromNvImageIsStored) {
  reset_board();
  // The number sits at byte 1376 of a 512 KiB image, and the zero bytes after it mark its end, so
  // ten characters come back.
  std::string image(524288, '\0');
  image.replace(1376, 10, "SN99887766");
  put("/fxt/nvram_fxt_data.bin", image);
  run_tool();
  EXPECT_EQ(prop("sys.kt.serialno"), "SN99887766");
  EXPECT_EQ(read_file("/fxt/sn.txt"), "SN99887766");
  struct stat st {};
  ASSERT_EQ(stat("/fxt/sn.txt", &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, 1001u);
}

// A number that is not printable text (an erased image, control bytes) counts as absent: the
// default number, nothing written to iSerial and no sn.txt made from it.
TEST(DevtoolsBootMode, GarbageSerialNumberCountsAsAbsent) {
  struct Case {
    const char* name;
    bool in_nv;  // else in sn.txt
    std::string sn;
  };
  const Case cases[] = {
      {"erased NV image", true, std::string(63, '\xFF')},
      {"control bytes in NV", true, "SN12\x01\x02"},
      {"0xFF in sn.txt", false, std::string(20, '\xFF') + "\n"},
      {"escape in sn.txt", false, "AB\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_board();
    if (c.in_nv) {
      std::string image(524288, '\xFF');
      image.replace(1376, c.sn.size(), c.sn);
      put("/fxt/nvram_fxt_data.bin", image);
    } else {
      put("/fxt/sn.txt", c.sn);
    }
    run_tool();
    EXPECT_EQ(prop("sys.kt.serialno"), "0123456789ABCDEF");
    EXPECT_EQ(read_file("/sys/class/android_usb/android0/iSerial"), "");
    // In the other cases the test itself made sn.txt, so its absence can be checked only for the
    // image.
    if (c.in_nv) {
      EXPECT_NE(access("/fxt/sn.txt", F_OK), 0);
    }
  }
}

TEST(DevtoolsBootMode, ProductionTestModes) {
  // A trailing newline is accepted. An unknown mode or an empty file leaves the mark, while a
  // missing file gives 0 as in the defaults test.
  const std::pair<const char*, const char*> cases[] = {
      {"fxt1", "1"}, {"fxt3\n", "3"}, {"normal", "0"}, {"fxt4", "x"}, {"", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    reset_board();
    put("/sys/bootinfo/get_boot_mode", c.first);
    run_tool();
    EXPECT_EQ(prop("sys.kt.fxtmode"), c.second);
  }
}

// Last: "ro.bootmode" can be set only once in a board.
TEST(DevtoolsBootMode, ZzBootLoaderAlarmNeedsSevenCharacters) {
  reset_board();
  // The first seven characters match rtc_alarm and the eighth does not, yet alarm mode is set,
  // whereas rtc_alar in powerup_reason is not enough.
  ASSERT_EQ(property_set("ro.bootmode", "rtc_alaX"), 0);
  run_tool();
  EXPECT_EQ(prop("sys.alarmboot.mode"), "1");
  EXPECT_EQ(prop("xqcd.suspend"), "0");
}

}  // namespace
