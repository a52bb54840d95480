// The built-in items in a board: the real factory program against hw-sim's display, input and
// journalled nodes, driven with hw-ctl and checked on the screen, in the journal and in the
// report file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "factory_driver.h"

extern char** environ;

namespace {

using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using board_test::write_file;
using namespace factory_test;

constexpr int kDown = 108, kPower = 116, kBack = 158, kHome = 102, kMenu = 139;
const char kItemView[] = "[VRSK] itemview_run";
const char kVerdict[] = "waiting for the verdict";

// Positions in the PCBA item list.
enum { kTouchRow = 1, kDisplayRow = 2, kVibratorRow = 3, kKeysRow = 4 };
// Their places in the PCBA report (registered items in list order).
enum { kTouchRep = 0, kDisplayRep = 1, kVibratorRep = 2, kKeysRep = 3 };

class Items : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for([] { return access("/dev/input/event0", F_OK) == 0; }));
    ASSERT_TRUE(wait_for([] { return access("/sys/class/timed_output/vibrator/enable", F_OK) == 0; }));
    mkdir("/data/misc", 0755);
    mkdir("/data/misc/touchpanel", 0755);
    write_file("/sys/module/tpd_setting/parameters/tpd_def_calmat", "11,-22,33,44,55,66,77,-88,");
    size_t runs = log_count(kItemView);
    const char* argv[] = {FACTORY_BIN, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(wait_log(kItemView, runs)) << "the top menu did not come up";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Top menu -> PCBA -> single-item test -> the item at `row`, started once `started` logs.
  void open_pcba_item(int row, const std::string& started) {
    ASSERT_TRUE(press(kDown, "[VRSK] KEY:DOWN"));
    ASSERT_TRUE(press(kPower, kItemView));
    ASSERT_TRUE(press(kDown, "[VRSK] KEY:DOWN"));
    ASSERT_TRUE(press(kPower, kItemView));
    for (int i = 0; i < row; ++i) ASSERT_TRUE(press(kDown, "[VRSK] KEY:DOWN"));
    ASSERT_TRUE(press(kPower, started));
  }
  // Leaves the item list (writing the report) and gives the item's PCBA result byte.
  char pcba_result(int report_index) {
    if (!press(kBack, "[MAIN] write report file succeed")) return '?';
    std::string rep = read_file("/fxt/pcba_report.dat");
    if (rep.size() < static_cast<size_t>(report_index) + 2) return '?';
    return rep[static_cast<size_t>(report_index) + 1];
  }
  // Waits for the next verdict screen, then answers it with a key and waits for the list.
  void answer_verdict(int key_code) {
    ASSERT_TRUE(wait_log(kVerdict, verdicts_)) << "no verdict screen";
    ++verdicts_;
    size_t runs = log_count(kItemView);
    ASSERT_TRUE(key(key_code));
    ASSERT_TRUE(wait_log(kItemView, runs));
  }
  size_t verdicts_ = log_count(kVerdict);
  pid_t pid_ = -1;
};

TEST_F(Items, DisplayShowsTheFourColoursHomeByHome) {
  open_pcba_item(kDisplayRow, "[DISPLAY] colour FFFFFF shown");
  EXPECT_EQ(read_file("/data/board/hw-writes").find("/sys/class/leds/lcd-backlight/brightness 255"), 0u)
      << "the init sets the backlight first";
  EXPECT_EQ(pixel(240, 400), "FFFFFF");
  // Menu (any key but Home) shows the same colour again.
  ASSERT_TRUE(press(kMenu, "[DISPLAY] colour FFFFFF shown"));
  struct Step {
    const char* log;
    const char* rgb;
  } steps[] = {{"[DISPLAY] colour FF0000 shown", "FF0000"},
               {"[DISPLAY] colour 00FF00 shown", "00FF00"},
               {"[DISPLAY] colour 0000FF shown", "0000FF"}};
  for (const Step& s : steps) {
    ASSERT_TRUE(press(kHome, s.log));
    EXPECT_EQ(pixel(0, 0), s.rgb);
    EXPECT_EQ(pixel(479, 799), s.rgb);
    std::string shot = std::string("/tmp/display-") + s.rgb + ".png";
    EXPECT_EQ(run({"hw-ctl", "shot", shot}), 0);
  }
  ASSERT_TRUE(key(kHome));
  answer_verdict(kMenu);
  EXPECT_EQ(pcba_result(kDisplayRep), 'P');
}

TEST_F(Items, KeysPassOnceEveryKeyWasPressed) {
  open_pcba_item(kKeysRow, "[VRSK] textview_run start");
  for (int code : {115, 114, 116, 139, 102}) ASSERT_TRUE(press(code, "[VRSK] KEY: " + std::to_string(code)));
  size_t before = log_count("[KEYS] key 158 marked, 0 left");
  ASSERT_TRUE(key(kBack));
  ASSERT_TRUE(wait_log("[KEYS] key 158 marked, 0 left", before));
  std::string w = read_file("/data/board/hw-writes");
  EXPECT_NE(w.rfind("/sys/class/leds/key-pad/brightness 0"), std::string::npos);
  answer_verdict(kMenu);
  EXPECT_EQ(pcba_result(kKeysRep), 'P');
}

TEST_F(Items, KeysFailOnThreePowerRepeatsInARow) {
  open_pcba_item(kKeysRow, "[VRSK] textview_run start");
  size_t fails = log_count("[KEYS] power key pressed again 3 times: fail");
  // Power marked, two repeats, another key resets the count, then three repeats fail.
  for (int code : {116, 116, 116, 115, 116, 116}) ASSERT_TRUE(press(code, "[VRSK] KEY: " + std::to_string(code)));
  EXPECT_EQ(log_count("[KEYS] power key pressed again 3 times: fail"), fails);
  ASSERT_TRUE(key(kPower));
  ASSERT_TRUE(wait_log("[KEYS] power key pressed again 3 times: fail", fails));
  answer_verdict(kMenu);  // the tester may still pass it on the verdict screen
  EXPECT_EQ(pcba_result(kKeysRep), 'P');
}

TEST_F(Items, TouchingEveryCellPasses) {
  EXPECT_EQ(read_file("/data/misc/touchpanel/calibration"), "11,-22,33,44,55,66,77,-88,");
  EXPECT_NE(read_file("/data/board/hw-writes")
                .find("/sys/module/tpd_setting/parameters/tpd_calmat 11,-22,33,44,55,66,77,-88,"),
            std::string::npos);
  open_pcba_item(kTouchRow, "[Touch] touch_entry");
  ASSERT_TRUE(wait_for([] { return pixel(42, 37) == "0000FF"; })) << "grid not drawn";
  // A touch in the gap between two rows marks nothing.
  size_t marked = log_count("[Touch] cell ");
  ASSERT_EQ(run({"hw-ctl", "touch", "42", std::to_string(134 + 80)}), 0);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 5; ++c) {
      size_t before = log_count("[Touch] cell " + std::to_string(c + 5 * r) + " touched");
      ASSERT_EQ(run({"hw-ctl", "touch", std::to_string(159 * c + 42), std::to_string(134 * r + 37)}), 0);
      ASSERT_TRUE(wait_log("[Touch] cell " + std::to_string(c + 5 * r) + " touched", before));
    }
  EXPECT_EQ(log_count("[Touch] cell "), marked + 50) << "the gap touch marked a cell";
  answer_verdict(kMenu);
  EXPECT_EQ(pcba_result(kTouchRep), 'P');
}

TEST_F(Items, TouchAbortedByPowerRefusesMenu) {
  open_pcba_item(kTouchRow, "[Touch] touch_entry");
  ASSERT_TRUE(wait_for([] { return pixel(42, 37) == "0000FF"; }));
  ASSERT_TRUE(key(kPower));
  ASSERT_TRUE(wait_log(kVerdict, verdicts_));
  size_t runs = log_count(kItemView);
  ASSERT_TRUE(key(kMenu));
  ASSERT_TRUE(key(kHome));
  EXPECT_FALSE(wait_for([&] { return log_count(kItemView) > runs; }, 1500)) << "Menu was taken";
  ASSERT_TRUE(key(kBack));
  ASSERT_TRUE(wait_log(kItemView, runs));
  EXPECT_EQ(pcba_result(kTouchRep), 'F');
}

TEST_F(Items, VibratorStepsTheBacklight) {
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
    size_t p = w.find(e, at);
    ASSERT_NE(p, std::string::npos) << e << " missing or out of order in:\n" << w;
    at = p + 1;
  }
  EXPECT_EQ(pcba_result(kVibratorRep), 'P');
}

}  // namespace
