// The version information text and its readers, the hardware information text, the battery
// readers and text, and the SD card worker's steps, against fixture files.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "factory_main.h"
#include "support/board_test.h"
#include "item_screen.h"
#include "power_items.h"
#include "version_item.h"

namespace {

using board_test::read_file;
using board_test::write_file;

// Each test gets a fixture object and a directory of its own, so files left by one test never
// reach the next. A derived SetUp has to call this one first, because it builds its paths from
// dir_.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/factory-items-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The test mode and g_sim_mode are globals that outlive the fixture. They are put back here so
    // that a test that changed them cannot alter the text built by a later one.
    set_test_mode(FTM_MODE_NONE);
    snprintf(g_sim_mode, sizeof g_sim_mode, "%s", "111");
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_;
};

class Version : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // version_paths() hands back a reference to shared state, so these assignments redirect the
    // readers under test. No file is created here: a path without a file is the starting state,
    // and each test writes just the files it needs. Setting devinfo again also undoes the test
    // that points it at another folder.
    VersionPaths& p = version_paths();
    p.station = dir_ + "/fxt_result.txt";
    p.sn = dir_ + "/sn.txt";
    p.sn2 = dir_ + "/sn-2.txt";
    p.imei = dir_ + "/imei.txt";
    p.imei2 = dir_ + "/imei-2.txt";
    p.nv = dir_ + "/nvram_fxt_data.bin";
    p.devinfo = dir_ + "/devinfo";
  }
  // A station file of 20 "0\n" lines with the given characters set.
  void stations(std::vector<std::pair<size_t, char>> set) {
    // Each station takes two bytes, its character and a newline, so station n sits at offset 2n
    // and the offsets in a set must be even. Offset 10 is the sixth line and 12 the seventh; an
    // odd offset would overwrite a newline.
    std::string s;
    for (int i = 0; i < 20; ++i) s += "0\n";
    for (auto& c : set) s[c.first] = c.second;
    write_file(version_paths().station, s);
  }
  // Builds a 2048-byte NV image with the IMEI bytes at offset 0 and the serial number at 1376.
  // Each replace overwrites as many bytes as it inserts, so the size and the offsets hold. The
  // rest stays zero, which also ends a short serial number.
  void nv_image(const std::string& imei, const std::string& sn) {
    std::string image(2048, '\0');
    image.replace(0, imei.size(), imei);
    image.replace(1376, sn.size(), sn);
    write_file(version_paths().nv, image);
  }
};

// Offset 12 drives the 4G test and offset 10 the 4G calibration; both must be '1' for a pass. '0'
// reads as untested, while '2' and '7' read as failed. The last row fails a 2G station and still
// passes, since 2G lines are shown but do not count.
TEST_F(Version, PassesOnlyWithLteStationsAndASerialNumber) {
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, char>> stations;
    const char* sn_file;  // nullptr: no sn.txt
    std::string nv_sn;
    bool passed;
    const char* shows;
  } cases[] = {
      {"4G passed, sn.txt", {{10, '1'}, {12, '1'}}, "SN0001\n", "", true, "SN1: \nSN0001\n"},
      {"4G test failed", {{10, '1'}, {12, '2'}}, "SN0001\n", "", false, "4G综测: 失败   4G校准: 通过\n"},
      {"4G calibration untested", {{12, '1'}}, "SN0001\n", "", false, "4G综测: 通过   4G校准: 未测试\n"},
      {"empty sn.txt", {{10, '1'}, {12, '1'}}, "", "", false, "SN1: \nunknown\n"},
      {"serial number from NV", {{10, '1'}, {12, '1'}}, nullptr, "NV42\nrest", true, "SN1: \nNV42\n"},
      {"NV serial number with a control byte", {{10, '1'}, {12, '1'}}, nullptr, "\x01NV42", false,
       "SN1: \nunknown\n"},
      {"odd station character", {{8, '7'}, {10, '1'}, {12, '1'}}, "S\n", "", true, "2G综测: 失败"},
  };
  set_test_mode(FTM_MODE_PCBA);
  for (const Case& c : cases) {
    stations(c.stations);
    // The file of the previous row has to go first, or a row with a null sn_file would read that
    // one instead of falling back to the NV image.
    unlink(version_paths().sn.c_str());
    if (c.sn_file != nullptr) write_file(version_paths().sn, c.sn_file);
    nv_image("", c.nv_sn);
    // Starts at the opposite of the expected verdict, so the check also fails if
    // build_version_text leaves the flag unwritten.
    bool passed = !c.passed;
    std::string text = build_version_text(&passed);
    EXPECT_EQ(passed, c.passed) << c.what << "\n" << text;
    EXPECT_NE(text.find(c.shows), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("SN2"), std::string::npos) << "PCBA mode shows no second serial number";
  }
  // No station file at all: every line untested.
  unlink(version_paths().station.c_str());
  // sn.txt from the last row is still there, so the failing verdict comes from the stations alone.
  bool passed = true;
  std::string text = build_version_text(&passed);
  EXPECT_FALSE(passed);
  EXPECT_NE(text.find("2G综测: 未测试   2G校准: 未测试\n"), std::string::npos) << text;
}

TEST_F(Version, ImeisAndTheSecondSerialNumber) {
  // Digit 3, then two digits a byte, low nibble first; a nibble of 10 prints as "10".
  const unsigned char nv[8] = {0x3A, 0x05, 0x94, 0x00, 0x00, 0xA0, 0x21, 0x87};
  char out[64];
  // Byte by byte: 0x3A gives "3" and its low nibble adds nothing, 0x05 gives "50", 0x94 "49", the
  // two zero bytes "0000", 0xA0 "0" then "10", 0x21 "12" and 0x87 "78". The nibble of 10 makes the
  // result 16 characters long instead of 15.
  imei_from_nv(nv, out, sizeof out);
  EXPECT_STREQ(out, "3504900000101278");
  nv_image(std::string(reinterpret_cast<const char*>(nv), 8), "SN");

  EXPECT_EQ(read_imei(1, out, sizeof out), 0);
  EXPECT_STREQ(out, "3504900000101278") << "no imei.txt: from the NV image";
  // The text file now wins over the NV image that is still in place, and only its first line is
  // taken.
  write_file(version_paths().imei, "866000000000001\nmore\n");
  EXPECT_EQ(read_imei(1, out, sizeof out), 0);
  EXPECT_STREQ(out, "866000000000001");
  // An empty file is an error of its own: the NV image still holds an IMEI, but it is not used as
  // a fallback.
  write_file(version_paths().imei2, "");
  EXPECT_EQ(read_imei(2, out, sizeof out), -2);
  EXPECT_STREQ(out, "unknown");
  EXPECT_EQ(read_imei(3, out, sizeof out), -1);
  unlink(version_paths().nv.c_str());
  // The empty imei-2.txt must go as well, or the result would stay -2 and the missing NV image
  // would not be reached.
  unlink(version_paths().imei2.c_str());
  EXPECT_EQ(read_imei(2, out, sizeof out), -3);
  write_file(version_paths().nv, "short");
  EXPECT_EQ(read_imei(2, out, sizeof out), -4);
  EXPECT_STREQ(out, "unknown");

  struct Case {
    const char* msms;
    int mode;
    bool imei2, sn2;
  } cases[] = {
      {"111", FTM_MODE_PCBA, false, false},
      {"221", FTM_MODE_PCBA, true, false},
      {"221", FTM_MODE_MMI, true, true},
      {"121", FTM_MODE_MMI, false, true},
  };
  // The second serial number is on file for every row, so its absence from the text comes from
  // PCBA mode. IMEI2 follows the first character of g_sim_mode instead: "221" shows it and "121"
  // does not.
  write_file(version_paths().sn2, "SECOND\n");
  for (const Case& c : cases) {
    snprintf(g_sim_mode, sizeof g_sim_mode, "%s", c.msms);
    set_test_mode(c.mode);
    bool passed;
    std::string text = build_version_text(&passed);
    EXPECT_EQ(text.find("IMEI2: \n") != std::string::npos, c.imei2) << c.msms << "\n" << text;
    EXPECT_EQ(text.find("SN2: \nSECOND\n") != std::string::npos, c.sn2) << c.msms << "\n" << text;
  }
}

// A newline ends the serial number, and 32 characters without a terminator are taken whole. An
// empty field, or one that starts with a zero or control byte, is refused. The "\x1f" literal is
// split from "ABC" because A, B and C would otherwise be read as more hex digits.
TEST_F(Version, NvSerialNumberForms) {
  struct Case {
    std::string bytes;
    bool ok;
    const char* sn;
  } cases[] = {
      {"ABC\0DEF", true, "ABC"},
      {"ABC\nDEF", true, "ABC"},
      {std::string(32, 'Z'), true, "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {"\x1f" "ABC", false, ""},
      {"", false, ""},
      {std::string("\0ABC", 4), false, ""},
  };
  for (const Case& c : cases) {
    char out[64] = "";
    EXPECT_EQ(sn_from_nv(c.bytes.data(), c.bytes.size(), out, sizeof out), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_STREQ(out, c.sn);
    }
  }
}

// A missing folder returns -1, whereas an empty one returns 0 with empty text. The entries are
// searched for one by one because directory order is not fixed.
TEST_F(Version, DeviceInformationAppearsOnceAndOverflowKeepsTheText) {
  std::string d = version_paths().devinfo;
  char buf[2048];
  EXPECT_EQ(create_devinfo(buf, sizeof buf), -1) << "no folder";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  EXPECT_EQ(create_devinfo(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  const char* entries[] = {"lcd", "camera", "touch"};
  for (const char* e : entries) write_file(d + "/" + e, std::string(e) + ": model-" + e + "\n");
  ASSERT_EQ(mkdir((d + "/subdir").c_str(), 0755), 0);  // cannot be read: adds nothing
  EXPECT_EQ(create_devinfo(buf, sizeof buf), 0);
  std::string text = buf;
  for (const char* e : entries) {
    std::string line = std::string(e) + ": model-" + e + "\n";
    size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "once: " << e;
  }
  // The three lines are 15, 21 and 19 bytes, so a total of 55 proves that the subdirectory and any
  // separators added nothing.
  EXPECT_EQ(text.size(), strlen("lcd: model-lcd\n") + strlen("camera: model-camera\n") + strlen("touch: model-touch\n"));

  // Entries of 250 bytes each, 12 of them (3000 bytes): the text stops before the overflow.
  std::string big = dir_ + "/big";
  ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
  for (int i = 0; i < 12; ++i) write_file(big + "/e" + std::to_string(i), std::string(249, 'a' + i) + "\n");
  version_paths().devinfo = big;
  EXPECT_EQ(create_devinfo(buf, sizeof buf), -1);
  // Eight entries make 2000 bytes and a ninth would need 2250, more than the 2048 of buf. As all
  // entries are the same size, the count does not depend on directory order.
  EXPECT_EQ(strlen(buf), 8u * 250) << "the entries that fitted stay";
}

class Power : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // The battery and block paths end in a slash because node names are appended to them directly;
    // sd_mount does not.
    power_paths().battery = dir_ + "/";
    power_paths().block = dir_ + "/block/";
    power_paths().sd_mount = dir_ + "/sd";
  }
  void node(const char* name, const std::string& value) { write_file(dir_ + "/" + name, value); }
};

// Only "Discharging" counts as not charging; "Unknown" and "Not charging" still set the flag. A
// capacity outside 0 to 100 prints as 0 %, and a temperature of -2, in tenths of a degree, is cut
// to 0. The voltage node is in microvolts, so 3800000 prints as 3800.
TEST_F(Power, BatteryReadersAndText) {
  struct Case {
    const char* status;
    const char* capacity;
    const char* temp;
    bool charging;
    const char* shows;
  } cases[] = {
      {"Charging\n", "55\n", "250\n", true, "电池状态: 充电中\n"},
      {"Full\n", "100\n", "250\n", true, "电池状态: 充满\n"},
      {"Unknown\n", "0\n", "250\n", true, "电池容量: 0 %\n"},
      {"Not charging\n", "50\n", "250\n", true, "电池状态: 未充满\n"},
      {"Discharging\n", "101\n", "250\n", false, "电池容量: 0 %\n"},
      {"Discharging\n", "-1\n", "-2\n", false, "电池温度: 0 摄氏度 \n"},
      {"Discharging\n", "x\n", "701\n", false, "充电状态: 未充电,请连上充电器\n"},
  };
  node("voltage_now", "3800000\n");
  node("health", "Good\n");
  node("technology", "Li-poly\n");
  for (const Case& c : cases) {
    node("status", c.status);
    node("capacity", c.capacity);
    node("temp", c.temp);
    bool charging = !c.charging;
    std::string text = battery_text(&charging, false);
    EXPECT_EQ(charging, c.charging) << c.status;
    EXPECT_NE(text.find(c.shows), std::string::npos) << c.status << "\n" << text;
    EXPECT_NE(text.find("充电电压: 3800 毫伏 \n"), std::string::npos) << text;
    EXPECT_NE(text.find("电池技术: LI-POLY \n"), std::string::npos) << text;
    EXPECT_EQ(text.find("充电测试通过"), std::string::npos);
  }
  bool charging;
  // The nodes still say "Discharging" from the last row, so the passed line depends on the second
  // argument and not on the battery state.
  EXPECT_NE(battery_text(&charging, true).find("充电测试通过\n"), std::string::npos);

  // Validity apart from the value: 0 % and -0.2 °C are readings, 101 % and a missing node not.
  struct Reader {
    const char* node;
    const char* text;
    Reading (*read)();
    bool valid;
    int value;
  } readers[] = {
      {"capacity", "0\n", battery_capacity, true, 0},
      {"capacity", "101\n", battery_capacity, false, 0},
      {"temp", "-2\n", battery_temperature, true, -2},
      {"temp", "-201\n", battery_temperature, false, 0},
      {"voltage_now", "3399999\n", battery_voltage, false, 0},
      {"voltage_now", "4350999\n", battery_voltage, true, 4350},
      {"health", "Cold\n", battery_health, true, 6},
      {"health", "Over voltage\n", battery_health, true, 4},
      {"technology", "Li-ion\n", battery_technology, true, 2},
      {"status", "Full\n", battery_status, true, 4},
  };
  for (const Reader& r : readers) {
    node(r.node, r.text);
    Reading got = r.read();
    EXPECT_EQ(got.valid, r.valid) << r.node << " " << r.text;
    // The value is compared only for a valid reading. Dividing by 1000 drops the fraction, which
    // is how 4350999 gives 4350.
    if (r.valid) {
      EXPECT_EQ(got.value, r.value) << r.node << " " << r.text;
    }
  }
  unlink((dir_ + "/capacity").c_str());
  EXPECT_FALSE(battery_capacity().valid);
}

TEST_F(Power, SdCardDetectionSizesAndCheck) {
  EXPECT_FALSE(sd_card_present()) << "no block folder";
  ASSERT_EQ(mkdir((dir_ + "/block").c_str(), 0755), 0);
  write_file(dir_ + "/block/mmcblk0p1", "");
  EXPECT_FALSE(sd_card_present());
  // An empty file is enough: detection goes by the name mmcblk1p1 in the block folder, and
  // mmcblk0p1 alone does not count.
  write_file(dir_ + "/block/mmcblk1p1", "");
  EXPECT_TRUE(sd_card_present());

  struct Size {
    uint64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0K"}, {1023, "0K"}, {512 * 1024, "512K"}, {1024 * 1024 - 1, "1023K"},
      {1024 * 1024, "1M"}, {7ull * 1024 * 1024 * 1024 + 5, "7168M"},
  };
  // Sizes are rounded down, in K below 1 MiB and in M from there on, with no larger unit: 1048575
  // bytes give "1023K" and 7 GiB plus 5 bytes give "7168M".
  for (const Size& s : sizes) EXPECT_EQ(sd_size_text(s.bytes), s.text) << s.bytes;

  std::string file = dir_ + "/test.bin";
  ASSERT_TRUE(sd_write_read_check(file));
  std::string data = read_file(file);
  ASSERT_EQ(data.size(), 2u * 131072);
  std::vector<uint32_t> words(data.size() / 4);
  memcpy(words.data(), data.data(), data.size());
  // The file is two blocks of 131072 bytes, each filled with its own block number as 32-bit words:
  // words 0 to 32767 hold 0 and the other 32768 hold 1.
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i], i < 32768 ? 0u : 1u) << i;
  EXPECT_FALSE(sd_write_read_check(dir_ + "/none/test.bin"));
}

TEST_F(Power, SdCardAutomaticVerdictDependsOnlyOnTheCard) {
  ftm_init();
  ASSERT_EQ(sdcard_init(), 0);
  ftm_item* sd = ftm_find_item(71);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->background, 1) << "run by the background thread of the automatic test";
  std::vector<std::string> commands;
  auto saved = g_item_shell;
  // Records the commands and reports success instead of running them, so the test needs neither
  // root nor a card. Nothing is really mounted, and test.bin lands in the plain folder made below.
  g_item_shell = [&](const char* cmd) {
    commands.push_back(cmd);
    return 0;
  };
  ASSERT_EQ(mkdir(power_paths().sd_mount.c_str(), 0755), 0);
  set_test_mode(FTM_MODE_PCBA);
  g_auto_test = 1;
  struct Case {
    bool card;
    int result;
  } cases[] = {{false, FTM_TEST_FAIL}, {true, FTM_TEST_PASS}};
  // The row without a card has to come first, because the block folder made for the second row
  // stays.
  for (const Case& c : cases) {
    if (c.card) {
      ASSERT_EQ(mkdir((dir_ + "/block").c_str(), 0755), 0);
      write_file(dir_ + "/block/mmcblk1p1", "");
    }
    commands.clear();
    ftm_param param{"SD卡"};
    ftm_entry(71, &param);
    EXPECT_EQ(ftm_get_result(sd), c.result) << c.card;
    EXPECT_EQ(g_bg_sd.load(), 0xFFu);
    EXPECT_EQ(commands.size(), c.card ? 5u : 0u);
  }
  // Clearing the list in each pass leaves only the commands of the card row here, so front and
  // back are its first and last steps.
  EXPECT_EQ(commands.back(), "mount -t vfat " + dir_ + "/block/mmcblk1p1 " + dir_ + "/sd");
  EXPECT_EQ(commands.front(), "umount /mnt/sdcard/external_sdcard");
  EXPECT_EQ(read_file(dir_ + "/sd/test.bin").size(), 2u * 131072);
  g_auto_test = 0;
  // The replacement holds a reference to the local commands vector, so it must be gone before the
  // test returns.
  g_item_shell = saved;
}

}  // namespace
