// The NV address space: window ends, word and block accesses across an end, short and long
// DA files, the address spaces, cache mirroring and the MA RAM copy.
#include <string.h>

#include "nv_fixture.h"

namespace nvtest {
namespace {

constexpr uint32_t kUser = TAV_NV_USER_DATA_SIZE;
// These are complete log texts with their line ends, because run_table compares the whole log and
// not a part of it.
constexpr const char* kInvalid = "[NV][FLOW]: offset is invalid!\n";
constexpr const char* kUnknown = "[NV][FLOW]: Unknown as!\n";
constexpr const char* kExternal = "[NV][FLOW]: NVRAM_EXTERNAL_SELECT is not supported!\n";
constexpr const char* kNotInit = "[NV][FLOW]: NVRAM manager has not been initializd.\n";

enum class Op { kReadWord, kReadData, kWriteByte, kWriteWord, kCacheRead };

// One access and its expected outcome. Rows of other operations than the two block reads set
// length to 0, and run ignores it there.
struct Case {
  Op op;
  uint32_t as;
  uint32_t address;
  uint32_t length;  // block reads only
  int32_t rc;
  const char* log;  // expected text of a failure; nullptr: nothing logged
};

class NvSpace : public NvFixture {
 protected:
  // Starts the manager on a DA file of da_len bytes, which sets the ends of the DA, MA and BA
  // windows. da_ keeps the content so that tests can compare against it, and the start-up texts
  // are dropped from the log.
  void start(uint32_t da_len) {
    da_ = pattern(da_len, 7);
    put_file(NVRAM_DA_FILE, da_);
    put_file(NVRAM_BA_FILE, {});  // an existing BA takes a copy of DA
    ASSERT_EQ(tp_nvram_init(), 0);
    clear_log();
  }

  int32_t run(const Case& c) {
    // Large enough for FXT, DA and MA in one cache read: 0x80000 + 2 * 0xA0000 is 0x1C0000. It is
    // static to keep that much off the stack.
    static uint8_t buf[0x1C0000];
    uint32_t word = 0;
    switch (c.op) {
      case Op::kReadWord: return tp_nvram_read(c.address, &word, c.as);
      case Op::kReadData: return tp_nvram_read_data(buf, c.length, c.address, c.as);
      case Op::kWriteByte: return tp_nvram_write_byte(c.address, 0x5A, c.as);
      case Op::kWriteWord: return tp_nvram_write(c.address, 0x11223344u, c.as);
      case Op::kCacheRead: return tp_nvram_cache_read(buf, c.length, c.address, c.as);
    }
    // No row expects -2, so an operation missing from the switch fails its row.
    return -2;
  }

  // Runs the rows in order against the same manager, so a write in one row is visible to the later
  // ones and reordering rows can change results.
  void run_table(const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      // Each row is compared with the whole log, so a text left from the row before would fail it.
      clear_log();
      EXPECT_EQ(run(c), c.rc) << "row " << i << " address 0x" << std::hex << c.address;
      if (c.log != nullptr) {
        EXPECT_EQ(log_text(), c.log) << "row " << i;
      } else {
        // A successful access must log nothing at all.
        EXPECT_EQ(log_text(), "") << "row " << i;
      }
    }
  }

  Bytes da_;
};

// With 0xA0000 bytes of DA the windows meet without gaps: FXT up to 0x7FFFF, DA up to 0x11FFFF, MA
// up to 0x1BFFFF, then BA. Rows come in pairs, the last access that fits and the first that does
// not; a word at 0x7FFFC ends on 0x7FFFF, one at 0x7FFFD would cross into DA and is refused.
TEST_F(NvSpace, FullDaWindowEnds) {
  start(0xA0000);
  // Order matters for address space 2: the first read fails on the empty user file, then the word
  // written at kUser - 4 extends it to full size, and the later reads of up to kUser bytes depend
  // on that. In the wrap rows, 0x7FFFF plus 0xFFFFFFFF would come to 0x7FFFE in 32 bits and look
  // like a valid end.
  run_table({
      // FXT: word reads and writes up to 0x7FFFC, bytes up to 0x7FFFF.
      {Op::kReadWord, 0, 0x7FFFC, 0, 0, nullptr},
      {Op::kReadWord, 0, 0x7FFFD, 0, -1, kInvalid},
      {Op::kWriteByte, 0, 0x7FFFD, 0, 0, nullptr},
      {Op::kWriteByte, 0, 0x7FFFF, 0, 0, nullptr},
      {Op::kWriteWord, 0, 0x7FFFC, 0, 0, nullptr},
      {Op::kWriteWord, 0, 0x7FFFD, 0, -1, kInvalid},
      {Op::kReadData, 0, 0x7FFFC, 4, 0, nullptr},
      {Op::kReadData, 0, 0x7FFFC, 5, -1, kInvalid},
      {Op::kReadData, 0, 0, 0x80000, 0, nullptr},
      {Op::kReadData, 0, 0, 0x80001, -1, kInvalid},
      {Op::kReadData, 0, 0, 0, -1, "[NV][FLOW]: File read error!\n"},
      // DA: full 640 KiB.
      {Op::kReadWord, 0, 0x11FFFC, 0, 0, nullptr},
      {Op::kReadWord, 0, 0x11FFFD, 0, -1, kInvalid},
      {Op::kWriteByte, 0, 0x11FFFF, 0, 0, nullptr},
      {Op::kWriteWord, 0, 0x11FFFE, 0, -1, kInvalid},
      {Op::kReadData, 0, 0x80000, 0xA0000, 0, nullptr},
      {Op::kReadData, 0, 0x80000, 0xA0001, -1, kInvalid},
      {Op::kReadData, 0, 0x80001, 0xA0000, -1, kInvalid},
      // MA: full 640 KiB from the RAM copy; length 0 fails.
      {Op::kReadWord, 0, 0x1BFFFC, 0, 0, nullptr},
      {Op::kWriteWord, 0, 0x1BFFFC, 0, 0, nullptr},
      {Op::kWriteWord, 0, 0x1BFFFD, 0, -1, kInvalid},
      {Op::kWriteByte, 0, 0x1BFFFF, 0, 0, nullptr},
      {Op::kReadData, 0, 0x120000, 0, -1, "[NV][FLOW]: MA read length is 0!\n"},
      {Op::kReadData, 0, 0x1BFFFF, 2, -1, kInvalid},
      {Op::kReadData, 0, 0x120000, 0xA0000, 0, nullptr},
      // BA: 512 KiB of first addresses, ends at 0x1C0000 + da_len.
      {Op::kReadData, 0, 0x23FFFC, 4, 0, nullptr},
      {Op::kReadData, 0, 0x23FFFF, 2, 0, nullptr},
      {Op::kReadData, 0, 0x240000, 4, -1, kInvalid},
      {Op::kReadWord, 0, 0x23FFFC, 0, 0, nullptr},
      {Op::kWriteByte, 0, 0x240000, 0, -1, kInvalid},
      {Op::kReadWord, 0, 0x25FFFC, 0, -1, kInvalid},
      // Beyond every window, and sums that would wrap in 32 bits.
      {Op::kReadWord, 0, 0x260000, 0, -1, kInvalid},
      {Op::kReadWord, 0, 0xFFFFFFFC, 0, -1, kInvalid},
      {Op::kReadData, 0, 0xFFFFFFFF, 2, -1, kInvalid},
      {Op::kReadData, 0, 0x7FFFF, 0xFFFFFFFF, -1, kInvalid},
      // Address spaces 1, 2 and 3.
      {Op::kReadWord, 1, 0, 0, -1, kExternal},
      {Op::kWriteByte, 1, 0, 0, -1, kExternal},
      {Op::kReadWord, 3, 0, 0, -1, kUnknown},
      {Op::kWriteWord, 3, 0, 0, -1, kUnknown},
      {Op::kReadWord, 2, 0, 0, -1, "[NV][FLOW]: File read error!\n"},  // user file still empty
      {Op::kWriteWord, 2, kUser - 4, 0, 0, nullptr},
      {Op::kReadWord, 2, kUser - 4, 0, 0, nullptr},
      {Op::kReadWord, 2, kUser - 3, 0, -1, kUnknown},
      {Op::kWriteWord, 2, kUser - 3, 0, -1, kUnknown},
      {Op::kWriteByte, 2, kUser - 1, 0, 0, nullptr},
      {Op::kWriteByte, 2, kUser, 0, -1, kUnknown},
      {Op::kReadData, 2, 0, kUser, 0, nullptr},
      {Op::kReadData, 2, 0, kUser + 1, -1, kUnknown},
      {Op::kReadData, 2, kUser - 1, 2, -1, kUnknown},
      // The cache read: FXT, DA and MA alike, user data behind them.
      {Op::kCacheRead, 0, 0x1BFFFF, 1, 0, nullptr},
      {Op::kCacheRead, 0, 0, 0x1C0000, 0, nullptr},
      {Op::kCacheRead, 0, 0x1C0000, 1, -1, kInvalid},
      {Op::kCacheRead, 0, 0x1BFFFF, 2, -1, kInvalid},
      {Op::kCacheRead, 2, 0, kUser, 0, nullptr},
      {Op::kCacheRead, 2, kUser, 1, -1, kUnknown},
      {Op::kCacheRead, 1, 0, 1, -1, kExternal},
      {Op::kCacheRead, 3, 0, 1, -1, kUnknown},
  });
}

// The window bases stay put while their ends follow the DA length. DA ends at 0x80000 + 0x30064 =
// 0xB0064, so the last word is at 0xB0060 and the last byte at 0xB0063. MA ends likewise at
// 0x150064 and BA at 0x1F0064. Addresses between a short end and the next base are refused, such
// as 0x11FFFF.
TEST_F(NvSpace, ShortDaWindowEnds) {
  // Not a multiple of 4 KiB, below 512 KiB.
  start(0x30064);
  run_table({
      {Op::kReadWord, 0, 0xB0060, 0, 0, nullptr},
      {Op::kReadWord, 0, 0xB0061, 0, -1, kInvalid},
      {Op::kWriteByte, 0, 0xB0063, 0, 0, nullptr},
      {Op::kWriteByte, 0, 0xB0064, 0, -1, kInvalid},
      {Op::kWriteByte, 0, 0x11FFFF, 0, -1, kInvalid},
      {Op::kReadData, 0, 0x80000, 0x30064, 0, nullptr},
      {Op::kReadData, 0, 0x80000, 0x30065, -1, kInvalid},
      {Op::kWriteByte, 0, 0x150063, 0, 0, nullptr},
      {Op::kWriteByte, 0, 0x150064, 0, -1, kInvalid},
      {Op::kReadWord, 0, 0x1BFFFC, 0, -1, kInvalid},
      // A BA block that ends exactly at 0x1C0000 + da_len, and one byte further.
      {Op::kReadData, 0, 0x1F0060, 4, 0, nullptr},
      {Op::kReadData, 0, 0x1F0061, 4, -1, kInvalid},
      {Op::kReadData, 0, 0x1C0000, 0x30065, -1, kInvalid},
      {Op::kCacheRead, 0, 0x150063, 1, 0, nullptr},
      {Op::kCacheRead, 0, 0x150064, 1, -1, kInvalid},
  });
}

TEST_F(NvSpace, BaFirstAddressLimitWithLongDa) {
  // da_len above 512 KiB: the BA window still takes first addresses only below 0x240000.
  start(0x90000);
  // BA data ends at 0x1C0000 + 0x90000 = 0x250000. A read from 0x23FFFC may run 0x10004 bytes up
  // to exactly that end, one more is refused. The block at 0x24FFFC would fit before the end, but
  // its first address is past the limit.
  run_table({
      {Op::kReadData, 0, 0x23FFFC, 4, 0, nullptr},
      {Op::kReadData, 0, 0x23FFFC, 0x10004, 0, nullptr},
      {Op::kReadData, 0, 0x23FFFC, 0x10005, -1, kInvalid},
      {Op::kReadData, 0, 0x240000, 4, -1, kInvalid},
      {Op::kReadData, 0, 0x24FFFC, 4, -1, kInvalid},
  });
}

TEST_F(NvSpace, ReadsReturnTheStoredBytesLittleEndian) {
  start(0xA0000);
  uint32_t word = 0;
  ASSERT_EQ(tp_nvram_read(0x80010, &word, 0), 0);
  uint32_t expect = 0;
  // The copy takes the bytes in host order, so this comparison matches the little-endian result on
  // a little-endian host.
  memcpy(&expect, &da_[0x10], 4);
  EXPECT_EQ(word, expect);
  ASSERT_EQ(tp_nvram_write(0x80020, 0x11223344u, 0), 0);
  // The DA file is read without a flush, so the write has to be in the file when the call returns.
  // Address 0x80020 is file offset 0x20.
  const Bytes da = get_file(NVRAM_DA_FILE);
  EXPECT_EQ((Bytes{da[0x20], da[0x21], da[0x22], da[0x23]}), (Bytes{0x44, 0x33, 0x22, 0x11}));
  Bytes block(16);
  ASSERT_EQ(tp_nvram_read_data(block.data(), 16, 0x120100, 0), 0);
  // MA was made from DA at start-up, so the MA read is compared with the DA pattern.
  EXPECT_EQ(block, Bytes(da_.begin() + 0x100, da_.begin() + 0x110));
}

TEST_F(NvSpace, WritesMirrorFxtDaMaIntoTheCacheButNotBa) {
  start(0xA0000);
  struct Row {
    uint32_t address;
    bool mirrored;
  } const rows[] = {{0x100, true}, {0x80100, true}, {0x120100, true}, {0x1C0100, false}};
  uint8_t written[4] = {};
  for (size_t i = 0; i < 4; i++) {
    const Row& r = rows[i];
    const uint8_t before = cache()[r.address];
    // Inverting every bit guarantees a value different from the old one, so a mirrored and an
    // unmirrored write cannot be confused.
    const uint8_t value = static_cast<uint8_t>(before ^ 0xFF);
    written[i] = value;
    ASSERT_EQ(tp_nvram_write_byte(r.address, value, 0), 0);
    EXPECT_EQ(cache()[r.address], r.mirrored ? value : before) << std::hex << r.address;
    uint8_t back = 0;
    ASSERT_EQ(tp_nvram_read_data(&back, 1, r.address, 0), 0);
    EXPECT_EQ(back, value);
  }
  // User data is not mirrored either.
  const size_t user_base = 0x80000 + 2 * 0xA0000;
  const uint8_t before = cache()[user_base + 8];
  ASSERT_EQ(tp_nvram_write_byte(8, static_cast<uint8_t>(before ^ 0xFF), 2), 0);
  EXPECT_EQ(cache()[user_base + 8], before);
  // MA writes reach their file through the writer thread, so the file comparison below has to wait
  // for it.
  ASSERT_EQ(tp_nvram_ma_flush_wait(-1), 0);
  EXPECT_EQ(get_file(NVRAM_FXT_FILE)[0x100], written[0]);
  EXPECT_EQ(get_file(NVRAM_DA_FILE)[0x100], written[1]);
  EXPECT_EQ(get_file(NVRAM_MA_FILE)[0x100], written[2]);
  EXPECT_EQ(get_file(NVRAM_BA_FILE)[0x100], written[3]);
}

TEST_F(NvSpace, MaReadSeesAWriteBeforeTheWriterThreadStoresIt) {
  start(0xA0000);
  // Holding the writer keeps the queued change out of the file, which makes the state between the
  // write call and its storing observable without a race.
  tp_nvram_test_hold_writer(1);
  ASSERT_EQ(tp_nvram_write(0x120400, 0xCAFEF00Du, 0), 0);
  uint32_t word = 0;
  ASSERT_EQ(tp_nvram_read(0x120400, &word, 0), 0);
  EXPECT_EQ(word, 0xCAFEF00Du);
  uint32_t cached = 0;
  ASSERT_EQ(tp_nvram_cache_read(&cached, 4, 0x120400, 0), 0);
  EXPECT_EQ(cached, 0xCAFEF00Du);
  // The write has taken a sequence number that the writer has not reached. A wait of 0 therefore
  // reports -1 at once, while RAM copy and cache already hold the new word.
  EXPECT_LT(tp_nvram_ma_persisted_seq(), tp_nvram_ma_queued_seq());
  EXPECT_EQ(tp_nvram_ma_flush_wait(0), -1);
  Bytes ma = get_file(NVRAM_MA_FILE);
  EXPECT_EQ(Bytes(ma.begin() + 0x400, ma.begin() + 0x404), Bytes(da_.begin() + 0x400, da_.begin() + 0x404));
  // The writer must be released before the wait of -1, which can succeed only once the change is
  // stored.
  tp_nvram_test_hold_writer(0);
  ASSERT_EQ(tp_nvram_ma_flush_wait(-1), 0);
  ma = get_file(NVRAM_MA_FILE);
  EXPECT_EQ(Bytes(ma.begin() + 0x400, ma.begin() + 0x404), (Bytes{0x0D, 0xF0, 0xFE, 0xCA}));
}

TEST_F(NvSpace, MaWriteWithoutMemoryChangesNothing) {
  start(0xA0000);
  uint32_t before = 0;
  ASSERT_EQ(tp_nvram_read(0x120200, &before, 0), 0);
  // Both allocations have to happen before the RAM copy or the cache is touched; otherwise one of
  // the two rounds would find the new word in place.
  for (uint32_t nth : {1u, 2u}) {  // the change record, then its data copy
    tp_nvram_test_fail_alloc(nth);
    clear_log();
    // Writing the complement changes each bit, so even a partly applied write would show up in the
    // comparisons.
    EXPECT_EQ(tp_nvram_write(0x120200, ~before, 0), -1);
    EXPECT_EQ(log_count("MA change record alloc error!"), 1u);
    tp_nvram_test_fail_alloc(0);
    uint32_t after = 0;
    ASSERT_EQ(tp_nvram_read(0x120200, &after, 0), 0);
    EXPECT_EQ(after, before);
    uint32_t cached = 0;
    ASSERT_EQ(tp_nvram_cache_read(&cached, 4, 0x120200, 0), 0);
    EXPECT_EQ(cached, before);
  }
  // A failed write must not take a sequence number. With nothing queued, the wait below returns 0,
  // and the file still has its start-up content.
  EXPECT_EQ(tp_nvram_ma_queued_seq(), 0u);
  ASSERT_EQ(tp_nvram_ma_flush_wait(-1), 0);
  const Bytes ma = get_file(NVRAM_MA_FILE);
  EXPECT_EQ(Bytes(ma.begin() + 0x200, ma.begin() + 0x204), Bytes(da_.begin() + 0x200, da_.begin() + 0x204));
}

TEST_F(NvSpace, DaLongerThanTheWindowIsAddressedOnlyUpToIt) {
  // The file is 0x1234 bytes longer than the DA window. Copied in full to 0x80000 in the cache, it
  // would overwrite the start of MA at 0x120000, so the length is capped at 0xA0000 for the cache,
  // for the new MA file and for addressing.
  da_ = pattern(0xA0000 + 0x1234, 9);
  put_file(NVRAM_DA_FILE, da_);
  ASSERT_EQ(tp_nvram_init(), 0);
  EXPECT_EQ(tp_nvram_da_len(), 0xA0000u);
  EXPECT_EQ(get_file(NVRAM_MA_FILE), Bytes(da_.begin(), da_.begin() + 0xA0000));
  EXPECT_EQ(0, memcmp(cache() + 0x80000, da_.data(), 0xA0000));
  EXPECT_EQ(0, memcmp(cache() + 0x120000, da_.data(), 0xA0000));
  uint32_t word = 0;
  EXPECT_EQ(tp_nvram_read(0x11FFFC, &word, 0), 0);
  // The sum is 0x1C0000, the first address behind MA; the extra DA bytes must not become readable
  // there.
  EXPECT_EQ(tp_nvram_read(0x120000 + 0xA0000, &word, 0), -1);
  EXPECT_EQ(tp_nvram_write_byte(0x1BFFFF, 1, 0), 0);
}

TEST_F(NvSpace, EveryOperationFailsBeforeStartUpButTheCacheReadWorksOnceMapped) {
  uint32_t word = 0;
  uint8_t buf[4];
  EXPECT_EQ(tp_nvram_read(0, &word, 0), -1);
  EXPECT_EQ(tp_nvram_read_data(buf, 4, 0, 0), -1);
  EXPECT_EQ(tp_nvram_write_byte(0x12000D, 1, 0), -1);
  EXPECT_EQ(tp_nvram_write(0x120494, 0, 0), -1);
  EXPECT_EQ(tp_nvram_write(0, 0, 2), -1);
  // One text for each of the five calls above, whose addresses cover FXT, MA and address space 2:
  // the start-up test comes before any look at the address.
  EXPECT_EQ(log_count(kNotInit), 5u);
  // A start-up that fails for want of a DA file has mapped the cache already.
  ASSERT_EQ(tp_nvram_init(), -1);
  EXPECT_EQ(log_count("[NV][FLOW]: DA File open error!\n"), 1u);
  // Removes the start-up's own texts so that the next check can compare the whole log.
  clear_log();
  // A failed start-up leaves the manager uninitialised, so writes are still refused with the same
  // text, although the cache reads below succeed.
  EXPECT_EQ(tp_nvram_write_byte(0x12110A, 1, 0), -1);
  EXPECT_EQ(log_text(), kNotInit);
  EXPECT_EQ(tp_nvram_cache_read(buf, 4, 0x100, 0), 0);
  EXPECT_EQ(tp_nvram_cache_read(buf, 4, 0, 2), 0);
}

}  // namespace
}  // namespace nvtest
