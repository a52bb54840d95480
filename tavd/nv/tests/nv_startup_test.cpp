// Start-up and close of the NV manager: files created from DA, the patch file, the SIM-standby
// swap, BA, the status log, the backup at close and the MA writer thread under load.
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nv_fixture.h"

namespace nvtest {
namespace {

// DA image size used by most tests, and the key to the address arithmetic below: FXT sits at 0, DA
// at 0x80000 and MA at 0x80000 + 0xA0000 = 0x120000. An MA file offset x is therefore address
// 0x120000 + x, both in the cache and in the manager's calls.
constexpr uint32_t kDaLen = 0xA0000;

// Builds one patch record: offset and length as little-endian words, then up to 64 data bytes,
// with the rest zero. Offset 0x9FFF0 becomes F0 FF 09 00. The length is stored as given and not
// compared with the data, so tests can build records that must be refused.
Bytes patch_record(uint32_t offset, uint32_t length, const Bytes& data) {
  Bytes r(NVRAM_PATCH_REC_SIZE, 0);
  for (int i = 0; i < 4; i++) {
    r[i] = static_cast<uint8_t>(offset >> (8 * i));
    r[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  if (!data.empty()) memcpy(r.data() + 8, data.data(), data.size() < 64 ? data.size() : 64);
  return r;
}

// The caller must keep off + n within b, since the iterators are not checked.
Bytes slice(const Bytes& b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

// Polls pred until it holds, with a generous deadline.
template <class Pred>
bool wait_until(Pred pred) {
  // A steady clock keeps the deadline independent of changes to the wall clock. On timeout the
  // result is false, so a stuck condition fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class NvStartup : public NvFixture {};

TEST_F(NvStartup, OnlyADaFileGivesMaBaFxtUserDataAndTheCache) {
  const Bytes da = pattern(kDaLen, 1);
  put_file(NVRAM_DA_FILE, da);
  ASSERT_EQ(tp_nvram_init(), 0);
  EXPECT_EQ(get_file(NVRAM_MA_FILE), da);
  EXPECT_TRUE(exists(NVRAM_BA_FILE));
  EXPECT_EQ(get_file(NVRAM_BA_FILE).size(), 0u);  // a new BA stays empty until the next start
  const Bytes fxt = get_file(NVRAM_FXT_FILE);
  EXPECT_EQ(fxt, Bytes(NVRAM_FXT_SIZE, 0xFF));
  EXPECT_TRUE(exists(NVRAM_USER_DATA_FILE));
  EXPECT_FALSE(exists(NVRAM_STATUS_LOG_FILE));  // never created
  EXPECT_EQ(0, memcmp(cache(), fxt.data(), NVRAM_FXT_SIZE));
  EXPECT_EQ(0, memcmp(cache() + 0x80000, da.data(), kDaLen));
  EXPECT_EQ(0, memcmp(cache() + 0x120000, da.data(), kDaLen));
  EXPECT_EQ(log_count("nvram backup file not exist!"), 1u);
  // This property stays empty here because no patch file was applied; the patch test expects "1".
  EXPECT_EQ(prop("persist.sys.poweron.trace_log"), "");

  // A second start-up in the same process returns 0 and changes nothing.
  clear_log();
  ASSERT_EQ(tp_nvram_init(), 0);
  // Comparing the whole log, not just counting a line, shows that the repeated call did no other
  // logged work.
  EXPECT_EQ(log_text(), "[NV][API]: tp_nvram_init( VOID )\n"
                        "[NV][FLOW]: NVRAM manager has been initializd.\n");
  EXPECT_EQ(get_file(NVRAM_MA_FILE), da);
  EXPECT_EQ(get_file(NVRAM_BA_FILE).size(), 0u);
}

TEST_F(NvStartup, NoDaFileFailsAndRecordsTheFailureInTheStatusLog) {
  // Start-up does not create the status log, so it has to exist beforehand for a record to be
  // written.
  put_file(NVRAM_STATUS_LOG_FILE, {0xAA, 0xBB, 0xCC, 0xDD});
  EXPECT_EQ(tp_nvram_init(), -1);
  EXPECT_EQ(log_count("[NV][FLOW]: DA File open error!\n"), 1u);
  EXPECT_EQ(log_count("[NV][API]: open nvram_log: /data/kestrova/nvram/nvram.log \n"), 1u);
  // The four old bytes stay and a four-byte record follows them; its first byte is 1 after a
  // failure and 0 after a success.
  EXPECT_EQ(get_file(NVRAM_STATUS_LOG_FILE), (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 1, 0, 0, 0xDD}));
  EXPECT_FALSE(exists(NVRAM_MA_FILE));

  // Once the DA file is there, start-up succeeds and writes a success record.
  put_file(NVRAM_STATUS_LOG_FILE, {0xAA, 0xBB, 0xCC, 0xDD});
  put_file(NVRAM_DA_FILE, pattern(0x1000, 3));
  // A failed start-up leaves the manager closed but usable, so the same process can try again.
  ASSERT_EQ(tp_nvram_init(), 0);
  EXPECT_EQ(get_file(NVRAM_STATUS_LOG_FILE), (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0xDD}));
}

TEST_F(NvStartup, PatchFileAppliesGoodRecordsInOrderAndSkipsTheBadOne) {
  const Bytes da = pattern(kDaLen, 2);
  put_file(NVRAM_DA_FILE, da);
  const Bytes big = pattern(64, 5);
  Bytes file;
  for (const Bytes& r : {patch_record(0x100, 4, {0xAA, 0xBB, 0xCC, 0xDD}),
                         patch_record(kDaLen - 16, 32, big),  // runs past the end of DA
                         patch_record(0x200, 64, big),
                         patch_record(0x100, 2, {0x11, 0x22})}) {
    file.insert(file.end(), r.begin(), r.end());
  }
  // Ten bytes are too few for a record; they must neither be applied nor stop the good records
  // before them.
  file.insert(file.end(), 10, 0x77);  // trailing partial record
  put_file(NVRAM_PATCH_FILE, file);
  ASSERT_EQ(tp_nvram_init(), 0);

  // The first record puts AA BB CC DD at 0x100 and the last one overwrites two bytes, giving 11 22
  // CC DD. Applying them in another order would leave AA BB there.
  Bytes expect = da;  // MA is made from DA first, then patched
  expect[0x100] = 0x11;
  expect[0x101] = 0x22;
  expect[0x102] = 0xCC;
  expect[0x103] = 0xDD;
  memcpy(expect.data() + 0x200, big.data(), 64);
  EXPECT_EQ(get_file(NVRAM_MA_FILE), expect);
  EXPECT_EQ(get_file(NVRAM_DA_FILE), da);
  Bytes ram(kDaLen);
  ASSERT_EQ(tp_nvram_read_data(ram.data(), kDaLen, 0x120000, 0), 0);
  EXPECT_EQ(ram, expect);
  EXPECT_EQ(0, memcmp(cache() + 0x120000, expect.data(), kDaLen));
  // The file is removed even though one record was skipped, so a bad record does not bring the
  // patch back at the next start.
  EXPECT_FALSE(exists(NVRAM_PATCH_FILE));
  EXPECT_EQ(prop("persist.sys.poweron.trace_log"), "1");
  // The value is the data read as a little-endian word, so AA BB CC DD prints as 0xDDCCBBAA.
  EXPECT_EQ(log_count("[NV][FLOW]: write offset=0x100,length=4,value=0xDDCCBBAA!\n"), 1u);
  // A two-byte record must not be logged with upper bytes left over from the earlier four-byte
  // record at the same offset.
  EXPECT_EQ(log_count("[NV][FLOW]: write offset=0x100,length=2,value=0xDDCC2211!\n"), 0u);
  EXPECT_EQ(log_count("[NV][FLOW]: write offset=0x100,length=2,value="), 1u);
  EXPECT_EQ(log_count("[NV][FLOW]: write offset=0x200,length=64,value="), 1u);
  // 0x9FFF0 + 32 = 0xA0010, which is 16 bytes past the end of DA.
  EXPECT_EQ(log_count("[NV][FLOW]: skip patch record offset=0x9FFF0,length=32!\n"), 1u);
  EXPECT_EQ(log_count("[NV][FLOW]: write offset="), 3u);
}

TEST_F(NvStartup, PatchRecordDecodingRefusesLongAndWrappingRecords) {
  // Each row is one decode call: the record's offset and length, the DA size it is checked against
  // and the expected result. 0x9FFFC + 4 ends exactly at 0xA0000 and passes, while 0x9FFFD + 4 is
  // one byte too far. 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a plain sum would wrongly
  // look in range. Length 65 fails even with room in DA, because a record carries at most 64
  // bytes.
  struct Row {
    uint32_t offset, length, da_len;
    int32_t rc;
  } const rows[] = {
      {0, 64, 64, 0},           {0, 65, 1000, -1},         {1, 64, 64, -1},
      {0xFFFFFFF0, 0x20, 0xA0000, -1}, {0xFFFFFFFF, 1, 0xFFFFFFFF, -1},
      {0x9FFFC, 4, 0xA0000, 0}, {0x9FFFD, 4, 0xA0000, -1}, {0, 0, 0, 0},
      {0, 0xFFFFFFFF, 0xA0000, -1},
  };
  for (const Row& r : rows) {
    const Bytes rec = patch_record(r.offset, r.length, {});
    tp_nvram_patch_rec_st out{};
    EXPECT_EQ(tp_nvram_patch_decode(rec.data(), r.da_len, &out), r.rc) << r.offset << "+" << r.length;
    // The fields are filled in even when the record is refused, so a caller can still report what
    // it skipped.
    EXPECT_EQ(out.offset, r.offset);
    EXPECT_EQ(out.length, r.length);
  }
}

TEST_F(NvStartup, PatchIsKeptWhenMaCannotTakeIt) {
  const Bytes da = pattern(0x1000, 4);
  put_file(NVRAM_DA_FILE, da);
  put_file(NVRAM_PATCH_FILE, patch_record(0x10, 4, {1, 2, 3, 4}));
  // No start-up runs in this test, so this direct call with a null argument is the only thing that
  // could consume the patch. Failure must leave both the file and the property as they were.
  EXPECT_EQ(tp_nvram_apply_patch_file(nullptr), -1);
  EXPECT_TRUE(exists(NVRAM_PATCH_FILE));
  EXPECT_EQ(prop("persist.sys.poweron.trace_log"), "");
}

// Prepares a start-up with a pending swap. MA exists already and differs from DA, so an MA rebuilt
// from DA would not match the expected image.
class NvSwap : public NvFixture {
 protected:
  void SetUp() override {
    NvFixture::SetUp();
    da_ = pattern(kDaLen, 11);
    put_file(NVRAM_DA_FILE, da_);
    ma_ = pattern(kDaLen, 12);
    put_file(NVRAM_MA_FILE, ma_);
    put_file(NVRAM_FXT_FILE, Bytes(NVRAM_FXT_SIZE, 0xFF));
    set_prop("sys.kt.swap.nvram.standby", "1");
  }
  // Computes the expected MA by exchanging three pairs of ranges in a copy of ma_. In each pair
  // the second range begins where the first ends, for example 0x800 + 868 = 0xB64, so the ranges
  // touch without overlapping and an element-by-element exchange is exact.
  Bytes swapped() const {
    Bytes s = ma_;
    auto ex = [&](size_t a, size_t b, size_t n) {
      for (size_t i = 0; i < n; i++) std::swap(s[a + i], s[b + i]);
    };
    ex(0x800, 0xB64, 868);
    ex(0x40C, 0x418, 12);
    ex(0x8000, 0x1AC00, 76800);
    return s;
  }
  Bytes da_, ma_;
};

TEST_F(NvSwap, RunsOnceAndResetsTheProperty) {
  ASSERT_EQ(tp_nvram_init(), 0);
  const Bytes want = swapped();
  EXPECT_EQ(get_file(NVRAM_MA_FILE), want);
  // The reset is what makes the swap run once; with "1" still set, the next start-up would
  // exchange the ranges again.
  EXPECT_EQ(prop("sys.kt.swap.nvram.standby"), "0");
  EXPECT_EQ(0, memcmp(cache() + 0x120000, want.data(), kDaLen));
  Bytes rec(12);
  // Address 0x12040C is MA offset 0x40C, which must now hold the 12 bytes that were at 0x418. This
  // checks the manager's RAM copy as well as the file.
  ASSERT_EQ(tp_nvram_read_data(rec.data(), 12, 0x12040C, 0), 0);
  EXPECT_EQ(rec, slice(ma_, 0x418, 12));
  // The next start-up does not swap back.
  stop_manager();
  ASSERT_EQ(tp_nvram_init(), 0);
  // The exchange is its own inverse, so a second run would restore ma_ and fail here.
  EXPECT_EQ(get_file(NVRAM_MA_FILE), want);
}

TEST_F(NvSwap, AFailedAllocationMovesNothing) {
  // The swap's allocations are the first of this start-up: hls1, hls2, the MA image.
  const char* texts[] = {"[NV][FLOW]: hls1_data is NULL!\n", "[NV][FLOW]: hls2_data is NULL!\n",
                         "[NV][FLOW]: read_buf_ptr is NULL!\n"};
  // Each round fails a different allocation. MA and the property must survive untouched, because
  // the next round relies on the swap still being pending.
  for (uint32_t nth = 1; nth <= 3; nth++) {
    clear_log();
    tp_nvram_test_fail_alloc(nth);
    EXPECT_EQ(tp_nvram_init(), -1);
    // Disarms the injected failure so that it cannot hit a later start-up.
    tp_nvram_test_fail_alloc(0);
    EXPECT_EQ(log_count(texts[nth - 1]), 1u) << nth;
    EXPECT_EQ(log_count("[NV][FLOW]: htp_nvram_data_exchange fail!\n"), 1u);
    EXPECT_EQ(get_file(NVRAM_MA_FILE), ma_);
    EXPECT_EQ(prop("sys.kt.swap.nvram.standby"), "1");
  }
  ASSERT_EQ(tp_nvram_init(), 0);
  EXPECT_EQ(get_file(NVRAM_MA_FILE), swapped());
}

TEST_F(NvStartup, ExistingBaTakesDaAndCloseBacksMaUpIncludingTheLastPartialBlock) {
  // 0x30064 is 48 whole 4 KiB blocks plus 100 bytes, so a copy or compare that handled only whole
  // blocks would miss the tail.
  const uint32_t da_len = 0x30064;
  const Bytes da = pattern(da_len, 21);
  put_file(NVRAM_DA_FILE, da);
  put_file(NVRAM_BA_FILE, pattern(100, 22));
  ASSERT_EQ(tp_nvram_init(), 0);
  EXPECT_EQ(get_file(NVRAM_BA_FILE), da);
  // Change only a byte in the last, partial 4 KiB block.
  ASSERT_EQ(tp_nvram_write_byte(0x120000 + da_len - 1, static_cast<uint8_t>(da[da_len - 1] ^ 0xFF), 0), 0);
  clear_log();
  ASSERT_EQ(tp_nvram_delete(), 0);
  EXPECT_EQ(log_count("[NV][FLOW]: MA != BA!\n"), 1u);
  EXPECT_EQ(log_count("[NV][FLOW]: Copy MA to BA.\n"), 1u);
  const Bytes ma = get_file(NVRAM_MA_FILE);
  EXPECT_EQ(ma[da_len - 1], static_cast<uint8_t>(da[da_len - 1] ^ 0xFF));
  EXPECT_EQ(get_file(NVRAM_BA_FILE), ma);
  // Closed: operations refuse again; a second close does nothing.
  uint32_t word = 0;
  EXPECT_EQ(tp_nvram_read(0x120000, &word, 0), -1);
  EXPECT_EQ(tp_nvram_delete(), 0);
}

TEST_F(NvStartup, CloseWritesEveryQueuedChangeBeforeTheBackup) {
  const Bytes da = pattern(kDaLen, 61);
  put_file(NVRAM_DA_FILE, da);
  // An existing BA is filled from DA at start-up even when it is empty; only a missing one is left
  // empty.
  put_file(NVRAM_BA_FILE, {});
  ASSERT_EQ(tp_nvram_init(), 0);
  ASSERT_EQ(get_file(NVRAM_BA_FILE), da);
  // The writer takes nothing to disk until the close has begun.
  tp_nvram_test_hold_writer(1);
  constexpr uint32_t kCount = 50;
  Bytes expect = da;
  for (uint32_t i = 0; i < kCount; i++) {
    const uint32_t v = 0xA5A50000u | i;
    ASSERT_EQ(tp_nvram_write(0x123000 + 4 * i, v, 0), 0);
    memcpy(expect.data() + 0x3000 + 4 * i, &v, 4);
  }
  // Nothing has been persisted yet, so all 50 writes are still queued when the close begins.
  EXPECT_EQ(tp_nvram_ma_persisted_seq(), 0u);
  // Cleared before the closer starts, so the entry line awaited below can only come from this
  // close.
  clear_log();
  // The close runs on its own thread because it has to wait for the held writer, which this thread
  // releases only after the close has logged its entry. Releasing earlier could let the queue
  // drain first and prove nothing.
  std::thread closer([] { EXPECT_EQ(tp_nvram_delete(), 0); });
  ASSERT_TRUE(wait_until([this] { return log_count("[NV][API]: tp_nvram_delete( VOID )\n") == 1; }));
  tp_nvram_test_hold_writer(0);
  closer.join();
  EXPECT_EQ(get_file(NVRAM_MA_FILE), expect);
  EXPECT_EQ(get_file(NVRAM_BA_FILE), expect);  // the backup saw every queued change
  EXPECT_EQ(log_count("[NV][FLOW]: Copy MA to BA.\n"), 1u);
}

TEST_F(NvStartup, CloseAndStartUpWhileOtherThreadsReadAndWrite) {
  constexpr uint32_t kLen = 0x10000;
  put_file(NVRAM_DA_FILE, pattern(kLen, 71));
  ASSERT_EQ(tp_nvram_init(), 0);
  constexpr int kThreads = 4;
  constexpr uint32_t kRounds = 300;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop variable changes, while running is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &running] {
      uint8_t buf[16];
      for (uint32_t i = 0; i < kRounds; i++) {
        // Each call either runs whole on an open manager or is refused: never a crash.
        uint32_t word = 0;
        const int32_t rc[] = {
            tp_nvram_write(0x120100 + 4 * t, i, 0),
            tp_nvram_read(0x120100 + 4 * t, &word, 0),
            tp_nvram_write_byte(0x80100 + t, static_cast<uint8_t>(i), 0),
            tp_nvram_read_data(buf, sizeof(buf), 0x1C0000, 0),
        };
        for (int32_t r : rc) EXPECT_TRUE(r == 0 || r == -1);
      }
      running--;
    });
  }
  // Closes and reopens at least once and continues until every worker has finished. Each pass ends
  // with a start-up, so the manager is open for the checks that follow.
  do {
    ASSERT_EQ(tp_nvram_delete(), 0);
    ASSERT_EQ(tp_nvram_init(), 0);
  } while (running.load() > 0);
  for (auto& th : threads) th.join();
  // The writer saves MA in the background, so the file may be compared with RAM only after this
  // wait.
  ASSERT_EQ(tp_nvram_ma_flush_wait(-1), 0);
  Bytes ram(kLen);
  ASSERT_EQ(tp_nvram_read_data(ram.data(), kLen, 0x120000, 0), 0);
  EXPECT_EQ(get_file(NVRAM_MA_FILE), ram);
  EXPECT_EQ(0, memcmp(cache() + 0x120000, ram.data(), kLen));
}

TEST_F(NvStartup, EightWritersLeaveTheLastValuesInRamCacheAndFile) {
  const Bytes da = pattern(kDaLen, 31);
  put_file(NVRAM_DA_FILE, da);
  ASSERT_EQ(tp_nvram_init(), 0);
  constexpr int kThreads = 8;
  constexpr uint32_t kWords = 10000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &failures] {
      for (uint32_t i = 0; i < kWords; i++) {
        // A word of its own and one of 64 words every thread writes.
        if (tp_nvram_write(0x122000 + 4 * t, i, 0) != 0) failures++;
        // i stays below 10000 and fits in the low 24 bits, leaving the top byte to name the
        // writing thread.
        if (tp_nvram_write(0x121000 + 4 * (i % 64), (static_cast<uint32_t>(t) << 24) | i, 0) != 0) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(tp_nvram_ma_flush_wait(-1), 0);
  // Every accepted write counts once, even when several hit the same word: 2 * 8 * 10000 = 160000.
  EXPECT_EQ(tp_nvram_ma_persisted_seq(), static_cast<uint64_t>(2 * kThreads * kWords));
  Bytes ram(kDaLen);
  ASSERT_EQ(tp_nvram_read_data(ram.data(), kDaLen, 0x120000, 0), 0);
  for (int t = 0; t < kThreads; t++) {
    uint32_t v = 0;
    memcpy(&v, ram.data() + 0x2000 + 4 * t, 4);
    EXPECT_EQ(v, kWords - 1);
  }
  for (uint32_t w = 0; w < 64; w++) {
    uint32_t v = 0;
    memcpy(&v, ram.data() + 0x1000 + 4 * w, 4);
    // The thread number sits above bit 23 and is a multiple of 64, so v % 64 equals i % 64, the
    // index of the word.
    EXPECT_EQ(v % 64, w) << "shared word " << w;  // the last write of some thread to that word
    // A thread's final write to a shared word has i from 9936 to 9999; word 16 ends with 9936 and
    // word 15 with 9999. Whichever thread wrote last, a smaller i would mean an older value
    // replaced a newer one.
    EXPECT_GE(v & 0xFFFFFF, kWords - 64);
  }
  EXPECT_EQ(0, memcmp(cache() + 0x120000, ram.data(), kDaLen));
  EXPECT_EQ(get_file(NVRAM_MA_FILE), ram);
}

}  // namespace
}  // namespace nvtest
