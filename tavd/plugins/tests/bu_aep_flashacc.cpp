// AEP_FLASHACC with the telephony proxy and the NV cache stood in, run inside a board so the
// plug-in writes the real data file paths: configuration, range copies, the end-of-test copy
// and the MA write-back on a radio power change.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <tavd_nv/tp_nvram.h>

#include "plugin_fakes.h"
#include "tavd_plugins/aep_flashacc.h"

namespace {

// 640 KiB, used for both the DA and the MA file; the same length that tp_nvram_da_len of the fakes
// returns.
constexpr uint32_t kDaLen = 655360;
constexpr uint32_t kUserLen = 65536;

// An open, seek or short-read failure gives an empty vector, so a comparison with non-empty
// expected bytes fails instead of matching leftovers.
std::vector<uint8_t> read_file(const char* path, uint32_t offset, uint32_t length) {
  std::vector<uint8_t> bytes(length, 0xEE);
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return {};
  if (fseek(f, offset, SEEK_SET) != 0 || fread(bytes.data(), 1, length, f) != length) bytes = {};
  fclose(f);
  return bytes;
}

// Reads the fake cache without a lock or bounds check: address + length must stay within its
// 0x1D0000 bytes.
std::vector<uint8_t> cache_bytes(uint32_t address, uint32_t length) {
  const uint8_t* c = plugin_fakes::cache() + address;
  return std::vector<uint8_t>(c, c + length);
}

// "wb" cuts an existing file to nothing first, so each test starts from zeros at the exact length.
// A failed ASSERT leaves only this function; the caller carries on.
void make_file(const char* path, uint32_t length) {
  FILE* f = fopen(path, "wb");
  ASSERT_NE(f, nullptr) << path;
  std::vector<uint8_t> zeros(length, 0);
  ASSERT_EQ(fwrite(zeros.data(), 1, length, f), length);
  fclose(f);
}

// Waits (generous deadline) until the file holds want at offset.
bool wait_file(const char* path, uint32_t offset, const std::vector<uint8_t>& want) {
  // Range copies may finish after the indication call has returned, so their result is polled for
  // every 10 ms instead of being read once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(path, offset, static_cast<uint32_t>(want.size())) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits (generous deadline) until the board's log holds text.
bool wait_log(const std::string& text) {
  // Each pass reopens the log and searches all of it, so text logged before the call matches too.
  // Wait for text that only the expected step writes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/dev/log/main", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The plug-in takes a writable buffer and a pointer to its length, hence the local copy. That copy
// dies on return, so work that outlives the call cannot rely on it.
int32_t unsol(uint32_t phone, const std::string& text) {
  std::string copy = text;
  uint16_t length = static_cast<uint16_t>(copy.size());
  return tp_aep_flashacc_unsol_command(phone, reinterpret_cast<uint8_t*>(&copy[0]), &length, 0);
}

// Only phone_id is set; the rest of the record stays zero.
int32_t config(uint32_t phone) {
  tel_msg_state_ind_st record = {};
  record.phone_id = phone;
  return tp_aep_flashacc_config_hls(&record);
}

class FlashaccTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing comes first so that scripted answers, sent commands and a refusal from an earlier
    // test cannot leak in. It leaves the cache bytes alone, which is why they are refilled below.
    plugin_fakes::clear();
    mkdir("/fxt", 0755);
    mkdir("/data/kestrova", 0755);
    mkdir("/data/kestrova/nvram", 0755);
    // The files must exist before aep_flashacc_init, which fails when one is missing.
    make_file(NVRAM_FXT_FILE, NVRAM_FXT_SIZE);
    make_file(NVRAM_DA_FILE, kDaLen);
    make_file(NVRAM_MA_FILE, kDaLen);
    make_file(NVRAM_USER_DATA_FILE, kUserLen);
    // The pattern repeats every 256 bytes and neighbours differ: bytes 0, 1 and 2 hold 1, 8 and
    // 15. The bound equals the fake cache's size and must not exceed it.
    for (uint32_t i = 0; i < 0x1D0000; ++i) plugin_fakes::cache()[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t i = 0; i < kUserLen; ++i) plugin_fakes::user_cache()[i] = static_cast<uint8_t>(i + 3);
    ASSERT_EQ(aep_flashacc_init(0), 0);
  }
  // Releasing twice also returns 0, so tests that release by themselves still pass here.
  void TearDown() override { EXPECT_EQ(tp_aep_flashacc_release(0), 0); }
};

TEST_F(FlashaccTest, ConfigurationSwitchesIndicationsAndFailureStopsThem) {
  // This prefix answers both AT^DFSI and AT^DFST until a longer one is scripted.
  plugin_fakes::set_answer("AT^DFS", "\r\nOK\r\n", 0);
  EXPECT_EQ(config(0), 0);
  // The longer prefix now wins for AT^DFSI. Its failure ends the configuration at once: no AT^DFST
  // follows the third command in the list below.
  plugin_fakes::set_answer("AT^DFSI", "\r\nERROR\r\n", -1);
  EXPECT_EQ(config(0), -1);
  // Indications are ignored until release; the next configuration asks for them off.
  EXPECT_EQ(unsol(0, "\r\n^DFSUI: 3\r\n"), 0);
  // A positive result, here 4, counts as success just as 0 does.
  plugin_fakes::set_answer("AT^DFSI", "\r\nOK\r\n", 4);
  EXPECT_EQ(config(1), 0);
  plugin_fakes::set_answer("AT^DFST", "\r\nERROR\r\n", -1);
  EXPECT_EQ(config(0), -1);
  // A null record and phone 2 are rejected before any command goes out, so neither adds to the
  // list.
  EXPECT_EQ(tp_aep_flashacc_config_hls(nullptr), -1);
  EXPECT_EQ(config(2), -1);
  // Release and init drop the switched-off state: the next configuration sends AT^DFSI=1 again. It
  // still returns -1 because AT^DFST keeps its scripted error.
  EXPECT_EQ(tp_aep_flashacc_release(0), 0);
  EXPECT_EQ(aep_flashacc_init(0), 0);
  EXPECT_EQ(config(0), -1);
  std::vector<std::string> sent;
  for (const auto& s : plugin_fakes::sent()) sent.push_back(std::to_string(s.phone_id) + s.command);
  // Each entry is the phone digit followed by the command, so the list checks order and phone
  // together.
  EXPECT_EQ(sent, (std::vector<std::string>{"0AT^DFSI=1\r", "0AT^DFST=0,1\r", "0AT^DFSI=1\r",
                                            "1AT^DFSI=0\r", "1AT^DFST=0,1\r", "0AT^DFSI=0\r",
                                            "0AT^DFST=0,1\r", "0AT^DFSI=1\r", "0AT^DFST=0,1\r"}));
}

TEST_F(FlashaccTest, ChangedRangesAreCopiedFromTheCache) {
  plugin_fakes::set_answer("AT^DFSR",
                           "\r\n^DFSR: 2,16,4\r\n"
                           "\r\n^DFSR: 0,0,8\r\n"
                           "\r\n^DFSR: 4,0,8\r\n"     // no such file
                           "\r\n^DFSR: 1,0,0\r\n"     // empty
                           "\r\n^DFSR: 1,0,1001\r\n"  // too long
                           "\r\n^DFSR: 1,2\r\n"       // two parameters
                           "\r\n^DFSR: 1,x,2\r\n"     // not a number
                           "\r\n^DFSR: 3,5,3\r\n"
                           "\r\nOK\r\n",
                           5);
  // A count of 0 is refused and asks the modem for nothing; the single AT^DFSR checked at the end
  // belongs to the third call.
  EXPECT_EQ(unsol(0, "\r\n^DFSUI: 0\r\n"), -1);
  EXPECT_EQ(unsol(0, "^DFSUI: 3"), -1);  // no line feed
  EXPECT_EQ(unsol(1, "\r\n^DFSUI: 3\r\n"), 0);
  // The bytes at 5 to 7 are 8, 9 and 10. This record is the last valid one in the reply, so once
  // it is in the file the earlier ones have been handled and can be read directly.
  const std::vector<uint8_t> user(plugin_fakes::user_cache() + 5, plugin_fakes::user_cache() + 8);
  ASSERT_TRUE(wait_file(NVRAM_USER_DATA_FILE, 5, user));
  EXPECT_EQ(read_file(NVRAM_MA_FILE, 16, 4), cache_bytes(NVRAM_MA_BASE + 16, 4));
  // The four bytes on either side of 16 to 19 must still be zero, which catches a shifted or
  // overlong write.
  EXPECT_EQ(read_file(NVRAM_MA_FILE, 12, 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(read_file(NVRAM_MA_FILE, 20, 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(read_file(NVRAM_FXT_FILE, 0, 9),
            [] { auto v = cache_bytes(0, 8); v.push_back(0); return v; }());
  // All file-1 records in the reply are malformed, empty or too long, so the DA file keeps its
  // zeros.
  EXPECT_EQ(read_file(NVRAM_DA_FILE, 0, 1024), std::vector<uint8_t>(1024, 0));
  const auto sent = plugin_fakes::sent();
  ASSERT_EQ(sent.size(), 1u);
  // The indication came in on phone 1, yet the ranges are asked for on phone 0.
  EXPECT_EQ(sent[0].phone_id, 0u);
  EXPECT_EQ(sent[0].command, "AT^DFSR\r");
}

// Whole file contents expected after ranges were copied into a zeroed file.
std::vector<uint8_t> with_ranges(uint32_t size, const uint8_t* source,
                                 const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  // The same offset indexes source and file, so source must point to the start of that file's
  // area, and each range must fit in size.
  std::vector<uint8_t> want(size, 0);
  for (const auto& r : ranges) std::copy(source + r.first, source + r.first + r.second, &want[r.first]);
  return want;
}

// The limits are exact: 524284 + 4 = 524288 fits the FXT file, 524285 + 4 does not. For file 2,
// 4293787648 + 0x120000 is 2^32, which would wrap to cache address 0 in 32 bits and pass a check
// made on the address alone.
TEST_F(FlashaccTest, RangesStayInsideTheirFilesAndSingleCrlfRecordsAreAllTaken) {
  // Records separated by a single CR LF; some reach past their file's window (or wrap the
  // cache address) and are skipped, the ones that end exactly at a window's end are copied.
  plugin_fakes::set_answer("AT^DFSR",
                           "\r\n^DFSR: 0,600000,4"
                           "\r\n^DFSR: 2,4293787648,4"
                           "\r\n^DFSR: 0,524285,4"
                           "\r\n^DFSR: 2,655357,4"
                           "\r\n^DFSR: 1,4294967295,2"
                           "\r\n^DFSR: 3,65533,4"
                           "\r\n^DFSR: 2,655356,4"
                           "\r\n^DFSR: 0,524284,4"
                           "\r\n^DFSR: 3,65532,4"
                           "\r\n^DFSR: 2,64,8"
                           "\r\n^DFSR: 1,100,4"
                           "\r\n\r\nOK\r\n",
                           5);
  // The count of 1 does not limit the records taken: the reply holds eleven, and the five valid
  // ones are copied.
  EXPECT_EQ(unsol(0, "\r\n^DFSUI: 1\r\n"), 0);
  // The DA range is the last record, so its arrival means the others were already copied or
  // skipped.
  ASSERT_TRUE(wait_file(NVRAM_DA_FILE, 100, cache_bytes(NVRAM_DA_BASE + 100, 4)));
  struct {
    const char* path;
    std::vector<uint8_t> want;
  } files[] = {
      {NVRAM_FXT_FILE, with_ranges(NVRAM_FXT_SIZE, plugin_fakes::cache(), {{524284, 4}})},
      {NVRAM_DA_FILE, with_ranges(kDaLen, plugin_fakes::cache() + NVRAM_DA_BASE, {{100, 4}})},
      {NVRAM_MA_FILE,
       with_ranges(kDaLen, plugin_fakes::cache() + NVRAM_MA_BASE, {{655356, 4}, {64, 8}})},
      {NVRAM_USER_DATA_FILE, with_ranges(kUserLen, plugin_fakes::user_cache(), {{65532, 4}})},
  };
  for (const auto& f : files) {
    struct stat st{};
    ASSERT_EQ(stat(f.path, &st), 0) << f.path;
    // A write past the end would grow the file, which the content check below cannot see because
    // it reads only the expected length.
    EXPECT_EQ(static_cast<size_t>(st.st_size), f.want.size()) << f.path;
    // Comparing inside EXPECT_TRUE prints just the path on failure, not hundreds of thousands of
    // bytes.
    EXPECT_TRUE(read_file(f.path, 0, static_cast<uint32_t>(f.want.size())) == f.want) << f.path;
  }

  // A range whose cache read is refused leaves the file's bytes as they were.
  plugin_fakes::set_cache_refused(true);
  plugin_fakes::set_answer("AT^DFSR", "\r\n^DFSR: 2,64,8\r\n\r\nOK\r\n", 5);
  EXPECT_EQ(unsol(0, "\r\n^DFSUI: 2\r\n"), 0);
  // A skipped range changes no file, so the log is the only sign that it was handled. Lifting the
  // refusal before that could let the pending read succeed.
  EXPECT_TRUE(wait_log("cache read of range 2,64,8 refused, skipped"));
  plugin_fakes::set_cache_refused(false);
  // The XOR gives these bytes values outside the fill pattern, the first going from 0x79 to 0x23,
  // while the file still holds zeros there. Only a new copy can satisfy the wait below.
  for (uint32_t i = 0; i < 4; ++i) plugin_fakes::cache()[NVRAM_MA_BASE + 200 + i] ^= 0x5A;
  plugin_fakes::set_answer("AT^DFSR", "\r\n^DFSR: 2,200,4\r\n\r\nOK\r\n", 5);
  EXPECT_EQ(unsol(0, "\r\n^DFSUI: 3\r\n"), 0);
  ASSERT_TRUE(wait_file(NVRAM_MA_FILE, 200, cache_bytes(NVRAM_MA_BASE + 200, 4)));
  EXPECT_EQ(read_file(NVRAM_MA_FILE, 64, 8), cache_bytes(NVRAM_MA_BASE + 64, 8));
}

TEST_F(FlashaccTest, EndOfTestCopiesTheProductionAreaOnce) {
  plugin_fakes::set_answer("AT^DMAET", "\r\nOK\r\n", 6);
  // Neither a value of 0 nor a second parameter is accepted.
  EXPECT_EQ(unsol(0, "\r\n^DENDTST: 0\r\n"), -1);
  EXPECT_EQ(unsol(0, "\r\n^DENDTST: 1,2\r\n"), -1);
  EXPECT_EQ(unsol(0, "\r\n^DENDTST: 2\r\n"), 0);
  // Read without waiting: this copy is complete when the call returns, unlike the range copies.
  EXPECT_EQ(read_file(NVRAM_FXT_FILE, 0, NVRAM_FXT_SIZE), cache_bytes(0, NVRAM_FXT_SIZE));
  // The same value again, even from the other phone, is accepted without a second AT^DMAET.
  EXPECT_EQ(unsol(1, "\r\n^DENDTST: 2\r\n"), 0);
  EXPECT_EQ(plugin_fakes::count_sent("AT^DMAET"), 1u);
  // A failed acknowledgement is reported; a refused cache read writes nothing.
  plugin_fakes::set_answer("AT^DMAET", "\r\nERROR\r\n", -1);
  // A new value is used so that the indication is not taken as a repeat of 2.
  EXPECT_EQ(unsol(0, "\r\n^DENDTST: 3\r\n"), -1);
  plugin_fakes::set_cache_refused(true);
  EXPECT_EQ(unsol(0, "\r\n^DENDTST: 4\r\n"), -1);
  // Still two: the refused cache read ended the last attempt before its acknowledgement.
  EXPECT_EQ(plugin_fakes::count_sent("AT^DMAET"), 2u);
}

TEST_F(FlashaccTest, PowerChangeWritesTheMaData) {
  EXPECT_EQ(g_aep_flashacc_update_hls_datas(3), -1);
  for (uint32_t phone = 0; phone <= 2; ++phone) {
    // A different byte is flipped in each round, so a file left over from the round before cannot
    // pass the comparison.
    plugin_fakes::cache()[NVRAM_MA_BASE + 0x8000 + phone] ^= 0xFF;
    EXPECT_EQ(g_aep_flashacc_update_hls_datas(phone), 0);
    EXPECT_EQ(read_file(NVRAM_MA_FILE, 0, kDaLen), cache_bytes(NVRAM_MA_BASE, kDaLen));
  }
}

TEST_F(FlashaccTest, MissingFileAndBadPhones) {
  EXPECT_EQ(aep_flashacc_init(0), 0);  // already opened
  EXPECT_EQ(aep_flashacc_init(2), -1);
  EXPECT_EQ(tp_aep_flashacc_release(2), -1);
  EXPECT_EQ(tp_aep_flashacc_release(0), 0);
  EXPECT_EQ(tp_aep_flashacc_release(0), 0);  // already released
  EXPECT_EQ(unsol(0, "\r\n^DFSUI: 1\r\n"), -1);  // closed: nothing posted
  // Only the MA file goes missing; the next SetUp creates it again.
  ASSERT_EQ(unlink(NVRAM_MA_FILE), 0);
  EXPECT_EQ(aep_flashacc_init(0), -1);
  // The files before the missing one are open and served.
  plugin_fakes::set_answer("AT^DFSR", "\r\n^DFSR: 2,0,4\r\n\r\n^DFSR: 1,4,4\r\n\r\nOK\r\n", 5);
  // The record for the missing MA file comes first in the reply, so the DA copy also shows that a
  // failed record does not stop the next one.
  EXPECT_EQ(unsol(0, "\r\n^DFSUI: 1\r\n"), 0);
  ASSERT_TRUE(wait_file(NVRAM_DA_FILE, 4, cache_bytes(NVRAM_DA_BASE + 4, 4)));
  EXPECT_EQ(g_aep_flashacc_update_hls_datas(0), 0);  // no MA file: reported, not fatal
  // Text that is none of the plug-in's indications is accepted with 0, as is a null text of length
  // 0.
  EXPECT_EQ(unsol(0, "\r\n+CREG: 1\r\n"), 0);
  uint16_t zero = 0;
  EXPECT_EQ(tp_aep_flashacc_unsol_command(0, nullptr, &zero, 2), 0);
}

}  // namespace
