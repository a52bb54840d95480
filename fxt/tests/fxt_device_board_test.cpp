// The device-test and identity requests of kt-qsv-fxt on the application channel, in a board
// with the default init.rc; the /sys nodes are the board's plain files, made by the test.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "fxt_board_util.h"

namespace {

using fxt_bt::bytes;
using fxt_bt::hex_of;
using fxt_bt::request;

void make_file(const std::string& path, const std::string& text) {
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
    mkdir(path.substr(0, p).c_str(), 0755);
  }
  board_test::write_file(path, text);
}

std::string error_reply(const char* id, const char* code = "01") {
  return bytes(std::string("0F00BB") + id + "0900EE0101040" + "0" + code + "000000");
}

class FxtDevice : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(fxt_bt::ensure_serving()); }
};

TEST_F(FxtDevice, HardwareNodes) {
  make_file("/sys/class/timed_output/vibrator/enable", "");
  make_file("/sys/class/leds/button-backlight/brightness", "");
  make_file("/sys/class/leds/lcd-backlight/brightness", "120");
  unlink("/sys/class/power_supply/battery/temp");
  struct Case {
    const char* req;
    const char* answer;
    const char* file;
    const char* content;
  };
  const Case cases[] = {
      {"0600BB1D0000", "0F00BB1E0900EE0101040000000000", nullptr, nullptr},
      {"0F00BB230900EE0F010400" "01000000", "0F00BB240900EE0101040000000000",
       "/sys/class/timed_output/vibrator/enable", "3000"},
      {"0F00BB230900EE0F010400" "00000000", "0F00BB240900EE0101040000000000",
       "/sys/class/timed_output/vibrator/enable", "0"},
      {"0F00BB250900EE0F010400" "00000000", "0F00BB260900EE0101040000000000",
       "/sys/class/leds/button-backlight/brightness", "0"},
      // Temperature without its node: the error reply with result 10.
      {"0600BB370000", "0F00BB380900EE010104000A000000", nullptr, nullptr},
      // Brightness 50, then 300 restores the value read at the first call.
      {"0F00BB390900EE1A010400" "32000000", "0F00BB3A0900EE0101040000000000",
       "/sys/class/leds/lcd-backlight/brightness", "50"},
      {"0F00BB390900EE1A010400" "2C010000", "0F00BB3A0900EE0101040000000000",
       "/sys/class/leds/lcd-backlight/brightness", "120"},
      // GPS test: answered with the GPS control's id.
      {"0600BBB00000", "0F00BBAF0900EE0101040000000000", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes(c.answer), request(c.req)) << c.req;
    if (c.file != nullptr) {
      EXPECT_EQ(c.content, board_test::read_file(c.file)) << c.req;
    }
  }
  make_file("/sys/class/power_supply/battery/temp", "315\n");
  EXPECT_EQ(bytes("1800BB381200EE160104003B010000EE0101040000000000"), request("0600BB370000"));
  // An unwritable brightness node (hw-sim's node refuses writes): the error reply, not silence.
  board_test::write_file("/data/board/hw-sim.conf", "refuse_writes lcd-backlight\n");
  EXPECT_EQ(error_reply("3A"), request("0F00BB390900EE1A01040032000000"));
  board_test::write_file("/data/board/hw-sim.conf", "");
}

TEST_F(FxtDevice, StorageCardSize) {
  mkdir("/storage", 0755);
  mkdir("/storage/sdcard0", 0755);
  ASSERT_EQ(0, mount("tmpfs", "/storage/sdcard0", "tmpfs", 0, "size=1024k"));
  make_file("/data/etc/storage.config", "1\n");
  EXPECT_EQ(bytes("1800BB8A1200EE3701040000040000EE0101040000000000"), request("0600BB890000"));
  umount2("/storage/sdcard0", MNT_DETACH);
  // Not mounted: size 0.
  EXPECT_EQ(bytes("1800BB8A1200EE3701040000000000EE0101040000000000"), request("0600BB890000"));
  unlink("/data/etc/storage.config");
}

TEST_F(FxtDevice, BluetoothAddress) {
  mkdir("/fxt/BT", 0777);
  const std::string addr = "00:11:22:33:44:55";
  char head[64];
  snprintf(head, sizeof(head), "%02X00BBAC%02X00EE6E01040002000000EE6F02%02X00",
           static_cast<unsigned>(6 + 9 + 5 + addr.size()), static_cast<unsigned>(9 + 5 + addr.size()),
           static_cast<unsigned>(addr.size()));
  EXPECT_EQ(bytes("0F00BBAD0900EE0101040000000000"), request(head + hex_of(addr)));
  EXPECT_EQ(addr + "\n", board_test::read_file("/fxt/BT/BT_Address.txt"));
  // An empty address is refused and the stored one kept.
  EXPECT_EQ(error_reply("AD"), request("1400BBAC0E00EE6E01040002000000EE6F020000"));
  EXPECT_EQ(addr + "\n", board_test::read_file("/fxt/BT/BT_Address.txt"));
  snprintf(head, sizeof(head), "%02X00BBAD%02X00EE6F02%02X00",
           static_cast<unsigned>(6 + 5 + addr.size() + 9), static_cast<unsigned>(5 + addr.size() + 9),
           static_cast<unsigned>(addr.size()));
  EXPECT_EQ(bytes(head + hex_of(addr) + "EE0101040000000000"),
            request("0F00BBAC0900EE6E01040001000000"));
}

TEST_F(FxtDevice, WifiRadioTest) {
  unlink("/data/local/wifi/wifi_dbg_file.txt");
  // Transmit before the start: refused.
  EXPECT_EQ(error_reply("BC"), request("0C00BBBB0600EE9A03010003"));
  EXPECT_EQ(error_reply("BC"), request("0C00BBBB0600EE9A03010007"));
  EXPECT_NE(std::string::npos, board_test::read_file("/data/local/wifi/wifi_dbg_file.txt")
                                   .find("the subcmd is invalid"));
  EXPECT_EQ(bytes("1500BBBC0F00EE9A03010001EE0101040000000000"), request("0C00BBBB0600EE9A03010001"));
  // Receive start on channel 6 at rate 2, then its stop with the received count.
  EXPECT_EQ(bytes("1500BBBC0F00EE9A03010005EE0101040000000000"),
            request("1900BBBB1300EE9A03010005EE9B03010006EE9C0302000200"));
  EXPECT_EQ(bytes("1E00BBBC1800EE9A03010006EE9E01040000000000EE0101040000000000"),
            request("0C00BBBB0600EE9A03010006"));
  EXPECT_EQ(bytes("1500BBBC0F00EE9A03010002EE0101040000000000"), request("0C00BBBB0600EE9A03010002"));
}

TEST_F(FxtDevice, ResultsAndBluetoothStart) {
  // Write station 2 result 1 (line 0), read it back as station 0.
  EXPECT_EQ(bytes("0F00BBE70900EE0101040000000000"),
            request("1800BBE61200EE2701040002000000EE2401040001000000"));
  EXPECT_EQ(bytes("2100BBE51B00EE2701040000000000EE2401040001000000EE0101040000000000"),
            request("0F00BBE40900EE2701040000000000"));
  // The Bluetooth start answers at once; its child leaves no zombie.
  EXPECT_EQ(bytes("0F00BBAB0900EE0101040000000000"), request("0600BBAA0000"));
  const pid_t svc = fxt_bt::service_pid();
  auto zombies = [svc] {
    int n = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      const std::string stat = board_test::read_file(std::string("/proc/") + e->d_name + "/stat");
      const size_t p = stat.rfind(')');
      if (p == std::string::npos || p + 4 >= stat.size()) continue;
      int ppid = 0;
      char state = 0;
      if (sscanf(stat.c_str() + p + 2, "%c %d", &state, &ppid) == 2 && ppid == svc && state == 'Z') n++;
    }
    if (d != nullptr) closedir(d);
    return n;
  };
  EXPECT_TRUE(board_test::wait_for([&] { return zombies() == 0; }));
}

TEST_F(FxtDevice, SpeakerTestStartsAndStopsThePlayer) {
  // A sound file name with a blank and a quote reaches the player as one argument.
  const std::string tone = "/data/local/tmp/tone 'a'.wav";
  mkdir("/data/local", 0777);
  mkdir("/data/local/tmp", 0777);
  board_test::write_file(tone, "RIFF");
  fxt_bt::BoundCfg cfg("kt.audio.file = " + tone);
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(fxt_bt::restart_service());
  unlink("/data/board/fxt-audio.journal");
  EXPECT_EQ(bytes("0F00BB220900EE0101040000000000"), request("0F00BB210900EE0F01040001000000"));
  EXPECT_EQ("44100 16 1024 " + tone + "\n", board_test::read_file("/data/board/fxt-audio.journal"));
  EXPECT_TRUE(board_test::wait_for([] { return !board_test::pids_of({"/system/bin/fxt-audio"}).empty(); }));
  EXPECT_EQ(bytes("0F00BB220900EE0101040000000000"), request("0F00BB210900EE0F01040000000000"));
  EXPECT_TRUE(board_test::wait_for([] { return board_test::pids_of({"/system/bin/fxt-audio"}).empty(); }));
  EXPECT_NE(0, access("/tmp/fxt-audio.pid", F_OK));
  // A missing sound file fails the start.
  unlink(tone.c_str());
  EXPECT_EQ(error_reply("22"), request("0F00BB210900EE0F01040001000000"));
}

TEST_F(FxtDevice, AudioLoopThatParksIsAnsweredAtOnce) {
  // Type 10's "on" never returns inside the module: the answer still comes, and the channel
  // then takes its "off".
  const int before = fxt_bt::log_count({"-hpmic_to_spk_loop_test-"});
  EXPECT_EQ(bytes("0F00BB200900EE0101040000000000"),
            request("1800BB1F1200EE0F01040001000000EE1E0104000A000000"));
  EXPECT_EQ(bytes("0F00BB200900EE0101040000000000"),
            request("1800BB1F1200EE0F01040000000000EE1E0104000A000000"));
  EXPECT_TRUE(board_test::wait_for(
      [&] { return fxt_bt::log_count({"-hpmic_to_spk_loop_test-"}) >= before + 2; }));
  // A mixer loop (type 4) is switched off through the same call.
  EXPECT_EQ(bytes("0F00BB200900EE0101040000000000"),
            request("1800BB1F1200EE0F01040000000000EE1E01040004000000"));
}

}  // namespace
