// factory in a board: started against hw-sim's display and input, driven with hw-ctl keys,
// checked on the shown screen and in its report file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "factory_board_support.h"


namespace {

using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using factory_test::log_count;
using factory_test::pixel;
using factory_test::press;
using factory_test::wait_log;

class FactoryBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for([] { return access("/dev/input/event0", F_OK) == 0; }))
        << "hw-sim's input devices did not appear";
    // The board (and its log) is shared by the tests of this program.
    ASSERT_TRUE(factory_.start(FACTORY_STANDIN)) << "the top menu did not come up";
  }
  factory_test::FactoryProcess factory_;
};

// Presses a key that ends one view and waits until the next view runs.
void press_to_view(int code, const char* view = "[VRSK] itemview_run") {
  press(code, view);
}

TEST_F(FactoryBoard, PcbaItemTestWritesTheReportAndShowsIt) {
  // The screen: graphics mode recorded, never a real console switch; the menu is shown.
  EXPECT_NE(read_file("/data/board/console").find("KDSETMODE graphics"), std::string::npos);
  ASSERT_TRUE(wait_for([] { return pixel(470, 10) != "000000" && !pixel(470, 10).empty(); }))
      << "no title band on the shown page";
  std::string shot_path = "/tmp/factory-top.png";
  ASSERT_EQ(run({"hw-ctl", "shot", shot_path}), 0);
  EXPECT_EQ(read_file(shot_path).substr(1, 3), "PNG");

  press(108, "[VRSK] KEY:DOWN");
  press_to_view(116);  // PCBA mode menu
  EXPECT_EQ(log_count("[MAIN] top select [mmi || pcba]test c=54"), 1u);
  press(108, "[VRSK] KEY:DOWN");
  press_to_view(116);  // single-item test
  EXPECT_EQ(log_count("[MAIN] item_test_mode"), 1u);
  // PCBA list: version information, touch screen, display (the stand-in).
  press(108, "[VRSK] KEY:DOWN");
  press(108, "[VRSK] KEY:DOWN");
  press(116, "[TEST] stand-in start 显示屏");
  press_to_view(116);
  EXPECT_EQ(log_count("[TEST] stand-in result 1"), 1u);
  press_to_view(158);  // back in the mode menu, the report written
  EXPECT_EQ(read_file("/fxt/pcba_report.dat"), "\x01P");

  // The report screen: the passed item on a green band, the cursor on power-off.
  press(108, "[VRSK] KEY:DOWN");
  press_to_view(116);
  EXPECT_EQ(log_count("[MAIN] main select [full || item]test c=59"), 1u);
  ASSERT_TRUE(wait_for([] { return pixel(470, 33 + 10) == "00FF00"; }))
      << "the passed item's row is not green: " << pixel(470, 33 + 10);
  press_to_view(158);
  press_to_view(158);  // top menu
  EXPECT_EQ(log_count("[MAIN] main select [full || item]test c=-1"), 1u);
  EXPECT_EQ(read_file("/fxt/pcba_report.dat"), "\x01P");
}

TEST_F(FactoryBoard, MmiAutomaticTestRunsTheItemsThenShowsTheReport) {
  size_t done = log_count("[MAIN] init_full_test_new_mode: thread exit");
  size_t starts = log_count("[TEST] stand-in start");
  press_to_view(116);  // MMI mode menu
  press(116, "[MAIN] main select [full || item]test c=55");
  ASSERT_TRUE(wait_log("[TEST] stand-in start", starts));
  press(158, "[TEST] stand-in result 2");  // the tester fails it
  ASSERT_TRUE(wait_log("[MAIN] init_full_test_new_mode: thread exit", done))
      << "the background items did not finish";
  // The report screen: the failed item on a red band.
  ASSERT_TRUE(wait_for([] { return pixel(470, 33 + 10) == "FF0000"; }))
      << "the failed item's row is not red: " << pixel(470, 33 + 10);
  press_to_view(158);
  EXPECT_EQ(read_file("/fxt/mmi_report.dat"), "\x01" "F");
}

TEST_F(FactoryBoard, BackNeverLeavesTheTopMenu) {
  size_t back = log_count("[MAIN] top select [mmi || pcba]test c=-1");
  size_t info = log_count("[MAIN] top select [mmi || pcba]test c=58");
  press_to_view(158);
  EXPECT_EQ(log_count("[MAIN] top select [mmi || pcba]test c=-1"), back + 1);
  press(108, "[VRSK] KEY:DOWN");
  press(108, "[VRSK] KEY:DOWN");
  press_to_view(116, "[VRSK] textview_run start");  // hardware information
  press_to_view(158);
  press_to_view(116, "[VRSK] textview_run start");
  EXPECT_EQ(log_count("[MAIN] top select [mmi || pcba]test c=58"), info + 2);
}

// With fail-stop configured, a failed item is offered again at once.
class FactoryFailStop : public FactoryBoard {
 protected:
  void SetUp() override {
    board_test::write_file("/sdcard/factory.chn.ini", "FTM.FailStop = yes ; failed items run again\n");
    FactoryBoard::SetUp();
  }
  void TearDown() override {
    FactoryBoard::TearDown();
    unlink("/sdcard/factory.chn.ini");
  }
};

TEST_F(FactoryFailStop, FailedItemOfferedAgainThenTheReportOpensOnPowerOff) {
  size_t starts = log_count("[TEST] stand-in start");
  size_t done = log_count("[MAIN] init_full_test_new_mode: thread exit");
  press_to_view(116);  // MMI mode menu
  press(116, "[MAIN] main select [full || item]test c=55");
  EXPECT_GE(log_count("[MAIN] full_test_mode: 1"), 1u);
  ASSERT_TRUE(wait_log("[TEST] stand-in start", starts));
  press(158, "[TEST] stand-in result 2");
  ASSERT_TRUE(wait_log("[TEST] stand-in start", starts + 1)) << "the failed item was not offered again";
  press(116, "[TEST] stand-in result 1");
  // No background item: the wait screen stays until the background thread has ended, and
  // only then the report screen comes.
  ASSERT_TRUE(wait_log("[MAIN] init_full_test_new_mode: thread exit", done));
  ASSERT_TRUE(wait_for([] {
    std::string log = read_file("/dev/log/main");
    size_t exit_at = log.rfind("[MAIN] init_full_test_new_mode: thread exit");
    return log.find("[VRSK] itemview_run", exit_at) != std::string::npos;
  })) << "no report screen after the background thread";
  std::string log = read_file("/dev/log/main");
  EXPECT_EQ(log.find("[VRSK] itemview_run", log.rfind("[TEST] stand-in result 1")),
            log.find("[VRSK] itemview_run", log.rfind("[MAIN] init_full_test_new_mode: thread exit")))
      << "the report screen came before the background thread ended";
  EXPECT_EQ(log_count("[MAIN] background_test: all backgournd test done"),
            log_count("[MAIN] init_full_test_new_mode: thread exit"));
  std::string lbs = read_file("/data/board/lbsstelp");
  EXPECT_NE(lbs.find("NAF LBSSTARTPF 1 0 1000 10\n"), std::string::npos)
      << "the positioning self-test runs before the background items: " << lbs;

  // The report screen opens on power-off: choosing at once powers off.
  std::string power_before = read_file("/data/board/powerctl");
  ASSERT_EQ(run({"hw-ctl", "key", "116"}), 0);
  EXPECT_EQ(factory_.wait_exit(), 0);
  EXPECT_GE(log_count("[MAIN] prepare to power off..."), 1u);
  EXPECT_EQ(read_file("/data/board/powerctl"), power_before + "power-off\n");
  EXPECT_EQ(read_file("/fxt/mmi_report.dat"), "\x01P");
}

}  // namespace
