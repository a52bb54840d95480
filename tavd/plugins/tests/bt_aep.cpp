// The built-in plug-ins inside a board: the real tavd against modem-sim. Unsolicited results
// injected through modem-sim become broadcast intents, recorded by the board's "am" in
// "/data/board/intents"; modem text reaches the tool as single arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bt_road_util.h"

namespace {

using road_bt::Clock;
using road_bt::sim_ctl;

// Waits until a line of the intent record contains text. -> that line, or "".
std::string intent_line(const std::string& text, int deadline_ms = 30000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  do {
    std::ifstream in("/data/board/intents");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return std::string();
}

class AepBoardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The plug-ins are loaded once the transfer COMs are open: the flash-access plug-in's
    // configuration switches the modem's indications on.
    ASSERT_TRUE(sim_ctl("wait AT^DFSI=1 30000"));
    ASSERT_TRUE(sim_ctl("wait AT^DFST=0,1 30000"));
    // Unsolicited text reaches the plug-ins once the modem side is fully up: offer a count-0
    // indication (which asks for nothing) until the plug-in reports it.
    road_bt::LogWatch log;
    bool seen = false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!seen && Clock::now() < deadline) {
      ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DMNSU: 0\\r\\n"));
      seen = log.wait_for("aep_cloud_parse_dmnsu()", 500);
    }
    ASSERT_TRUE(seen);
  }
};

TEST_F(AepBoardTest, CallEndIsBroadcast) {
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DSCI: 1,1,3,0,0,\\\"10010\\\",129,0,17\\r\\n"));
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DSCI: 1,1,6,0,0,\\\"10086\\\",129,0,16\\r\\n"));
  const std::string line = intent_line("CS_CALL_DISCONNECT_NOTIFY_STATUS");
  EXPECT_EQ(line,
            "broadcast -a android.intent.action.CS_CALL_DISCONNECT_NOTIFY_STATUS "
            "--ei phone_id 0 --ei mo_mt 1 --ei cause 16");
  // The state-3 line before it sent nothing.
  EXPECT_EQ(intent_line("cause 17", 0), "");
}

TEST_F(AepBoardTest, RegistrationReadIsBroadcastWithModemTextUnchanged) {
  ASSERT_TRUE(sim_ctl(
      "set AT^DMNSR => \\r\\n^DMNSR: 1,5,\\\"FFFF\\\",\\\"1\\\",2,1\\r\\n"
      "\\r\\n^DMNSR: 0,1,\\\"1 ;$(rb)\\\",\\\"AB'C|D `x` &\\\",7,42\\r\\n\\r\\nOK\\r\\n"));
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DMNSU: 1\\r\\n"));
  ASSERT_TRUE(sim_ctl("wait AT^DMNSR 30000"));
  const std::string line = intent_line("NETWORK_REG_NOTIFY_STATUS");
  EXPECT_EQ(line,
            "broadcast -a android.intent.action.NETWORK_REG_NOTIFY_STATUS --ei phone_id 0 "
            "--ei status 1 --ei time 42 --ei access 7 --es lac 1 ;$(rb) --es ci AB'C|D `x` &");
}

// n bytes of a file at offset ("" when it cannot be read).
std::string file_bytes(const char* path, long offset, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string got(n, '\0');
  in.seekg(offset);
  in.read(&got[0], static_cast<std::streamsize>(n));
  return in ? got : std::string();
}

long file_size(const char* path) {
  struct stat st{};
  return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST_F(AepBoardTest, ModemRangesStayInsideTheirFiles) {
  const char* fxt = "/fxt/nvram_fxt_data.bin";
  const char* da = "/data/kestrova/nvram/nvram_sysconfig_da.bin";
  const char* ma = "/data/kestrova/nvram/nvram_sysconfig_ma.bin";
  const long sizes[] = {file_size(fxt), file_size(da), file_size(ma)};
  ASSERT_EQ(sizes[0], 524288);
  ASSERT_EQ(sizes[1], 655360);
  const std::string ma_tail = file_bytes(ma, 655356, 4);
  ASSERT_EQ(ma_tail.size(), 4u);
  ASSERT_TRUE(sim_ctl("nv-write 524284 A1B2C3D4"));   // last 4 bytes of the FXT window
  ASSERT_TRUE(sim_ctl("nv-write 1179680 11223344"));  // MA offset 32
  ASSERT_TRUE(sim_ctl("nv-write 1179644 55667788"));  // last 4 bytes of the DA window
  // Records separated by a single CR LF; the first three reach past their file (the second
  // wraps the cache address) and are skipped.
  ASSERT_TRUE(sim_ctl(
      "set AT^DFSR => \\r\\n^DFSR: 0,600000,4\\r\\n^DFSR: 2,4293787648,4"
      "\\r\\n^DFSR: 2,655357,4\\r\\n^DFSR: 0,524284,4\\r\\n^DFSR: 2,32,4"
      "\\r\\n^DFSR: 1,655356,4\\r\\n\\r\\nOK\\r\\n"));
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DFSUI: 2\\r\\n"));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (file_bytes(da, 655356, 4) != "\x55\x66\x77\x88" && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(file_bytes(da, 655356, 4), "\x55\x66\x77\x88");
  EXPECT_EQ(file_bytes(ma, 32, 4), "\x11\x22\x33\x44");
  EXPECT_EQ(file_bytes(fxt, 524284, 4), "\xA1\xB2\xC3\xD4");
  EXPECT_EQ(file_bytes(ma, 655356, 4), ma_tail);
  EXPECT_EQ(file_size(fxt), sizes[0]);
  EXPECT_EQ(file_size(da), sizes[1]);
  EXPECT_EQ(file_size(ma), sizes[2]);
}

TEST_F(AepBoardTest, ChangedRangeReachesTheMaFile) {
  // A changed MA range: the cache bytes are copied to the MA file at the range's offset.
  ASSERT_TRUE(sim_ctl("nv-write 1179664 5A5AC3C3"));  // 0x120000 + 16
  ASSERT_TRUE(sim_ctl("set AT^DFSR => \\r\\n^DFSR: 2,16,4\\r\\n\\r\\nOK\\r\\n"));
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DFSUI: 1\\r\\n"));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string got;
  while (Clock::now() < deadline) {
    std::ifstream in("/data/kestrova/nvram/nvram_sysconfig_ma.bin", std::ios::binary);
    got.assign(4, '\0');
    in.seekg(16);
    in.read(&got[0], 4);
    if (in && got == "\x5A\x5A\xC3\xC3") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, "\x5A\x5A\xC3\xC3");
}

}  // namespace
