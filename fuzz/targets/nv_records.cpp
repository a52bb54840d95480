// NV patch files and image check records on in-memory images: a patch record is written only
// inside its MA image, and a restore plan keeps only bytes inside the current image.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <tavd_nv/tp_nvram_parse.h>

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

extern "C" void tp_os_str_printf(uint32_t, uint32_t, const char*, ...) {}

namespace {

struct Image {
  std::vector<uint8_t> bytes;
  uint32_t writes = 0;
};

int32_t sink(void* ctx, uint32_t offset, const uint8_t* data, uint32_t length) {
  auto* img = static_cast<Image*>(ctx);
  CHECK(length <= NVRAM_PATCH_DATA_MAX);
  CHECK(static_cast<uint64_t>(offset) + length <= img->bytes.size());
  if (length > 0) memcpy(img->bytes.data() + offset, data, length);
  img->writes++;
  return 0;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void fuzz_patch(const uint8_t* data, size_t size) {
  if (size < 4) return;
  // The MA image: up to the longest addressed DA, here kept small enough to fuzz fast.
  const uint32_t da_len = le32(data) % (0x4000 + 1);
  Image img;
  img.bytes.assign(da_len, 0xEE);
  uint32_t skipped = 0;
  const uint32_t applied =
      tp_nvram_patch_apply_buffer(data + 4, size - 4, da_len, sink, &img, &skipped);
  CHECK(applied == img.writes);
  CHECK(applied + skipped == (size - 4) / NVRAM_PATCH_REC_SIZE);
}

void fuzz_check(const uint8_t* data, size_t size) {
  if (size < NVRAM_CHECK_REC_SIZE) return;
  tp_nvram_fxt_check_st rec{};
  const bool sound = tp_nvram_fxt_check_decode(data, &rec) == 0;
  CHECK(!sound || (rec.file_length <= NVRAM_CHECK_MAX_LEN &&
                   static_cast<uint64_t>(rec.start) + rec.length <= rec.file_length));
  const std::vector<uint8_t> current(data + NVRAM_CHECK_REC_SIZE, data + size);
  tp_nvram_fxt_check_st cur = rec;
  CHECK(tp_nvram_fxt_checksum_buffer(current.data(), current.size(), &cur) == 0);

  tp_nvram_fxt_plan_st plan{};
  CHECK(tp_nvram_fxt_plan(&rec, static_cast<uint32_t>(current.size()), &plan) == 0);
  if (plan.whole) return;
  CHECK(sound);
  CHECK(current.size() == rec.file_length);
  CHECK(plan.head_len <= current.size());
  CHECK(static_cast<uint64_t>(plan.tail_off) + plan.tail_len == current.size());
  // Restore: the backup whole, then the current head and tail over it.
  std::vector<uint8_t> restored(current.size(), 0x5A);
  memcpy(restored.data(), current.data(), plan.head_len);
  memcpy(restored.data() + plan.tail_off, current.data() + plan.tail_off, plan.tail_len);
  for (size_t i = plan.head_len; i < plan.tail_off; i++) CHECK(restored[i] == 0x5A);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) fuzz_patch(data + 1, size - 1);
  else fuzz_check(data + 1, size - 1);
  return 0;
}
