// The factory application itself in a board of hw-sim, modem-sim and tavd: a menu walk from
// the top menu through the PCBA single-item test and the version item to power-off, and what
// it leaves behind (report, station file, modem lines, power record, exit status).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "factory_board_support.h"

namespace {

using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using board_test::write_file;
using factory_test::lines_with;
using factory_test::log_count;
using factory_test::press;
using factory_test::wait_log;

constexpr int kDown = 108, kSelect = 116, kMenu = 139, kBack = 158;
const char kMenuRuns[] = "[VRSK] itemview_run";

// A station file of 20 "0\n" lines with the given characters set.
std::string stations(std::vector<std::pair<size_t, char>> set) {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "0\n";
  for (auto& c : set) s[c.first] = c.second;
  return s;
}

class FactoryWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for([] { return access("/dev/input/event0", F_OK) == 0; }))
        << "hw-sim's input devices did not appear";
    ASSERT_TRUE(wait_for([] { return access("/dev/TTYTAV01", F_OK) == 0; })) << "tavd's AT channel did not appear";
    ASSERT_EQ(run({"sim-ctl", "set", "AT^DATOMW=* => \\r\\nOK\\r\\n"}), 0);
    ASSERT_EQ(run({"sim-ctl", "log", "clear"}), 0);
  }
  void start(const char* scale = "0.01") {
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e)
      if (strncmp(*e, "BOARD_TIME_SCALE=", 17) != 0) env_s.push_back(*e);
    env_s.push_back(std::string("BOARD_TIME_SCALE=") + scale);
    std::vector<char*> env;
    for (auto& s : env_s) env.push_back(&s[0]);
    env.push_back(nullptr);
    ASSERT_TRUE(factory_.start("/system/bin/factory", env.data())) << "the top menu did not come up";
  }
  int wait_exit() { return factory_.wait_exit(); }
  factory_test::FactoryProcess factory_;
};

TEST_F(FactoryWalk, PcbaVersionItemThenPowerOff) {
  write_file("/fxt/fxt_result.txt", stations({{10, '1'}, {12, '1'}}));
  write_file("/fxt/sn.txt", "SN20261227\n");
  start();
  press(kDown, "[VRSK] KEY:DOWN");
  press(kSelect, kMenuRuns);  // PCBA mode menu
  EXPECT_EQ(log_count("[MAIN] top select [mmi || pcba]test c=54"), 1u);
  press(kDown, "[VRSK] KEY:DOWN");
  press(kSelect, kMenuRuns);  // single-item test, cursor on the version item
  press(kSelect, "[FTM] item 57 waits for the verdict");
  EXPECT_GE(log_count("[VERSION] SN read from sn.txt : SN20261227"), 1u);
  press(kMenu, kMenuRuns);  // passed: back in the item list
  press(kBack, kMenuRuns);  // mode menu, the report written
  press(kBack, kMenuRuns);  // top menu, PCBA still selected
  EXPECT_EQ(log_count("[MAIN] main select [full || item]test c=-1"), 1u);
  press(kDown, "[VRSK] KEY:DOWN");
  press(kDown, "[VRSK] KEY:DOWN");
  ASSERT_EQ(run({"hw-ctl", "key", std::to_string(kSelect)}), 0);  // 关机
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(log_count("[MAIN] top select [mmi || pcba]test c=73"), 1u) << "power-off chosen in the top menu";

  // The report: the count of registered PCBA items, the version item passed, the rest untested.
  std::string report = read_file("/fxt/pcba_report.dat");
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(report[0])), report.size() - 1);
  EXPECT_EQ(report[1], 'P');
  EXPECT_EQ(report.substr(2), std::string(report.size() - 2, ' '));
  std::string st = read_file("/fxt/fxt_result.txt");
  ASSERT_EQ(st.size(), 40u);
  EXPECT_EQ(st[34], '2');
  EXPECT_EQ(st[36], '2');
  std::string log;
  ASSERT_EQ(run({"sim-ctl", "log"}, &log), 0);
  EXPECT_NE(log.find("AT^DATOMW=17,2,CIT-FAIL"), std::string::npos) << log;
  EXPECT_NE(log.find("AT^DATOMW=18,2,MMI-FAIL"), std::string::npos) << log;
  std::string power = read_file("/data/board/powerctl");
  ASSERT_GE(power.size(), 10u);
  EXPECT_EQ(power.substr(power.size() - 10), "power-off\n");
}

TEST_F(FactoryWalk, VersionItemRefusesMenuWithoutItsStations) {
  struct Case {
    const char* what;
    std::string stations;
    const char* sn;  // nullptr: no sn.txt
  } cases[] = {
      {"4G test failed", stations({{10, '1'}, {12, '2'}}), "SN1\n"},
      {"no serial number", stations({{10, '1'}, {12, '1'}}), nullptr},
  };
  unlink("/fxt/nvram_fxt_data.bin");
  start();
  press(kDown, "[VRSK] KEY:DOWN");
  press(kSelect, kMenuRuns);
  press(kDown, "[VRSK] KEY:DOWN");
  press(kSelect, kMenuRuns);  // single-item test
  for (const Case& c : cases) {
    write_file("/fxt/fxt_result.txt", c.stations);
    if (c.sn != nullptr) write_file("/fxt/sn.txt", c.sn);
    else unlink("/fxt/sn.txt");
    press(kSelect, "[FTM] item 57 waits for the verdict");
    press(kMenu, "[FTM] item 57 waits for the verdict");  // refused: still waiting
    press(kBack, kMenuRuns) ;                              // failed
  }
  press(kBack, kMenuRuns);
  std::string report = read_file("/fxt/pcba_report.dat");
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(report[1], 'F');
}

// Opens the PCBA single-item test and chooses the entry `downs` rows below the first.
void open_pcba_item(int downs, const std::string& then_log) {
  press(kDown, "[VRSK] KEY:DOWN");
  press(kSelect, kMenuRuns);
  press(kDown, "[VRSK] KEY:DOWN");
  press(kSelect, kMenuRuns);
  for (int i = 0; i < downs; ++i) press(kDown, "[VRSK] KEY:DOWN");
  press(kSelect, then_log);
}

TEST_F(FactoryWalk, SpeakerItemPlaysTheSongThroughTheSoundCard) {
  std::string song(3 * 4224 + 10, '\0');
  for (size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  write_file("/data/etc/testsong.pcm", song);
  const std::string sink = "/data/board/sound/card0.dev0.sink";
  unlink(sink.c_str());
  size_t writes = read_file("/data/board/hw-writes").size();
  start();
  EXPECT_EQ(lines_with(read_file("/data/board/hw-writes").substr(writes), "key-pad"),
            std::vector<std::string>{"/sys/class/leds/key-pad/brightness 255"})
      << "the key-pad backlight is switched on at start-up";
  open_pcba_item(5, "[FTM] item 29 waits for the verdict");  // 扬声器
  ASSERT_TRUE(wait_for([&] { return read_file(sink).size() >= 4 * 4224; }))
      << "played: " << read_file(sink).size();
  press(kBack, kMenuRuns);
  std::string played = read_file(sink);
  // The song's whole chunks in order, again and again; its short last piece is never played.
  for (size_t k = 0; k + 1 <= played.size() / 4224; ++k)
    ASSERT_EQ(played.substr(k * 4224, 4224), song.substr((k % 3) * 4224, 4224)) << "chunk " << k;
}

TEST_F(FactoryWalk, SecondMicrophoneLoopWritesTheCodecRegisters) {
  std::string before = read_file("/data/board/hw-writes");
  start();
  open_pcba_item(8, "[FTM] item 22 waits for the verdict");  // 回路(次麦克-扬声器)
  press(kMenu, kMenuRuns);
  const std::string node = "/sys/devices/0.codec/kt5720_reg ";
  std::string writes = read_file("/data/board/hw-writes").substr(before.size());
  EXPECT_EQ(lines_with(writes, "/sys/devices/0.codec/"),
            (std::vector<std::string>{node + "0xac 0x10", node + "0xad 0x10", node + "0xc9 0x32",
                                      node + "0xf9 0xe7", node + "0xc3 0x63", node + "0xc3 0xdf"}));
}

TEST_F(FactoryWalk, ClockItemPassesOnlyOnceTheAlarmCame) {
  // Unscaled, so that the alarm thread's wait and the clock's two seconds to the alarm keep
  // their real proportion.
  write_file("/data/board/hw-sim.conf", "rtc_alarm_hold 1\n");  // an alarm that never comes
  start("1");
  open_pcba_item(17, "[FTM] item 9 waits for the verdict");  // 实时时钟
  std::string rtc;
  ASSERT_TRUE(wait_for([&] {
    rtc.clear();
    return run({"hw-ctl", "rtc"}, &rtc) == 0 && rtc.find("alarm on 2013-01-01 00:00:00") != std::string::npos;
  })) << rtc;
  press(kMenu, "[FTM] item 9 waits for the verdict");  // refused
  press(kBack, kMenuRuns);
  EXPECT_EQ(log_count("[FTM] item 9 result 2"), 1u);
  EXPECT_EQ(log_count("[RTC] alarm fired"), 0u);
  // Afterwards the alarm is off and the clock is back near the host's time.
  ASSERT_EQ(run({"hw-ctl", "rtc"}, &rtc), 0);
  EXPECT_NE(rtc.find("alarm off 2012-01-01 00:00:00"), std::string::npos) << rtc;
  time_t now = time(nullptr);
  tm host{};
  gmtime_r(&now, &host);
  EXPECT_NE(rtc.find("time " + std::to_string(host.tm_year + 1900) + "-"), std::string::npos) << rtc;

  write_file("/data/board/hw-sim.conf", "");
  const std::string sink = "/data/board/sound/card0.dev0.sink";
  size_t played = read_file(sink).size();
  press(kSelect, "[FTM] item 9 waits for the verdict");
  ASSERT_TRUE(wait_log("[RTC] alarm fired", 0)) << "no alarm";
  press(kMenu, kMenuRuns);
  EXPECT_EQ(log_count("[FTM] item 9 result 1"), 1u);
  // The card takes whole 4-byte frames: the tone's last 2 bytes are no frame.
  EXPECT_GE(read_file(sink).size(), played + 209228) << "the alarm tone was not played";
}

TEST_F(FactoryWalk, BatteryItemPassesOnceCharging) {
  const std::string node = "/sys/class/power_supply/battery/";
  write_file(node + "status", "Discharging\n");
  write_file(node + "capacity", "101\n");
  start();
  EXPECT_GE(log_count("get_battery_capacity ERR, retry:0"), 1u) << "an invalid capacity is retried";
  open_pcba_item(18, "[FTM] item 40 waits for the verdict");  // 电池和充电
  press(kMenu, "[FTM] item 40 waits for the verdict");        // not charging: refused
  size_t passed = log_count("[Batt&Charging] charge test passed");
  write_file(node + "status", "Full\n");
  ASSERT_TRUE(wait_log("[Batt&Charging] charge test passed", passed));
  press(kMenu, kMenuRuns);
  EXPECT_EQ(log_count("[FTM] item 40 result 1"), 1u);
  write_file(node + "capacity", "80\n");
}

TEST_F(FactoryWalk, SdCardItemWithAndWithoutACard) {
  unlink("/dev/block/mmcblk1p1");
  start();
  open_pcba_item(19, "[FTM] item 71 waits for the verdict");  // SD卡
  ASSERT_TRUE(wait_log("sdcard removed !", 0));
  press(kMenu, "[FTM] item 71 waits for the verdict");        // no card: refused
  press(kBack, kMenuRuns);
  EXPECT_EQ(log_count("[FTM] item 71 result 2"), 1u);

  mkdir("/dev/block", 0755);
  write_file("/dev/block/mmcblk1p1", "");
  size_t passes = log_count("check pass !");
  size_t finished = log_count("[SDCARD] check finished");
  press(kSelect, "[FTM] item 71 waits for the verdict");
  ASSERT_TRUE(wait_log("[SDCARD] check finished", finished));
  EXPECT_EQ(log_count("check pass !"), passes + 1) << "the write-read check did not pass";
  press(kMenu, kMenuRuns);
  EXPECT_EQ(log_count("[FTM] item 71 result 1"), 1u);
  std::string data = read_file("/data/sdcard_test/test.bin");
  ASSERT_EQ(data.size(), 2u * 131072);
  EXPECT_EQ(data.substr(0, 131072), std::string(131072, '\0'));
  std::string ones;
  for (int i = 0; i < 32768; ++i) ones += std::string("\x01\0\0\0", 4);
  EXPECT_EQ(data.substr(131072), ones);
}

}  // namespace
