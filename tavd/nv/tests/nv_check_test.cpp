// Production-test image check: checksum known answers and the check and recovery scenarios.
#include <string.h>

#include <tavd_nv/tp_nvram_parse.h>

#include "nv_fixture.h"

namespace nvtest {
namespace {

// Lays out the five words in the order tp_nvram_fxt_check_decode reads them. The copy is in host
// byte order and the decoder reads little-endian, so this relies on a little-endian host. The
// fixed 0x55 shows up as the 85 in the logged record.
Bytes check_record(uint32_t crc, uint32_t start, uint32_t length, uint32_t file_length) {
  Bytes r(20, 0);
  const uint32_t w[5] = {crc, start, length, file_length, 0x55};
  memcpy(r.data(), w, 20);
  return r;
}

// Start and length of 0 cover the whole image, as in the record itself, so the tests build
// matching records with the same call they check.
uint32_t region_crc(const Bytes& image, uint32_t start, uint32_t length) {
  tp_nvram_fxt_check_st rec{};
  rec.start = start;
  rec.length = length;
  EXPECT_EQ(tp_nvram_fxt_checksum_buffer(image.data(), image.size(), &rec), 0);
  return rec.checksum;
}

TEST(NvCrc, KnownAnswers) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // Pins this CRC variant: a change to the table, the shift direction or the four appended zeros
  // would alter the value.
  EXPECT_EQ(GenerateCRC32_ex(abc, 3, 0), 0xB37F2436u);
  EXPECT_EQ(GenerateCRC32_ex(nullptr, 0, 0), 0u);  // four zero bytes leave 0 at 0
  // Continuing from a value differs from starting at 0.
  EXPECT_NE(GenerateCRC32_ex(abc, 3, 1), 0xB37F2436u);
}

TEST(NvCrc, ChunkedChecksumDiffersFromOneCall) {
  const Bytes data = pattern(1025, 3);
  const uint32_t one = GenerateCRC32_ex(data.data(), 1025, 0);
  // Feeds the CRC of the first 1024 bytes into a second call for the last byte. Both calls append
  // four zeros, so the result differs from one pass over 1025 bytes, and the chunk size is part of
  // the checksum's definition.
  const uint32_t chunked = GenerateCRC32_ex(data.data() + 1024, 1, GenerateCRC32_ex(data.data(), 1024, 0));
  EXPECT_NE(one, chunked);
  EXPECT_EQ(region_crc(data, 0, 0), chunked);  // whole buffer, chunks of 1024
  // Exactly 1024 bytes fit one chunk, so here the chunked result equals a single call, even with
  // the region starting at offset 1.
  EXPECT_EQ(region_crc(data, 1, 1024), GenerateCRC32_ex(data.data() + 1, 1024, 0));
  const uint32_t two = GenerateCRC32_ex(data.data() + 1024, 1, 0);
  EXPECT_EQ(region_crc(data, 1024, 1), two);
  // Only bytes inside the image are covered: a region running past its end.
  EXPECT_EQ(region_crc(data, 1000, 5000), GenerateCRC32_ex(data.data() + 1000, 25, 0));
}

// Each test sets up a good image, record and backups, then overwrites the live files with damage
// and looks at what the check puts back.
class NvCheck : public NvFixture {
 protected:
  void SetUp() override {
    NvFixture::SetUp();
    good_ = pattern(NVRAM_FXT_SIZE, 41);
  }
  // Writes image and record as the known-good state and makes their backups.
  void known_good(const Bytes& record) {
    put_file(NVRAM_FXT_FILE, good_);
    put_file(NVRAM_FXT_CHECK_FILE, record);
    // The backup copies what is on disk now, so known_good has to run before a test writes its
    // damaged image.
    ASSERT_EQ(tp_os_fxt_file_backup(host(NVRAM_FXT_FILE).c_str()), 0);
    ASSERT_EQ(tp_os_fxt_file_backup(host(NVRAM_FXT_CHECK_FILE).c_str()), 0);
  }
  Bytes good_;
};

TEST_F(NvCheck, NoCheckFileComputesAndRestoresNothing) {
  put_file(NVRAM_FXT_FILE, good_);
  ASSERT_EQ(tp_os_fxt_file_backup(host(NVRAM_FXT_FILE).c_str()), 0);
  Bytes damaged = good_;
  // A backup of the intact image exists, so the flipped bit surviving shows that without a check
  // record the check does not restore, rather than that it could not.
  damaged[5] ^= 1;
  put_file(NVRAM_FXT_FILE, damaged);
  tp_nvram_fxt_startup_check();
  EXPECT_EQ(get_file(NVRAM_FXT_FILE), damaged);
  EXPECT_EQ(log_text(), "");
}

TEST_F(NvCheck, WholeFileMismatchRestoresImageAndRecord) {
  const Bytes record = check_record(region_crc(good_, 0, 0), 0, 0, NVRAM_FXT_SIZE);
  known_good(record);
  Bytes damaged = good_;
  damaged[0x40000] ^= 0xFF;
  put_file(NVRAM_FXT_FILE, damaged);
  // The live record is replaced as well, with checksum 1. The log line expected below carries that
  // 1, and 524288 is 0x80000, while the file ends up equal to the backed-up record.
  put_file(NVRAM_FXT_CHECK_FILE, check_record(1, 0, 0, NVRAM_FXT_SIZE));
  tp_nvram_fxt_startup_check();
  EXPECT_EQ(get_file(NVRAM_FXT_FILE), good_);
  EXPECT_EQ(get_file(NVRAM_FXT_CHECK_FILE), record);
  EXPECT_EQ(log_count("[NV][FLOW]: NVRAM fxt back file:ori_checksum={1,524288,0,0,85}.\n"), 1u);
  EXPECT_EQ(log_count("[NV][FLOW]: NVRAM fxt back file:cur_checksum={"), 1u);
  EXPECT_EQ(log_count("[NV][FLOW]INFO: back up all FXT file\n"), 1u);
}

TEST_F(NvCheck, MatchingImageIsLeftAlone) {
  // The record covers 0x1000 to 0x2FFF. The changed byte at 0x10 lies before it, so the checksum
  // still matches and the change must survive.
  known_good(check_record(region_crc(good_, 0x1000, 0x2000), 0x1000, 0x2000, NVRAM_FXT_SIZE));
  Bytes outside = good_;
  outside[0x10] ^= 0xFF;  // outside the covered region: not checked
  put_file(NVRAM_FXT_FILE, outside);
  tp_nvram_fxt_startup_check();
  EXPECT_EQ(get_file(NVRAM_FXT_FILE), outside);
  EXPECT_EQ(log_count("recover"), 0u);
}

TEST_F(NvCheck, RegionMismatchRestoresOnlyTheRegion) {
  // The region runs from 0x1000 to 0x33FF, so 0x3400 is the first tail byte. Changing that byte
  // catches a restore that copies one byte too many.
  const uint32_t start = 0x1000, length = 0x2400;  // not a multiple of 1024 at its end
  known_good(check_record(region_crc(good_, start, length), start, length, NVRAM_FXT_SIZE));
  Bytes current = good_;
  current[0x10] ^= 0xFF;             // head
  current[start + 0x123] ^= 0xFF;    // region
  current[start + length] ^= 0xFF;   // first byte of the tail
  current[NVRAM_FXT_SIZE - 1] ^= 0xFF;
  put_file(NVRAM_FXT_FILE, current);
  tp_nvram_fxt_startup_check();
  // The expected image is the damaged one with the single region byte at 0x1123 repaired; the
  // three changes in head and tail have to stay.
  Bytes expect = current;
  expect[start + 0x123] = good_[start + 0x123];
  EXPECT_EQ(get_file(NVRAM_FXT_FILE), expect);
  EXPECT_EQ(log_count("[NV][FLOW]INFO: head and end existed now, recover fxt data both!\n"), 1u);
}

TEST_F(NvCheck, LengthMismatchRestoresTheWholeImage) {
  known_good(check_record(region_crc(good_, 0x1000, 0x2000), 0x1000, 0x2000, NVRAM_FXT_SIZE));
  // The cut at 0x40000 leaves the region 0x1000 to 0x2FFF inside the file, so a region restore
  // would look possible. The length differs from the recorded 0x80000, and that makes the plan a
  // whole restore, which also repairs the byte at 0x10.
  Bytes truncated(good_.begin(), good_.begin() + 0x40000);
  truncated[0x1800] ^= 0xFF;
  truncated[0x10] ^= 0xFF;
  put_file(NVRAM_FXT_FILE, truncated);
  tp_nvram_fxt_startup_check();
  EXPECT_EQ(get_file(NVRAM_FXT_FILE), good_);
  EXPECT_EQ(log_count("[NV][FLOW]INFO: current file length is not equal to original length, fxt "
                      "data damaged!\n"),
            1u);
}

TEST_F(NvCheck, RecordRegionOutsideTheImageRestoresWhole) {
  struct Row {
    uint32_t start, length, file_length;
  } const rows[] = {
      {0x7F000, 0x2000, NVRAM_FXT_SIZE},   // runs past the recorded length
      {0xFFFFF000, 0x2000, NVRAM_FXT_SIZE},  // start + length wraps in 32 bits
      {0x1000, 0x1000, 0x100000},          // recorded length above 0x80000
  };
  for (const Row& r : rows) {
    clear_log();
    // The unsound record goes into the backup too, so restoring the record does not yield a sound
    // one, and the check has to fall back to the whole image.
    known_good(check_record(0x12345678, r.start, r.length, r.file_length));
    Bytes current = good_;
    // Offset 0x10 lies outside the region of each row, so its repair proves a whole restore. The
    // first row ends at 0x81000 and the second would wrap to 0x1000.
    current[0x10] ^= 0xFF;
    put_file(NVRAM_FXT_FILE, current);
    tp_nvram_fxt_startup_check();
    EXPECT_EQ(get_file(NVRAM_FXT_FILE), good_) << r.start;
    EXPECT_EQ(log_count("[NV][FLOW]ERR: check record is invalid!\n"), 1u);
    EXPECT_EQ(log_count("is invalid, recover fxt data whole!"), 1u);
  }
}

TEST_F(NvCheck, MissingImageIsTakenFromTheBackupNotCreatedBlank) {
  const Bytes record = check_record(region_crc(good_, 0x1000, 0x2000), 0x1000, 0x2000, NVRAM_FXT_SIZE);
  known_good(record);
  remove_file(NVRAM_FXT_FILE);
  // Start-up needs a DA file to succeed; its content does not matter to this test.
  put_file(NVRAM_DA_FILE, pattern(0x2000, 1));
  ASSERT_EQ(tp_nvram_init(), 0);
  EXPECT_EQ(get_file(NVRAM_FXT_FILE), good_);
  EXPECT_EQ(get_file(NVRAM_FXT_CHECK_FILE), record);
  EXPECT_EQ(log_count("[NV][FLOW]ERR: fxt data missing, recover fxt data whole!\n"), 1u);
  EXPECT_EQ(0, memcmp(cache(), good_.data(), NVRAM_FXT_SIZE));
}

TEST_F(NvCheck, RecoverAllFailsWhenEitherRestoreFails) {
  // No backups at all.
  put_file(NVRAM_FXT_FILE, good_);
  put_file(NVRAM_FXT_CHECK_FILE, check_record(0, 0, 0, NVRAM_FXT_SIZE));
  EXPECT_EQ(tp_nvram_fxt_recover_all(), -1);
  // A backup of the check record only: the image's restore fails.
  ASSERT_EQ(tp_os_fxt_file_backup(host(NVRAM_FXT_CHECK_FILE).c_str()), 0);
  // Drops the text of the first failure, so the count below belongs to the call with just the
  // record's backup in place.
  clear_log();
  EXPECT_EQ(tp_nvram_fxt_recover_all(), -1);
  EXPECT_EQ(log_count("[NV][FLOW]ERR: recover all fail\n"), 1u);
  // Both backups present.
  ASSERT_EQ(tp_os_fxt_file_backup(host(NVRAM_FXT_FILE).c_str()), 0);
  EXPECT_EQ(tp_nvram_fxt_recover_all(), 0);
  // No backup of the check record: tp_nvram_fxt_check fails at once.
  remove_file((std::string(NVRAM_FXT_CHECK_FILE) + ".bak1").c_str());
  // The image's backup is still there at this point, so the failure comes from the missing record
  // backup alone, and the exact log match shows that nothing further was reported.
  clear_log();
  EXPECT_EQ(tp_nvram_fxt_check(), -1);
  EXPECT_EQ(log_text(), "[NV][FLOW]ERR: recover check sum fail\n");
}

TEST_F(NvCheck, StartUpRunsTheCheckBeforeOpeningTheImage) {
  const Bytes record = check_record(region_crc(good_, 0, 0), 0, 0, NVRAM_FXT_SIZE);
  known_good(record);
  Bytes damaged = good_;
  damaged[7] ^= 1;
  put_file(NVRAM_FXT_FILE, damaged);
  put_file(NVRAM_DA_FILE, pattern(0x2000, 1));
  ASSERT_EQ(tp_nvram_init(), 0);
  EXPECT_EQ(get_file(NVRAM_FXT_FILE), good_);
  // The cache holding the repaired byte 7 shows that the image was restored before it was loaded;
  // a later repair would fix the file and leave the damaged byte in the cache.
  EXPECT_EQ(0, memcmp(cache(), good_.data(), NVRAM_FXT_SIZE));
}

// Exercises the planner without files. The second row gives head 0x100, tail offset 0x300 and tail
// length 0x7FD00. The fourth region fills the image and stays a region plan with empty head and
// tail. The fifth overruns by one byte, the sixth would wrap to 1, and the last exceeds the
// allowed file length.
TEST(NvCheckPlan, RegionsAndWholeRestores) {
  struct Row {
    uint32_t start, length, file_length, current;
    tp_nvram_fxt_plan_st plan;
  } const rows[] = {
      {0, 0, 0x80000, 0x80000, {1, 0, 0, 0}},
      {0x100, 0x200, 0x80000, 0x80000, {0, 0x100, 0x300, 0x80000 - 0x300}},
      {0x100, 0x200, 0x80000, 0x7FFFF, {1, 0, 0, 0}},
      {0, 0x80000, 0x80000, 0x80000, {0, 0, 0x80000, 0}},
      {1, 0x80000, 0x80000, 0x80000, {1, 0, 0, 0}},
      {0xFFFFFFFF, 2, 0x80000, 0x80000, {1, 0, 0, 0}},
      {0x100, 0x200, 0x80001, 0x80001, {1, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    tp_nvram_fxt_check_st rec{0, r.start, r.length, r.file_length, 0};
    tp_nvram_fxt_plan_st plan{};
    // Each row expects 0, since a whole restore is a valid plan and not an error.
    ASSERT_EQ(tp_nvram_fxt_plan(&rec, r.current, &plan), 0);
    EXPECT_EQ(plan.whole, r.plan.whole) << r.start;
    EXPECT_EQ(plan.head_len, r.plan.head_len);
    EXPECT_EQ(plan.tail_off, r.plan.tail_off);
    EXPECT_EQ(plan.tail_len, r.plan.tail_len);
  }
}

}  // namespace
}  // namespace nvtest
