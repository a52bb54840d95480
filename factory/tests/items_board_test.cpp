// The built-in items in a board: the real factory program against hw-sim's display, input and
// journalled nodes, driven with hw-ctl and checked on the screen, in the journal and in the
// report file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "card_model.h"
#include "factory_board_support.h"

namespace {

using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using board_test::write_file;
using namespace factory_test;

// Plays the tester against the running factory program: keys, touches and sensor values go in, and
// log lines, pixels and journalled writes show what came of them. SetUp prepares the device nodes
// and starts the program, open_pcba_item walks the menus to one item, the test drives it until the
// list returns, and pcba_result leaves the list and picks the result out of the log lines of the
// report. The log keeps growing, so a test takes the count of a line before it acts and then waits
// for a higher one. Row numbers and item names have to agree with the program's own lists.
const char kItemView[] = "[VRSK] itemview_run";
// Logged when an item puts up its pass or fail screen. The line above is logged when a menu or
// list starts running, so a higher count of it tells that an item has ended.
const char kVerdict[] = "waiting for the verdict";

// Positions in the PCBA item list.
enum { kMainCamRow = 13, kSubCamRow = 14, kTouchRow = 1, kDisplayRow = 2, kVibratorRow = 3, kKeysRow = 4, kFmRow = 12, kAlspsRow = 15,
       kPcbaAccRow = 16, kSimRow = 20, kBtRow = 21, kWifiRow = 22 };
// In the MMI list the calibration item comes before the accelerometer.
constexpr int kMmiAccRow = 17;
// pcba_result searches the log for these names, so they must match the program's item names byte
// for byte.
const char kTouchName[] = "触摸屏", kDisplayName[] = "显示屏", kVibratorName[] = "振动器/背光",
           kKeysName[] = "按键";
// The numbers the program logs as test_result when it writes the report.
constexpr int kPass = 1, kFail = 2;

class Items : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wait for the simulated nodes first, so that the program finds its input device and the
    // vibrator when it starts.
    ASSERT_TRUE(wait_for([] { return access("/dev/input/event0", F_OK) == 0; }));
    ASSERT_TRUE(wait_for([] { return access("/sys/class/timed_output/vibrator/enable", F_OK) == 0; }));
    // The results are ignored because the directories may be there already.
    mkdir("/data/misc", 0755);
    mkdir("/data/misc/touchpanel", 0755);
    // This must be written before the start, since the program copies the calibration while
    // starting; the touch test finds the copy before it opens its item.
    write_file("/sys/module/tpd_setting/parameters/tpd_def_calmat", "11,-22,33,44,55,66,77,-88,");
    ASSERT_TRUE(factory_.start(FACTORY_BIN)) << "the top menu did not come up";
  }
  // Top menu -> PCBA (or MMI) -> single-item test -> the item at `row`, started once
  // `started` logs.
  void open_pcba_item(int row, const std::string& started, bool mmi = false) {
    // MMI is the first entry of the top menu and PCBA the one below it, so PCBA takes one Down
    // more.
    if (!mmi) {
      ASSERT_TRUE(pressed(kDown, "[VRSK] KEY:DOWN"));
    }
    ASSERT_TRUE(pressed(kPower, kItemView));
    ASSERT_TRUE(pressed(kDown, "[VRSK] KEY:DOWN"));
    ASSERT_TRUE(pressed(kPower, kItemView));
    // Each Down waits for its own log line before the next is sent, so that row steps really move
    // the selection by row entries.
    for (int i = 0; i < row; ++i) ASSERT_TRUE(pressed(kDown, "[VRSK] KEY:DOWN"));
    ASSERT_TRUE(pressed(kPower, started));
  }
  // Leaves the item list (writing the report) and gives the item's PCBA result as written.
  int pcba_result(const std::string& name) {
    // Remember where the log ends, so that the search sees the lines of this report and none of an
    // earlier one.
    size_t from = read_file("/dev/log/main").size();
    if (!pressed(kBack, "[MAIN] write report file succeed")) return -1;
    std::string log = read_file("/dev/log/main").substr(from);
    // The name with a line end is tried first, so that a name which merely begins with this one is
    // not taken instead.
    size_t p = log.find(", name:" + name + "\n");
    if (p == std::string::npos) p = log.find(", name:" + name);
    // The number stands before the name in the line, hence the search backwards from it.
    // "test_result=" is 12 characters long, and atoi stops at the comma. A failure gives -1, which
    // equals neither kPass nor kFail.
    size_t r = log.rfind("test_result=", p);
    if (p == std::string::npos || r == std::string::npos) return -1;
    return atoi(log.c_str() + r + 12);
  }
  // Presses a key until the item list runs again (the item may refuse it for a while).
  bool press_until_list(int code) {
    // Counted once before the first press, so a list that returns late, during a later round,
    // still ends the loop. The inner wait gives the item time to react before the key is sent
    // again.
    size_t runs = log_count(kItemView);
    return wait_for([&] {
      key(code);
      return wait_for([&] { return log_count(kItemView) > runs; }, 1000);
    });
  }
  // Presses a key that the item must refuse: the list does not come back.
  void refused(int code) {
    size_t runs = log_count(kItemView);
    ASSERT_TRUE(key(code));
    // A refusal can be shown only by waiting out the whole time, so each call costs the full 1500.
    EXPECT_FALSE(wait_for([&] { return log_count(kItemView) > runs; }, 1500)) << "key " << code << " taken";
  }
  // Waits for the next verdict screen, then answers it with a key and waits for the list.
  void answer_verdict(int key_code) {
    // verdicts_ is the number of verdict screens already dealt with, so a screen that came up
    // before this call is found as well. It is raised at once to make the next call wait for a new
    // one.
    ASSERT_TRUE(wait_log(kVerdict, verdicts_)) << "no verdict screen";
    ++verdicts_;
    // Take the count before the key goes out; otherwise a quick return to the list would be
    // missed.
    size_t runs = log_count(kItemView);
    ASSERT_TRUE(key(key_code));
    ASSERT_TRUE(wait_log(kItemView, runs));
  }
  void bluetooth_case(const char* devices, int result);
  // Set when the fixture is built, before SetUp starts the program, so that verdict lines left by
  // earlier tests do not count.
  size_t verdicts_ = log_count(kVerdict);
  FactoryProcess factory_;
};

TEST_F(Items, DisplayShowsTheFourColoursHomeByHome) {
  open_pcba_item(kDisplayRow, "[DISPLAY] colour FFFFFF shown");
  // Position 0 means that this is the very first write in the journal, not just one of them.
  EXPECT_EQ(read_file("/data/board/hw-writes").find("/sys/class/leds/lcd-backlight/brightness 255"), 0u)
      << "the init sets the backlight first";
  EXPECT_EQ(pixel(240, 400), "FFFFFF");
  // Menu (any key but Home) shows the same colour again.
  ASSERT_TRUE(pressed(kMenu, "[DISPLAY] colour FFFFFF shown"));
  struct Step {
    const char* log;
    const char* rgb;
  } steps[] = {{"[DISPLAY] colour FF0000 shown", "FF0000"},
               {"[DISPLAY] colour 00FF00 shown", "00FF00"},
               {"[DISPLAY] colour 0000FF shown", "0000FF"}};
  for (const Step& s : steps) {
    ASSERT_TRUE(pressed(kHome, s.log));
    // The first and the last pixel of the 480 by 800 screen, to show that the colour fills all of
    // it.
    EXPECT_EQ(pixel(0, 0), s.rgb);
    EXPECT_EQ(pixel(479, 799), s.rgb);
    std::string shot = std::string("/tmp/display-") + s.rgb + ".png";
    EXPECT_EQ(run({"hw-ctl", "shot", shot}), 0);
  }
  // White, red, green and blue are done, so this fourth Home leads to the verdict instead of
  // another colour.
  ASSERT_TRUE(key(kHome));
  answer_verdict(kMenu);
  EXPECT_EQ(pcba_result(kDisplayName), kPass);
}

TEST_F(Items, KeysPassOnceEveryKeyWasPressed) {
  open_pcba_item(kKeysRow, "[VRSK] textview_run start");
  // Back is kept for last: in this item it is one more key to mark and not the way out, and with
  // it the count of keys left reaches 0.
  for (int code : {115, 114, 116, 139, 102}) ASSERT_TRUE(pressed(code, "[VRSK] KEY: " + std::to_string(code)));
  size_t before = log_count("[KEYS] key 158 marked, 0 left");
  ASSERT_TRUE(key(kBack));
  ASSERT_TRUE(wait_log("[KEYS] key 158 marked, 0 left", before));
  answer_verdict(kMenu);
  std::string w = read_file("/data/board/hw-writes");
  EXPECT_NE(w.rfind("/sys/class/leds/key-pad/brightness 0"), std::string::npos);
  EXPECT_EQ(pcba_result(kKeysName), kPass);
}

TEST_F(Items, KeysFailOnThreePowerRepeatsInARow) {
  open_pcba_item(kKeysRow, "[VRSK] textview_run start");
  size_t fails = log_count("[KEYS] power key pressed again 3 times: fail");
  // Power marked, two repeats, another key resets the count, then three repeats fail.
  for (int code : {116, 116, 116, 115, 116, 116}) ASSERT_TRUE(pressed(code, "[VRSK] KEY: " + std::to_string(code)));
  // Six presses hold four power repeats, two on each side of key 115. Without the reset the third
  // of them would have failed the item already.
  EXPECT_EQ(log_count("[KEYS] power key pressed again 3 times: fail"), fails);
  ASSERT_TRUE(key(kPower));
  ASSERT_TRUE(wait_log("[KEYS] power key pressed again 3 times: fail", fails));
  answer_verdict(kMenu);  // the tester may still pass it on the verdict screen
  EXPECT_EQ(pcba_result(kKeysName), kPass);
}

TEST_F(Items, TouchingEveryCellPasses) {
  // The item has not been opened yet, so both copies come from the program's start.
  EXPECT_EQ(read_file("/data/misc/touchpanel/calibration"), "11,-22,33,44,55,66,77,-88,");
  EXPECT_NE(read_file("/data/board/hw-writes")
                .find("/sys/module/tpd_setting/parameters/tpd_calmat 11,-22,33,44,55,66,77,-88,"),
            std::string::npos);
  open_pcba_item(kTouchRow, "[Touch] touch_entry");
  ASSERT_TRUE(wait_for([] { return pixel(42, 37) == "0000FF"; })) << "grid not drawn";
  // A touch in the gap between two rows marks nothing.
  size_t marked = log_count("[Touch] cell ");
  // Row 1 covers y 134 to 208 and row 2 starts at 268, so y 214 lies between them.
  ASSERT_EQ(run({"hw-ctl", "touch", "42", std::to_string(134 + 80)}), 0);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 5; ++c) {
      size_t before = log_count("[Touch] cell " + std::to_string(c + 5 * r) + " touched");
      // The centre of the cell in column c and row r: column 2 of row 3 is touched at 360,439 and
      // must be logged as cell 17.
      ASSERT_EQ(run({"hw-ctl", "touch", std::to_string(159 * c + 42), std::to_string(134 * r + 37)}), 0);
      ASSERT_TRUE(wait_log("[Touch] cell " + std::to_string(c + 5 * r) + " touched", before));
    }
  // Every cell was awaited above, so the log is complete here. Exactly 50 new lines are allowed;
  // the touch in the gap would make it 51.
  EXPECT_EQ(log_count("[Touch] cell "), marked + 50) << "the gap touch marked a cell";
  answer_verdict(kMenu);
  EXPECT_EQ(pcba_result(kTouchName), kPass);
}

TEST_F(Items, TouchAbortedByPowerRefusesMenu) {
  open_pcba_item(kTouchRow, "[Touch] touch_entry");
  ASSERT_TRUE(wait_for([] { return pixel(42, 37) == "0000FF"; }));
  ASSERT_TRUE(key(kPower));
  ASSERT_TRUE(wait_log(kVerdict, verdicts_));
  size_t runs = log_count(kItemView);
  // After an abort the verdict screen takes neither Menu nor Home, so the tester cannot pass the
  // item; Back leaves it as failed.
  ASSERT_TRUE(key(kMenu));
  ASSERT_TRUE(key(kHome));
  EXPECT_FALSE(wait_for([&] { return log_count(kItemView) > runs; }, 1500)) << "Menu was taken";
  ASSERT_TRUE(key(kBack));
  ASSERT_TRUE(wait_log(kItemView, runs));
  EXPECT_EQ(pcba_result(kTouchName), kFail);
}

TEST_F(Items, VibratorStepsTheBacklight) {
  // Cuts off the writes made while the program started, among them an earlier backlight 255 that
  // could be mistaken for the one at the end.
  size_t from = read_file("/data/board/hw-writes").size();
  open_pcba_item(kVibratorRow, "vibrator_entry");
  answer_verdict(kMenu);
  std::string w = read_file("/data/board/hw-writes").substr(from);
  const char* expected[] = {"/sys/class/timed_output/vibrator/enable 10000",
                            "/sys/class/leds/lcd-backlight/brightness 10",
                            "/sys/class/leds/lcd-backlight/brightness 130",
                            "/sys/class/leds/lcd-backlight/brightness 250",
                            "/sys/class/timed_output/vibrator/enable 0",
                            "/sys/class/leds/lcd-backlight/brightness 255"};
  size_t at = 0;
  for (const char* e : expected) {
    // Each search starts behind the last match, so the order is checked while other writes may lie
    // between. The motor runs during the steps 10, 130 and 250, then goes off, and the backlight
    // returns to 255.
    size_t p = w.find(e, at);
    ASSERT_NE(p, std::string::npos) << e << " missing or out of order in:\n" << w;
    at = p + 1;
  }
  EXPECT_EQ(pcba_result(kVibratorName), kPass);
}

TEST_F(Items, SimCardFoundThroughTheChannelDaemon) {
  // Teaches the simulated modem its answer to the SIM query; the rule stays until it is unset at
  // the end of the test.
  ASSERT_EQ(run({"sim-ctl", "set", "AT^DUSIMR=2 => \\r\\n^DUSIMR: 1\\r\\n\\r\\nOK\\r\\n"}), 0);
  ASSERT_EQ(run({"sim-ctl", "log", "clear"}), 0);
  size_t exits = log_count("[SIM] sim_update_thread: Exit");
  open_pcba_item(kSimRow, "[SIM] sim_entry: Start");
  // Once the thread has ended the answer has been dealt with, so Menu can pass the item. There is
  // no verdict screen here: the key leads straight back to the list.
  ASSERT_TRUE(wait_log("[SIM] sim_update_thread: Exit", exits));
  size_t runs = log_count(kItemView);
  ASSERT_TRUE(key(kMenu));
  ASSERT_TRUE(wait_log(kItemView, runs));
  EXPECT_EQ(pcba_result("SIM卡探测"), kPass);
  std::string mlog;
  ASSERT_EQ(run({"sim-ctl", "log"}, &mlog), 0);
  size_t p = mlog.find("AT^DUSIMR=2");
  ASSERT_NE(p, std::string::npos) << mlog;
  // Goes back to the start of the journal line with the command, because the phone number is noted
  // ahead of the command on that line.
  size_t line = mlog.rfind('\n', p);
  EXPECT_NE(mlog.substr(line == std::string::npos ? 0 : line, p - line).find("phone=0"), std::string::npos) << mlog;
  ASSERT_EQ(run({"sim-ctl", "unset", "AT^DUSIMR=2"}), 0);
}

TEST_F(Items, FmNeedsAHeadsetAndRoutesItWhileRunning) {
  for (const char* d : {"/sys/class/switch", "/sys/class/switch/h2w"}) mkdir(d, 0755);
  write_file("/sys/class/switch/h2w/state", "0\n");
  // Emptied so that the mixer switches found later belong to this run.
  write_file(sndsim::sound_dir() + "/card0.journal", "");
  size_t asks = log_count("[FM] state== 0");
  open_pcba_item(kFmRow, "[FM] fm_entry");
  // The program has to have seen the missing headset before the keys are pressed, or their refusal
  // would prove nothing.
  ASSERT_TRUE(wait_log("[FM] state== 0", asks));
  size_t runs = log_count(kItemView);
  ASSERT_TRUE(key(kMenu));
  ASSERT_TRUE(key(kHome));  // the next-channel button changes nothing
  EXPECT_FALSE(wait_for([&] { return log_count(kItemView) > runs; }, 1500)) << "Menu passed without a headset";
  size_t found = log_count("[FM] preferred_freq 2 can't get");
  write_file("/sys/class/switch/h2w/state", "2\n");
  ASSERT_TRUE(wait_log("[FM] preferred_freq 2 can't get", found));
  std::string j = read_file(sndsim::sound_dir() + "/card0.journal");
  EXPECT_NE(j.find("Hpl Mixer Left Line Switch=1"), std::string::npos) << j;
  // While the item runs the line path must be on and not yet off; the 0 may appear after Menu has
  // ended the item.
  EXPECT_EQ(j.find("Hpl Mixer Left Line Switch=0"), std::string::npos) << j;
  ASSERT_TRUE(key(kMenu));
  ASSERT_TRUE(wait_log(kItemView, runs));
  j = read_file(sndsim::sound_dir() + "/card0.journal");
  // The search for the 0 starts at the 1, so it succeeds only if the path was switched off after
  // it was switched on.
  EXPECT_NE(j.find("Hpl Mixer Left Line Switch=0", j.find("Hpl Mixer Left Line Switch=1")), std::string::npos) << j;
  EXPECT_EQ(pcba_result("FM收音机"), kPass);
  write_file("/sys/class/switch/h2w/state", "0\n");
}

TEST_F(Items, ProximityPassesAfterNearAndFar) {
  // Start from a known far reading, 1, so that the change to near, 0, and back is made by this
  // test alone.
  ASSERT_TRUE(sensor(8, "1", "0", "0"));
  size_t far = log_count("sensor=Prx, value=<   1h>");
  open_pcba_item(kAlspsRow, "[ALSPS] alsps_entry");
  ASSERT_TRUE(wait_log("sensor=Prx, value=<   1h>", far));
  refused(kMenu);  // a constant value never passes
  size_t near = log_count("sensor=Prx, value=<   0h>");
  ASSERT_TRUE(sensor(8, "0", "0", "0"));
  ASSERT_TRUE(wait_log("sensor=Prx, value=<   0h>", near));
  far = log_count("sensor=Prx, value=<   1h>");
  ASSERT_TRUE(sensor(8, "1", "0", "0"));
  ASSERT_TRUE(wait_log("sensor=Prx, value=<   1h>", far));
  // The log line may come before the item accepts the pass, so the key is repeated until the list
  // returns.
  ASSERT_TRUE(press_until_list(kMenu));
  EXPECT_EQ(pcba_result("光传感器/距离传感器"), kPass);
  // The poll thread ended with the item.
  EXPECT_GT(log_count("[ALSPS] alsps_poll_iv_thread: Exit"), 0u);
}

TEST_F(Items, AccelerometerFlatPassesPcba) {
  // Gravity along x means that the board stands on its edge. The PCBA item accepts only the flat
  // position, z+, set further down.
  ASSERT_TRUE(sensor(1, "10.0", "0", "0"));
  size_t ng = log_count("[ACC] position NG");
  open_pcba_item(kPcbaAccRow, "[ACC] gsensor_entry");
  ASSERT_TRUE(wait_log("[ACC] position NG", ng));
  refused(kMenu);
  size_t up = log_count("[ACC] position z+");
  ASSERT_TRUE(sensor(1, "0", "0", "9.8"));
  ASSERT_TRUE(wait_log("[ACC] position z+", up));
  ASSERT_TRUE(press_until_list(kMenu));
  EXPECT_EQ(pcba_result("加速度传感器"), kPass);
}

TEST_F(Items, AccelerometerMmiNeedsASuccessfulCalibration) {
  write_file("/data/board/invn_cal_accel.exit", "1\n");
  write_file("/data/board/invn_cal_accel", "");
  ASSERT_TRUE(sensor(1, "0", "0", "0"));
  open_pcba_item(kMmiAccRow, "[ACC] gsensor_entry", true);
  struct Turn {
    const char *x, *y, *z, *pos;
  } turns[] = {{"9", "0", "0", "x+"}, {"0", "-9", "0", "y-"}, {"0", "0", "9.8", "z+"}};
  for (const Turn& t : turns) {
    size_t before = log_count(std::string("[ACC] position ") + t.pos);
    ASSERT_TRUE(sensor(1, t.x, t.y, t.z));
    ASSERT_TRUE(wait_log(std::string("[ACC] position ") + t.pos, before)) << t.pos;
  }
  refused(kMenu);  // every axis seen, but no calibration yet
  ASSERT_TRUE(pressed(kHome, "run shell script fail, script exit code: 1"));
  // The script ran but returned 1, so the pass stays blocked although every axis has been seen.
  refused(kMenu);
  write_file("/data/board/invn_cal_accel.exit", "0\n");
  ASSERT_TRUE(pressed(kHome, "run shell script successfully!!"));
  ASSERT_TRUE(press_until_list(kMenu));
  // Two lines for two runs: the failed calibration was followed by a complete second one.
  EXPECT_EQ(read_file("/data/board/invn_cal_accel"), "cal /fxt/accel_cal.txt\ncal /fxt/accel_cal.txt\n");
  EXPECT_EQ(pcba_result("加速度传感器"), kPass);
}

TEST_F(Items, WifiJoinsTheOpenAccessPointNamedAsItIs) {
  // The quote, the semicolon and the spaces would be split or interpreted if the name went through
  // a shell command line.
  const std::string odd = "a\"b; rm -rf /";
  // The locked access point comes first, so simply taking the first one found would fail the test.
  wifi_fixture(access_point("00:11:22:33:44:55", "locked", true) + access_point("66:77:88:99:aa:bb", odd, false));
  size_t joined = log_count("[FT_WIFI] 状态: 连接成功");
  open_pcba_item(kWifiRow, "[FT_WIFI] wifi_entry");
  ASSERT_TRUE(wait_log("[FT_WIFI] 状态: 连接成功", joined));
  EXPECT_EQ(run({"hw-ctl", "shot", "/tmp/wifi-connected.png"}), 0);
  ASSERT_TRUE(press_until_list(kMenu));
  EXPECT_EQ(pcba_result("Wi-Fi"), kPass);
  // The driver load and the interface set-up reached the platform.
  EXPECT_NE(read_file("/data/board/modules").find("init_module "), std::string::npos);
  std::string wireless = read_file("/data/board/wireless");
  EXPECT_NE(wireless.find("SIOCSIWMODE wlan0 2\n"), std::string::npos) << wireless;
  EXPECT_NE(wireless.find("SIOCSIWESSID wlan0 aaa\n"), std::string::npos) << wireless;
  // The name reached the tool as one argument, byte for byte.
  std::string iw = read_file("/data/board/iw");
  // The tool's journal has one argument per line and a blank line between calls, so the whole name
  // on one line shows that it was passed as a single argument.
  EXPECT_NE(iw.find("\n\ndev\nwlan0\nconnect\n" + odd + "\n\n"), std::string::npos) << iw;
  EXPECT_EQ(iw.find("connect\nlocked"), std::string::npos) << "a locked access point was tried";
}

TEST_F(Items, WifiWithOnlyLockedAccessPointsFails) {
  wifi_fixture(access_point("00:11:22:33:44:55", "locked", true) + access_point("00:11:22:33:44:56", "other", true));
  size_t none = log_count("[FT_WIFI] Status : There is no open mode AP here!");
  size_t timeouts = log_count("timeout!");
  open_pcba_item(kWifiRow, "[FT_WIFI] wifi_entry");
  ASSERT_TRUE(wait_log("timeout!", timeouts));
  // Five scans, each reporting no open access point, come before the timeout.
  EXPECT_EQ(log_count("[FT_WIFI] Status : There is no open mode AP here!"), none + 5);
  // This counts from the beginning of the file and not from an earlier count, so the journal may
  // hold the scans of this run alone.
  EXPECT_EQ(occurrences(read_file("/data/board/iw"), "\nscan\n"), 5u);
  refused(kMenu);
  ASSERT_TRUE(press_until_list(kBack));
  EXPECT_EQ(pcba_result("Wi-Fi"), kFail);
}

// A Bluetooth run with a device file (null: none) and the verdict the tester can give.
void Items::bluetooth_case(const char* devices, int result) {
  mkdir("/data/board/bt", 0755);
  // A list left by an earlier run has to go when none is wanted, or devices would still be found.
  if (devices != nullptr) write_file("/data/board/bt/devices.txt", devices);
  else unlink("/data/board/bt/devices.txt");
  size_t ended = log_count("[FT_BT] bt_update_thread: Exit");
  open_pcba_item(kBtRow, "[FT_BT] bt_entry");
  // The search must be over before Menu is tried; a refusal during the search would say nothing
  // about its outcome.
  ASSERT_TRUE(wait_log("[FT_BT] bt_update_thread: Exit", ended));
  // Menu is tried first to show that it is refused without devices; Back then ends the item as
  // failed.
  if (result == kFail) refused(kMenu);
  ASSERT_TRUE(press_until_list(result == kPass ? kMenu : kBack));
  EXPECT_EQ(pcba_result("蓝牙"), result);
}

TEST_F(Items, BluetoothPassesWithADeviceList) { bluetooth_case("phone 00:11:22:33:44:55\n", kPass); }
TEST_F(Items, BluetoothWithoutDevicesCannotPass) { bluetooth_case(nullptr, kFail); }

// Flips shown so far (the display's pan count).
long flips() {
  std::string out;
  if (run({"hw-ctl", "fb"}, &out) != 0) return -1;
  std::istringstream in(out);
  long v = -1;
  // The body is empty on purpose: every read overwrites v, so after eleven reads it holds the
  // eleventh number, the pan count.
  for (int i = 0; i < 11 && (in >> v); ++i) {
  }
  return v;
}

TEST_F(Items, CamerasShowTheTurnedPictureAndHomePausesIt) {
  ASSERT_TRUE(camera_defaults());
  // Main camera: turned 270 degrees, the source's top-left mark lands bottom-left.
  open_pcba_item(kMainCamRow, "[CAMERA] camera_entry");
  // The mark's corner shows which way the picture was turned; the opposite corner is checked too,
  // so a picture that is red all over would not pass.
  ASSERT_TRUE(wait_for([] { return red(pixel(10, 630)); })) << pixel(10, 630);
  EXPECT_FALSE(red(pixel(470, 10)));
  EXPECT_EQ(run({"hw-ctl", "shot", "/tmp/camera-main.png"}), 0);
  ASSERT_TRUE(pressed(kHome, "[CAMERA] start capture/preview"));
  long paused = flips();
  // Both pausing and resuming log the same line, so the pan count has to tell them apart: it
  // stands still here and rises again after the next Home.
  EXPECT_FALSE(wait_for([&] { return flips() != paused; }, 1500)) << "frames still shown while paused";
  ASSERT_TRUE(pressed(kHome, "[CAMERA] start capture/preview"));
  ASSERT_TRUE(wait_for([&] { return flips() > paused; })) << "the preview did not resume";
  ASSERT_TRUE(press_until_list(kMenu));
  // Sub camera in the same process: turned 90 degrees, the mark lands top-right.
  ASSERT_TRUE(pressed(kDown, "[VRSK] KEY:DOWN"));
  ASSERT_TRUE(pressed(kPower, "[CAMERA] camera_entry"));
  ASSERT_TRUE(wait_for([] { return red(pixel(470, 10)); })) << pixel(470, 10);
  EXPECT_FALSE(red(pixel(10, 630)));
  EXPECT_EQ(run({"hw-ctl", "shot", "/tmp/camera-sub.png"}), 0);
  // The main camera was passed and this one is failed, so the report shows whether each kept its
  // own result.
  ASSERT_TRUE(press_until_list(kBack));
  // pcba_result leaves the list, so it cannot be called once for each camera. The log of a single
  // report is searched for both instead.
  size_t from = read_file("/dev/log/main").size();
  ASSERT_TRUE(pressed(kBack, "[MAIN] write report file succeed"));
  std::string log = read_file("/dev/log/main").substr(from);
  EXPECT_NE(log.find("test_result=1, name:主照相机"), std::string::npos);
  EXPECT_NE(log.find("test_result=2, name:副照相机"), std::string::npos);
}

TEST_F(Items, SubCameraMissingFailsByItself) {
  ASSERT_TRUE(camera_defaults());
  // With one input left the main camera still exists and the sub camera has none.
  ASSERT_EQ(run({"hw-ctl", "camera", "inputs", "1"}), 0);
  size_t shown = log_count("[CAMERA] can't find sub camera on device!!!");
  open_pcba_item(kSubCamRow, kItemView);
  ASSERT_TRUE(wait_log("[CAMERA] can't find sub camera on device!!!", shown));
  ASSERT_TRUE(wait_log(kItemView, log_count(kItemView))) << "the error screen did not end by itself";
  EXPECT_EQ(pcba_result("副照相机"), kFail);
  ASSERT_TRUE(camera_defaults());
}

TEST_F(Items, CaptureFailureEndsThePreviewButBackWorks) {
  ASSERT_TRUE(camera_defaults());
  open_pcba_item(kMainCamRow, "[CAMERA] camera_entry");
  // The preview has to be running first, so that the failure hits a capture in progress and not
  // the opening of the camera.
  ASSERT_TRUE(wait_for([] { return red(pixel(10, 630)); }));
  size_t failed = log_count("[CAMERA] capture failed");
  ASSERT_EQ(run({"hw-ctl", "camera", "dqbuf", "fail"}), 0);
  ASSERT_TRUE(wait_log("[CAMERA] capture failed", failed));
  ASSERT_TRUE(press_until_list(kBack));
  EXPECT_EQ(pcba_result("主照相机"), kFail);
  // The failure setting lives in the simulator and outlasts this program, so it is put back for
  // whatever runs next.
  ASSERT_TRUE(camera_defaults());
}

}  // namespace
