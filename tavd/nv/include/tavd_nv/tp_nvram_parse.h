// Parsers of the NV manager's outside records (patch file, check record), usable on in-memory
// images: the start-up code runs the same functions on the files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <tavd_nv/tp_nvram.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives one sound patch record: write length bytes of data at offset of the MA image.
// -> 0 written, -1 failed.
typedef int32_t (*tp_nvram_patch_sink_fn)(void* ctx, uint32_t offset, const uint8_t* data,
                                          uint32_t length);

// Applies the complete 72-byte records of bytes[0, size) in order through sink; unsound
// records are logged and skipped, a trailing partial record is ignored.
// -> number of records applied; *skipped (may be NULL) = number skipped.
uint32_t tp_nvram_patch_apply_buffer(const uint8_t* bytes, size_t size, uint32_t da_len,
                                     tp_nvram_patch_sink_fn sink, void* ctx, uint32_t* skipped);

// How the image is restored after a check mismatch.
typedef struct tp_nvram_fxt_plan_st {
  uint32_t whole;     // 1: the whole image comes from the backup
  uint32_t head_len;  // else: bytes [0, head_len) are kept
  uint32_t tail_off;  //       and bytes [tail_off, tail_off + tail_len) are kept
  uint32_t tail_len;
} tp_nvram_fxt_plan_st;

// Plans the restore for the stored record and the image's current length. A record whose
// region does not lie inside its recorded length, or a recorded length above 0x80000, or a
// current length that differs from the recorded one, gives a whole restore. -> 0.
int32_t tp_nvram_fxt_plan(const tp_nvram_fxt_check_st* record, uint32_t current_len,
                          tp_nvram_fxt_plan_st* plan);

// Checksum of the record's region of an in-memory image, computed in 1024-byte chunks like
// tp_nvram_fxt_checksum; only bytes inside the image are covered. -> 0, -1 (NULL arguments).
int32_t tp_nvram_fxt_checksum_buffer(const uint8_t* image, size_t image_len,
                                     tp_nvram_fxt_check_st* record);

#ifdef __cplusplus
}
#endif
