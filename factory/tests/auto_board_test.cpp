// The automatic test of both modes in one board: the real factory program against tavd,
// modem-sim, hw-sim, the sensors module and the Wi-Fi and Bluetooth fixtures. The test plays
// the tester: every foreground item is answered with hw-ctl (all passed in MMI, all failed in
// PCBA), the background items decide by themselves. Checked: the wait screen's status words,
// the report screens, and what power-off leaves (reports, station bytes, modem lines).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "factory_board_support.h"

namespace {

using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using board_test::write_file;
using namespace factory_test;

const char kScan[] = "/data/board/wifi/scan.txt";

// Presses a key again and again until `effect` holds (the item may not read keys yet, or
// drops the ones that came before it waited).
bool until(int code, const std::function<bool()>& effect) {
  return wait_for([&] { return key(code) && wait_for(effect, 5000); }, 60000);
}
bool until_log(int code, const std::string& text) {
  size_t before = log_count(text);
  return until(code, [&] { return log_count(text) > before; });
}

// One entry of the mode's item list as the automatic test logs it.
struct Entry {
  int id;
  const char* name;
};
const Entry kMmiList[] = {{57, "版本信息"}, {41, "触摸屏"}, {10, "显示屏"}, {43, "振动器/背光"}, {28, "按键"},
                          {29, "扬声器"}, {44, "听筒"}, {21, "回路(主麦克-扬声器)"}, {22, "回路(次麦克-扬声器)"},
                          {23, "Voice回路(次麦克-扬声器)"}, {18, "回路(主麦克-听筒(吹气))"},
                          {20, "回路(耳机麦克-耳机)"}, {5, "FM收音机"}, {0, "主照相机"}, {1, "副照相机"},
                          {34, "光传感器/距离传感器"}, {32, "加速度传感器校准"}, {31, "加速度传感器"},
                          {9, "实时时钟"}, {40, "电池和充电"}, {71, "SD卡"}, {42, "SIM卡探测"}, {26, "蓝牙"},
                          {27, "Wi-Fi"}, {74, "BACK"}};

std::string entry_log(const Entry& e) { return "[MAIN] " + std::string(e.name) + ":" + std::to_string(e.id); }

// Where the log holds the text for the (n + 1)-th time, npos when it does not yet.
size_t nth_offset(const std::string& text, size_t n) {
  std::string log = read_file("/dev/log/main");
  size_t p = log.find(text);
  for (; p != std::string::npos && n > 0; --n) p = log.find(text, p + text.size());
  return p;
}

class AutoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for([] { return access("/dev/input/event0", F_OK) == 0; }));
    ASSERT_TRUE(wait_for([] { return access("/dev/TTYTAV01", F_OK) == 0; })) << "tavd's AT channel did not appear";
    ASSERT_EQ(run({"sim-ctl", "set", "AT^DATOMW=* => \\r\\nOK\\r\\n"}), 0);
    ASSERT_EQ(run({"sim-ctl", "set", "AT^DUSIMR=2 => \\r\\n^DUSIMR: 1\\r\\n\\r\\nOK\\r\\n"}), 0);
    ASSERT_EQ(run({"sim-ctl", "log", "clear"}), 0);
    // The stations the version item needs, the serial number, a charging battery, an SD card,
    // a headset with microphone, a calibration that succeeds, the cameras' defaults.
    std::string st;
    for (int i = 0; i < 20; ++i) st += (i == 5 || i == 6) ? "1\n" : "0\n";
    write_file("/fxt/fxt_result.txt", st);
    write_file("/fxt/sn.txt", "SN20261227\n");
    write_file("/sys/class/power_supply/battery/status", "Full\n");
    write_file("/sys/class/power_supply/battery/capacity", "80\n");
    mkdir("/dev/block", 0755);
    write_file("/dev/block/mmcblk1p1", "");
    for (const char* d : {"/sys/class/switch", "/sys/class/switch/h2w"}) mkdir(d, 0755);
    write_file("/sys/class/switch/h2w/state", "1\n");
    write_file("/data/board/invn_cal_accel.exit", "0\n");
    ASSERT_TRUE(camera_defaults());
    ASSERT_TRUE(sensor(8, "1", "0", "0"));
    ASSERT_TRUE(sensor(1, "0", "0", "0"));
    wifi_fixture("");
    mkdir("/data/board/bt", 0755);
    unlink("/fxt/mmi_report.dat");
    unlink("/fxt/pcba_report.dat");

    ASSERT_TRUE(factory_.start("/system/bin/factory")) << "the top menu did not come up";
  }
  // Counts of the entries' start lines before an automatic run.
  std::vector<size_t> entry_counts(const std::vector<Entry>& list) {
    std::vector<size_t> counts;
    for (const Entry& e : list) counts.push_back(log_count(entry_log(e)));
    return counts;
  }
  // Walks the foreground entries of a list: waits until the automatic test starts each one,
  // answers it, and waits until the next entry comes.
  void walk(const std::vector<Entry>& list, const std::vector<size_t>& before, bool pass);
  // Passes or fails one foreground item; true once it has ended (the next entry logged).
  bool answer(const Entry& e, bool pass, const std::function<bool()>& ended);
  // Whether the log holds the text since the current item started.
  bool seen(const std::string& text) {
    std::string log = read_file("/dev/log/main");
    return log.size() > from_ && log.find(text, from_) != std::string::npos;
  }
  bool wait_seen(const std::string& text) {
    return wait_for([&] { return seen(text); });
  }
  size_t from_ = 0;
  FactoryProcess factory_;
};

bool AutoTest::answer(const Entry& e, bool pass, const std::function<bool()>& ended) {
  const int verdict = pass ? kMenu : kBack;
  switch (e.id) {
    case 41: {  // touch screen: every cell, or Power at once; then the verdict screen
      if (!wait_for([] { return pixel(42, 37) == "0000FF"; })) return false;
      if (pass) {
        for (int r = 0; r < 10; ++r)
          for (int c = 0; c < 5; ++c) {
            std::string cell = "[Touch] cell " + std::to_string(c + 5 * r) + " touched";
            size_t before = log_count(cell);
            if (run({"hw-ctl", "touch", std::to_string(159 * c + 42), std::to_string(134 * r + 37)}) != 0 ||
                !wait_log(cell, before))
              return false;
          }
      } else if (!until_log(kPower, "[ITEM] 触摸屏: waiting for the verdict")) {
        return false;
      }
      return until(verdict, ended);
    }
    case 10:  // display: Home through the four colours, then the verdict screen
      for (const char* next : {"FF0000", "00FF00", "0000FF"})
        if (!until_log(kHome, std::string("[DISPLAY] colour ") + next + " shown")) return false;
      return until_log(kHome, "[ITEM] 显示屏: waiting for the verdict") && until(verdict, ended);
    case 28:  // keys: the six keys, or Power marked and repeated three times
      if (!wait_seen("[VRSK] textview_run start")) return false;
      if (pass) {
        for (int code : {115, 114, 116, 139, 102, 158})
          if (!until(code, [&] { return seen("[KEYS] key " + std::to_string(code) + " marked"); })) return false;
      } else {
        for (int i = 0; i < 4; ++i)
          if (!pressed(kPower, "[VRSK] KEY: 116")) return false;
      }
      return wait_for(ended);
    case 20:  // headset loop: the headset key first
      if (pass && !until_log(226, "[Audio] headset key 226")) return false;
      if (pass && !wait_seen("[Audio] headset state 1, ready 1")) return false;
      return until(verdict, ended);
    case 0:  // cameras: a frame on the screen first
      if (!wait_for([] { return red(pixel(10, 630)); })) return false;
      return until(verdict, ended);
    case 1:
      if (!wait_for([] { return red(pixel(470, 10)); })) return false;
      return until(verdict, ended);
    case 34: {  // proximity: near, then far again
      if (pass) {
        for (const char* v : {"0", "1"}) {
          std::string seen = std::string("sensor=Prx, value=<   ") + v + "h>";
          size_t before = log_count(seen);
          if (!sensor(8, v, "0", "0") || !wait_log(seen, before)) return false;
        }
      }
      return until(verdict, ended);
    }
    case 32:  // calibration: Home runs it
      if (pass && !until_log(kHome, "run shell script successfully!!")) return false;
      return until(verdict, ended);
    case 31:  // accelerometer: each axis, flat again, then a calibration
      if (pass) {
        struct Turn {
          const char *x, *y, *z, *pos;
        } turns[] = {{"9", "0", "0", "x+"}, {"0", "-9", "0", "y-"}, {"0", "0", "9.8", "z+"}};
        for (const Turn& t : turns) {
          std::string seen = std::string("[ACC] position ") + t.pos;
          size_t before = log_count(seen);
          if (!sensor(1, t.x, t.y, t.z) || !wait_log(seen, before)) return false;
        }
        if (!until_log(kHome, "run shell script successfully!!")) return false;
      }
      return until(verdict, ended);
    case 9:  // clock: its alarm first
      if (pass && !wait_seen("[RTC] alarm fired")) return false;
      return until(verdict, ended);
    default:
      return until(verdict, ended);
  }
}

void AutoTest::walk(const std::vector<Entry>& list, const std::vector<size_t>& before, bool pass) {
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    const Entry& e = list[i];
    if (e.id == 71 || e.id == 42 || e.id == 26 || e.id == 27) continue;  // background items
    std::string next = entry_log(list[i + 1]);
    ASSERT_TRUE(wait_log(entry_log(e), before[i])) << e.name << " did not start";
    from_ = nth_offset(entry_log(e), before[i]);
    ASSERT_TRUE(answer(e, pass, [&] { return log_count(next) > before[i + 1]; })) << e.name << " not answered";
  }
}

// The report file of a mode as text: one character per item.
std::string report(const char* path) {
  std::string r = read_file(path);
  if (r.empty() || static_cast<size_t>(static_cast<unsigned char>(r[0])) != r.size() - 1) return "bad:" + r;
  return r.substr(1);
}

TEST_F(AutoTest, BothModesEndToEndThenPowerOff) {
  // MMI: an open access point among locked ones, a Bluetooth device. The scan report is a
  // FIFO, so the Wi-Fi item waits in its first scan until the test has seen the wait screen.
  const std::string aps = access_point("00:11:22:33:44:55", "locked", true) +
                          access_point("66:77:88:99:aa:bb", "open-ap", false);
  unlink(kScan);
  ASSERT_EQ(mkfifo(kScan, 0644), 0);
  write_file("/data/board/bt/devices.txt", "phone 00:11:22:33:44:55\n");

  std::vector<Entry> mmi(std::begin(kMmiList), std::end(kMmiList));
  ASSERT_TRUE(pressed(kPower, "[VRSK] itemview_run"));  // MMI mode menu
  size_t done = log_count("[MAIN] init_full_test_new_mode: thread exit");
  std::vector<size_t> before = entry_counts(mmi);
  ASSERT_TRUE(pressed(kPower, "[MAIN] main select [full || item]test c=55"));
  walk(mmi, before, true);
  if (HasFatalFailure()) return;

  // Every foreground item has ended; the Wi-Fi item is held in its scan: the wait screen
  // shows the other background items' final words.
  ASSERT_TRUE(wait_for([] {
    std::string log = read_file("/dev/log/main");
    size_t p = log.rfind("[MAIN] background wait: gps:0 wifi:0x");
    if (p == std::string::npos) return false;
    std::string line = log.substr(p, log.find('\n', p) - p);
    const std::string tail = " bt:0x1ff sim:0x103 sd:0xff";
    return line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  })) << "the wait screen never showed the finished SD card, SIM and Bluetooth items:\n" << log_lines_with("background wait")
      << log_lines_with("[SIM]") << log_lines_with("[FT_BT]") << log_lines_with("[SDCARD]");
  EXPECT_EQ(log_count("[MAIN] init_full_test_new_mode: thread exit"), done) << "the Wi-Fi item was not held";
  {
    // Opening for writing succeeds once the item's scan has the FIFO open for reading.
    int fd = -1;
    ASSERT_TRUE(wait_for([&] { return (fd = open(kScan, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        << "the Wi-Fi item never read its scan";
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    write_file("/data/board/wifi/scan.new", aps);
    ASSERT_EQ(rename("/data/board/wifi/scan.new", kScan), 0);  // later calls read a plain file
    ASSERT_EQ(write(fd, aps.data(), aps.size()), static_cast<ssize_t>(aps.size()));
    close(fd);
  }
  ASSERT_TRUE(wait_log("[MAIN] init_full_test_new_mode: thread exit", done));
  // The report screen: the first row (the version item) passed.
  ASSERT_TRUE(wait_for([] { return pixel(470, 33 + 10) == "00FF00"; })) << pixel(470, 33 + 10);
  ASSERT_TRUE(until_log(kBack, "[MAIN] write report file succeed"));
  EXPECT_EQ(report("/fxt/mmi_report.dat"), std::string(24, 'P'));
  std::string iw = read_file("/data/board/iw");
  EXPECT_NE(iw.find("\nconnect\nopen-ap\n"), std::string::npos) << iw;

  // PCBA: the tester fails every foreground item; only locked access points and no Bluetooth
  // device now, so the Wi-Fi pass of the MMI run must not carry over.
  write_file(kScan, access_point("00:11:22:33:44:55", "locked", true));
  unlink("/data/board/bt/devices.txt");
  ASSERT_TRUE(pressed(kBack, "[MAIN] main select [full || item]test c=-1"));  // top menu
  ASSERT_TRUE(pressed(kDown, "[VRSK] KEY:DOWN"));
  ASSERT_TRUE(pressed(kPower, "[MAIN] top select [mmi || pcba]test c=54"));
  std::vector<Entry> pcba;
  for (const Entry& e : kMmiList)
    if (e.id != 32) pcba.push_back(e);
  done = log_count("[MAIN] init_full_test_new_mode: thread exit");
  before = entry_counts(pcba);
  ASSERT_TRUE(pressed(kPower, "[MAIN] main select [full || item]test c=55"));
  walk(pcba, before, false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_log("[MAIN] init_full_test_new_mode: thread exit", done));
  // The report screen: the version item failed; the cursor is on power-off.
  ASSERT_TRUE(wait_for([] { return pixel(470, 33 + 10) == "FF0000"; })) << pixel(470, 33 + 10);
  ASSERT_TRUE(key(kPower));
  EXPECT_EQ(factory_.wait_exit(), 0);

  // Power-off wrote the PCBA report: every foreground item failed, the SD card and SIM items
  // passed by themselves, Bluetooth and Wi-Fi failed.
  std::string expected;
  for (const Entry& e : pcba)
    if (e.id != 74) expected += (e.id == 71 || e.id == 42) ? 'P' : 'F';
  EXPECT_EQ(report("/fxt/pcba_report.dat"), expected);
  EXPECT_EQ(report("/fxt/mmi_report.dat"), std::string(24, 'P'));
  std::string st = read_file("/fxt/fxt_result.txt");
  ASSERT_EQ(st.size(), 40u);
  EXPECT_EQ(st[34], '2') << "station 17 (PCBA)";
  EXPECT_EQ(st[36], '1') << "station 18 (MMI)";
  std::string mlog;
  ASSERT_EQ(run({"sim-ctl", "log"}, &mlog), 0);
  EXPECT_NE(mlog.find("AT^DATOMW=17,2,CIT-FAIL"), std::string::npos) << mlog;
  EXPECT_NE(mlog.find("AT^DATOMW=18,1,MMI-PASS"), std::string::npos) << mlog;
  std::string power = read_file("/data/board/powerctl");
  ASSERT_GE(power.size(), 10u);
  EXPECT_EQ(power.substr(power.size() - 10), "power-off\n");
}

}  // namespace
