// Parsers of the NV manager's outside records: the patch records, the image check record and
// its chunked checksum. They work on bytes in memory; the start-up code feeds them the files.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "nv_internal.h"
#include <tavd_nv/tp_nvram_parse.h>

using namespace tavd_nv;

namespace {

// InitTabCRC32 fills this once under g_crc_once and GenerateCRC32_ex calls it before indexing, so
// the lookups need no lock.
uint32_t g_crc_table[256];
std::once_flag g_crc_once;

// The sum is taken in 64 bits because start 0xFFFFF000 plus length 0x2000 would wrap to 0x1000 in
// 32 bits and pass. A region ending exactly at file_length is sound.
bool record_sound(const tp_nvram_fxt_check_st& r) {
  return r.file_length <= NVRAM_CHECK_MAX_LEN &&
         static_cast<uint64_t>(r.start) + r.length <= r.file_length;
}

// Assembles the value byte by byte, so neither host byte order nor alignment of p matters: 78 56
// 34 12 gives 0x12345678. The casts come before the shifts to keep the top byte out of signed int.
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

namespace tavd_nv {

// Applies one complete record; -> 1 applied, 0 skipped as unsound, -1 write failed (logged).
int32_t nv_patch_apply_one(const uint8_t bytes[NVRAM_PATCH_REC_SIZE], uint32_t da_len,
                           tp_nvram_patch_sink_fn sink, void* ctx) {
  tp_nvram_patch_rec_st rec{};
  if (tp_nvram_patch_decode(bytes, da_len, &rec) != 0) {
    // The decoder stores offset and length before it judges them, so a refused record is still
    // logged with its own numbers.
    NV_ERR("[NV][FLOW]: skip patch record offset=0x%X,length=%u!\n", rec.offset, rec.length);
    return 0;
  }
  if (sink(ctx, rec.offset, rec.data, rec.length) != 0) {
    NV_ERR("[NV][FLOW]: write patch record offset=0x%X,length=%u error!\n", rec.offset,
           rec.length);
    return -1;
  }
  // The logged value is the first four data bytes whatever rec.length says; with a length of 1,
  // three of them were not handed to the sink.
  NV_FLOW("[NV][FLOW]: write offset=0x%X,length=%d,value=0x%02X!\n", rec.offset,
          static_cast<int32_t>(rec.length), get_le32(rec.data));
  return 1;
}

}  // namespace tavd_nv

extern "C" {

void InitTabCRC32(void) {
  std::call_once(g_crc_once, [] {
    nv_log(kCrcModule, TP_OS_LOG_FLOW, "[FXT][FUNC]: InitTabCRC32() \n");
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // The table is built with right shifts, while GenerateCRC32_ex shifts left and indexes by
      // the top byte. The results therefore differ from zlib's crc32, and changing either side
      // alone invalidates every stored checksum.
      for (int k = 0; k < 8; k++) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
      g_crc_table[i] = c;
    }
  });
}

// Runs the data plus four appended zero bytes through the table, starting from crc. The zeros are
// added in each call, so two chained calls do not equal one call over the joined bytes. Null data
// with n above 0 counts as n zero bytes; a failed allocation returns 0xFFFFFFFF.
uint32_t GenerateCRC32_ex(const uint8_t* data, uint32_t n, uint32_t crc) {
  nv_log(kCrcModule, TP_OS_LOG_FLOW, "[FXT][FUNC]: GenerateCRC32_ex() \n");
  InitTabCRC32();
  const size_t total = static_cast<size_t>(n) + 4;
  auto* scratch = static_cast<uint8_t*>(nv_alloc(total));
  if (scratch == nullptr) return 0xFFFFFFFFu;
  if (n > 0 && data != nullptr) memcpy(scratch, data, n);
  else if (n > 0) memset(scratch, 0, n);
  memset(scratch + n, 0, 4);
  for (size_t i = 0; i < total; i++) {
    // A byte enters at the low end and becomes the table index four steps later, which is why the
    // four zeros are needed to bring the last data byte through.
    crc = ((crc << 8) | scratch[i]) ^ g_crc_table[crc >> 24];
  }
  nv_free(scratch);
  return crc;
}

int32_t tp_nvram_fxt_check_decode(const uint8_t bytes[NVRAM_CHECK_REC_SIZE],
                                  tp_nvram_fxt_check_st* record) {
  if (bytes == nullptr || record == nullptr) return -1;
  // All fields are stored before the check, so on a -1 for an unsound record the caller can still
  // read what it held.
  record->checksum = get_le32(bytes);
  record->start = get_le32(bytes + 4);
  record->length = get_le32(bytes + 8);
  record->file_length = get_le32(bytes + 12);
  record->reserved = get_le32(bytes + 16);
  return record_sound(*record) ? 0 : -1;
}

int32_t tp_nvram_fxt_plan(const tp_nvram_fxt_check_st* record, uint32_t current_len,
                          tp_nvram_fxt_plan_st* plan) {
  if (record == nullptr || plan == nullptr) return -1;
  *plan = tp_nvram_fxt_plan_st{1, 0, 0, 0};
  // Zero start and length mean the whole file. Taken as a region they would be empty, with the
  // entire file as tail, and nothing would be restored.
  if (record->start == 0 && record->length == 0) return 0;
  // An unsound record or another file length keeps the whole-file plan and still returns 0. Past
  // this line the sums below cannot wrap: start 0x100, length 0x200 and file_length 0x80000 give
  // head 0x100, tail offset 0x300 and tail length 0x7FD00.
  if (!record_sound(*record) || current_len != record->file_length) return 0;
  plan->whole = 0;
  plan->head_len = record->start;
  plan->tail_off = record->start + record->length;
  plan->tail_len = record->file_length - plan->tail_off;
  return 0;
}

int32_t tp_nvram_fxt_checksum_buffer(const uint8_t* image, size_t image_len,
                                     tp_nvram_fxt_check_st* record) {
  if ((image == nullptr && image_len > 0) || record == nullptr) return -1;
  uint8_t buffer[kCrcChunk];
  size_t pos = 0;
  uint64_t length = 0;
  if (record->start == 0 && record->length == 0) {
    length = image_len;
  } else {
    pos = record->start;
    length = record->length;
  }
  record->checksum = chunked_crc(buffer, length, [&](uint8_t* b, uint32_t want) -> uint32_t {
    // This exit keeps the subtraction below from wrapping. With 1025 bytes and start 1000, the
    // first call delivers 25 bytes and the next one 0, however long the recorded region is.
    if (pos >= image_len) return 0;
    const size_t n = image_len - pos < want ? image_len - pos : want;
    memcpy(b, image + pos, n);
    pos += n;
    return static_cast<uint32_t>(n);
  });
  return 0;
}


int32_t tp_nvram_patch_decode(const uint8_t bytes[NVRAM_PATCH_REC_SIZE], uint32_t da_len,
                              tp_nvram_patch_rec_st* record) {
  if (bytes == nullptr || record == nullptr) return -1;
  record->offset = get_le32(bytes);
  record->length = get_le32(bytes + 4);
  memcpy(record->data, bytes + 8, NVRAM_PATCH_DATA_MAX);
  if (record->length > NVRAM_PATCH_DATA_MAX) return -1;
  // A record may end exactly at da_len. The 64-bit sum keeps a large offset from wrapping back
  // into range.
  if (static_cast<uint64_t>(record->offset) + record->length > da_len) return -1;
  return 0;
}

uint32_t tp_nvram_patch_apply_buffer(const uint8_t* bytes, size_t size, uint32_t da_len,
                                     tp_nvram_patch_sink_fn sink, void* ctx, uint32_t* skipped) {
  uint32_t applied = 0;
  uint32_t bad = 0;
  if (bytes != nullptr && sink != nullptr) {
    // pos advances while a full record remains, so size - pos cannot wrap. A shorter rest at the
    // end is ignored and counted neither as applied nor as skipped.
    for (size_t pos = 0; size - pos >= NVRAM_PATCH_REC_SIZE; pos += NVRAM_PATCH_REC_SIZE) {
      // A failed sink write counts as skipped too, and the loop goes on with the next record.
      if (nv_patch_apply_one(bytes + pos, da_len, sink, ctx) == 1) applied++;
      else bad++;
    }
  }
  if (skipped != nullptr) *skipped = bad;
  return applied;
}

}  // extern "C"
