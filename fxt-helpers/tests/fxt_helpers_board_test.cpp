// The production-test helpers in a board of the default init.rc: hzr against the gpstest
// stand-in, fxt-local's two roles through init, fxt-audio-loop against hw-sim's codec node,
// and hw-sim's battery node.
#include "support/board_test.h"

#include <cutils/properties.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using board_test::prop;
using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using board_test::write_file;
using board_test::wait_prop;

namespace {

const char kCodecJournal[] = "/data/board/codec";
const char kStopFile[] = "/tmp/fxt-audio-loop.stop";
const char kPidFile[] = "/tmp/fxt-audio-loop.pid";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// hzr in a folder of its own (it makes its fifo in the current folder).
int hzr(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "mkdir -p /data/local/tmp && cd /data/local/tmp && exec /system/bin/hzr \"$@\"", "hzr"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, out);
}

class FxtHelpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // hw-sim's nodes are bound over /proc/driver once it runs.
    ASSERT_TRUE(wait_for([] { return access("/proc/driver/codec", F_OK) == 0; }))
        << "hw-sim's driver nodes did not appear";
  }
};

TEST_F(FxtHelpers, HzrCommands) {
  mkdir("/data/board", 0755);
  write_file("/data/board/gpstest.conf", "search 12 34\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expect;  // each occurs in the output
    std::vector<std::string> absent;  // none occurs
  };
  const std::string long_arg(150, '7');
  const std::vector<Case> cases = {
      {{"gps", "search", "5"}, {"input gpssearch5!", "param:5!", "gps result 12:34"}, {}},
      {{"wifi", "txchannel", "6"}, {"param:6!", "phy channel 6:0"}, {"Invalid"}},
      {{"wifi", "txchannel", "15"}, {"Invalid parameter: 15"}, {"phy channel"}},
      {{"wifi", "txpwr", "-100"}, {"wifi txpwr -100:0"}, {"Invalid"}},
      {{"wifi", "txrate", "151"}, {"Invalid parameter: 151"}, {}},
      {{"wifi", "rxctrl", "on"}, {"rx ctrl on"}, {}},
      {{"wifi", "test", "on"}, {"handle_wifi_ctrl:on!"}, {}},
      {{"bt", "check", "off"}, {"Invalid parameter: off"}, {}},
      {{}, {"process====recv:usage!", "\t--version\tshow version (V1.0)\n", "Commands:",
            "\tgps\tsearch\t\t<svid>\n", "\twifi\ttxchannel\t\t<channel|1-14>\n"}, {"param:"}},
      {{"--version"}, {"show version (V1.0)", "Usage:\thzr [options] command\n"}, {}},
      // Over-long arguments are cut at their bounds: 100 joined bytes, 19 for the argument.
      {{"wifi", "txchannel", long_arg}, {"input wifitxchannel" + std::string(100 - 13, '7') + "!",
                                          "param:" + std::string(19, '7') + "!"}, {}},
  };
  for (const Case& c : cases) {
    std::string out, joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(hzr(c.args, &out), 0) << joined;
    for (const auto& e : c.expect) EXPECT_NE(out.find(e), std::string::npos) << joined << ": " << e << "\n" << out;
    for (const auto& e : c.absent) EXPECT_EQ(out.find(e), std::string::npos) << joined << ": " << e << "\n" << out;
  }
  EXPECT_NE(read_file("/data/board/gpstest").find("search 5 5\n"), std::string::npos);
}

TEST_F(FxtHelpers, FxtLocalWithoutCommandAndShellCommands) {
  // A worker with no command left for it ends with -1 (the property is still unset here).
  ASSERT_EQ(prop("debug.fxt.local.cmd"), "");
  EXPECT_EQ(run({"/system/bin/fxt-local"}), 255);

  // 31 and 32 are answered in the shell and set no property.
  std::string out;
  EXPECT_EQ(run({"/system/bin/fxt-local", "31"}, &out), 0);
  EXPECT_EQ(out, "<unknow>\n");
  ASSERT_EQ(property_set("ro.serialno", "SN0042"), 0);
  ASSERT_EQ(property_set("ro.build.display.qzid", "QZ-7"), 0);
  EXPECT_EQ(run({"/system/bin/fxt-local", "31"}, &out), 0);
  EXPECT_EQ(out, "SN0042\n");
  EXPECT_EQ(run({"/system/bin/fxt-local", "32"}, &out), 0);
  EXPECT_EQ(out, "QZ-7\n");
  EXPECT_EQ(prop("debug.fxt.local.cmd"), "");
  EXPECT_EQ(prop("debug.start.fxt.local"), "");
}

TEST_F(FxtHelpers, FxtLocalVibratorThroughInit) {
  mkdir("/sys/class", 0755);
  mkdir("/sys/class/timed_output", 0755);
  mkdir("/sys/class/timed_output/vibrator", 0755);
  const char kVibrator[] = "/sys/class/timed_output/vibrator/enable";
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{{"21", "30000"}, {"20", "0"}}) {
    write_file(kVibrator, "");
    // The number is stored as parsed: leading zeros go.
    ASSERT_EQ(run({"/system/bin/fxt-local", "0" + c.first}), 0);
    EXPECT_EQ(prop("debug.fxt.local.cmd"), c.first);
    EXPECT_EQ(prop("debug.start.fxt.local"), "1");
    EXPECT_TRUE(wait_for([&] { return read_file(kVibrator) == c.second; })) << c.first;
    EXPECT_TRUE(wait_prop("init.svc.fxt-local", "stopped"));
  }
}

const char kCardJournal[] = "/data/board/sound/card0.journal";
const char kSpeakerSink[] = "/data/board/sound/card0.dev0.sink";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The offs of types 4, 9, 6 and 5 in a fresh worker: its saved volumes are 0.
const std::vector<std::string> kStopAll = {
    "Rec Mixer Side Tone Switch=0", "MIC1 Volume=0", "MIC1 Boost=0",
    "Hpr Mixer Side Tone Switch=0", "Hpl Mixer Side Tone Switch=0", "MIC1 Volume=0",
    "Hpr Mixer Side Tone Switch=0", "Hpl Mixer Side Tone Switch=0", "MIC2 Volume=0", "MIC2 Boost=0",
    "Hpr Mixer Side Tone Switch=0", "Hpl Mixer Side Tone Switch=0", "MIC1 Volume=0", "MIC1 Boost=0",
};

TEST_F(FxtHelpers, FxtLocalAudioLoops) {
  mkdir("/data/board/sound", 0755);
  // 12: stop all loops, then type 9 on; the worker ends.
  write_file(kCardJournal, "");
  ASSERT_EQ(run({"/system/bin/fxt-local", "12"}), 0);
  EXPECT_EQ(prop("debug.fxt.local.cmd"), "12");
  EXPECT_EQ(prop("debug.start.fxt.local"), "1");
  std::vector<std::string> expected = kStopAll;
  for (const char* l : {"sideTn mux=MIC1PGA", "mic1Pga mux=HPMIC", "Hpr Mixer Side Tone Switch=1",
                        "Hpl Mixer Side Tone Switch=1", "sideTn Volume=30", "MIC1 Volume=35",
                        "Headphone Volume=23 0", "Headphone Volume=23 23"})
    expected.push_back(l);
  EXPECT_TRUE(wait_for([&] { return lines_of(read_file(kCardJournal)).size() >= expected.size(); }));
  EXPECT_TRUE(wait_prop("init.svc.fxt-local", "stopped"));
  EXPECT_EQ(lines_of(read_file(kCardJournal)), expected);

  // 13: the worker keeps the PCM loop of type 10 running; the speaker sink grows.
  write_file(kSpeakerSink, "");
  ASSERT_EQ(run({"/system/bin/fxt-local", "13"}), 0);
  EXPECT_TRUE(wait_for([] { return read_file(kSpeakerSink).size() >= 10 * 4224; }));
  size_t grown = read_file(kSpeakerSink).size();
  EXPECT_TRUE(wait_for([&] { return read_file(kSpeakerSink).size() > grown; }));
  EXPECT_EQ(prop("init.svc.fxt-local"), "running");
  std::vector<pid_t> worker = board_test::pids_of({"/system/bin/fxt-local"});
  ASSERT_EQ(worker.size(), 1u);

  // 10: init stops the old worker first, the new one stops all loops and ends.
  write_file(kCardJournal, "");
  ASSERT_EQ(run({"/system/bin/fxt-local", "10"}), 0);
  EXPECT_TRUE(wait_for([&] { return lines_of(read_file(kCardJournal)).size() >= kStopAll.size(); }));
  EXPECT_TRUE(wait_prop("init.svc.fxt-local", "stopped"));
  EXPECT_EQ(lines_of(read_file(kCardJournal)), kStopAll);
  EXPECT_NE(kill(worker[0], 0), 0);
  EXPECT_TRUE(board_test::pids_of({"/system/bin/fxt-local"}).empty());
  // Nothing plays any more.
  size_t stopped = read_file(kSpeakerSink).size();
  EXPECT_EQ(run({"/system/bin/fxt-local", "31"}), 0);
  EXPECT_EQ(read_file(kSpeakerSink).size(), stopped);
}

TEST_F(FxtHelpers, AudioLoopHelper) {
  unlink(kPidFile);
  // A mode other than 0 or 1: nothing happens.
  std::string before = read_file(kCodecJournal);
  EXPECT_EQ(run({"/system/bin/fxt-audio-loop", "2"}), 0);
  EXPECT_EQ(access(kPidFile, F_OK), -1);
  EXPECT_EQ(read_file(kCodecJournal), before);

  struct Case {
    std::vector<std::string> args;
    std::string mode_line;  // "" without a mode
  };
  for (const Case& c : std::vector<Case>{{{"0"}, "h 0 0\n"}, {{}, ""}}) {
    unlink(kPidFile);
    write_file(kCodecJournal, "");
    std::vector<std::string> argv = {"/system/bin/fxt-audio-loop"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(run(argv), 0);
    pid_t child = 0;
    ASSERT_TRUE(wait_for([&] {
      child = atoi(read_file(kPidFile).c_str());
      return child > 0;
    }));
    EXPECT_EQ(kill(child, 0), 0);
    EXPECT_NE(read_file("/proc/" + std::to_string(child) + "/cmdline").find("fxt-audio-loop"), std::string::npos);
    if (!c.mode_line.empty()) {
      // Sent at the start and again each second.
      EXPECT_TRUE(wait_for([&] { return count_of(read_file(kCodecJournal), c.mode_line) >= 3; }));
    }
    write_file(kStopFile, "");
    EXPECT_TRUE(wait_for([&] { return kill(child, 0) != 0; }));
    std::string journal = read_file(kCodecJournal);
    EXPECT_EQ(journal.substr(journal.size() >= 6 ? journal.size() - 6 : 0), "x 0 0\n") << journal;
    if (c.mode_line.empty()) {
      EXPECT_EQ(journal, "x 0 0\n");
    }
    EXPECT_EQ(access(kStopFile, F_OK), -1);
  }
}

TEST_F(FxtHelpers, BatteryNodeAnswersAndJournals) {
  write_file("/data/board/hw-sim.conf", "vbatt_adc 3456\n");
  write_file("/proc/driver/vexal_battery", "fxt_get_vbatt\n");
  EXPECT_EQ(read_file("/proc/driver/vexal_battery"), "3456\n");
  write_file("/proc/driver/vexal_battery", "fxt_set_vbatt[3,4100]\n");
  EXPECT_EQ(read_file("/data/board/vexal_battery"), "fxt_set_vbatt[3,4100]\n");
}

}  // namespace
