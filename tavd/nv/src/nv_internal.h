// State and helpers shared by the NV manager's source files.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include <tav/tav_os.h>
#include <tavd_nv/tp_nvram.h>
#include <tavd_nv/tp_nvram_parse.h>

namespace tavd_nv {

constexpr uint32_t kModule = 4;       // NV manager
constexpr uint32_t kCrcModule = 2;    // checksum traces

// Formats and logs one text (hook first, then the OS log).
void nv_log(uint32_t module, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
#define NV_FLOW(...) ::tavd_nv::nv_log(::tavd_nv::kModule, TP_OS_LOG_FLOW, __VA_ARGS__)
#define NV_ERR(...) ::tavd_nv::nv_log(::tavd_nv::kModule, TP_OS_LOG_ERROR, __VA_ARGS__)

// Path of a board file under the test root (the board path itself in service use).
std::string nv_path(const char* board_path);

// Buffer allocation of the manager (honours the test's failure injection). size 0 -> 1 byte.
void* nv_alloc(size_t size);
void nv_free(void* p);

// Writes data to "<path>.tmp", syncs it, renames it over path and syncs the folder.
// -> a handle opened for update on the new file, or NULL (path left as it was).
tp_file_st* nv_replace_file(const std::string& path, const uint8_t* data, size_t length);

constexpr uint32_t kCrcChunk = 1024;

// Continues the checksum over length bytes taken from read(buffer, want) -> bytes read, in
// chunks of 1024; stops at the first short read, so only bytes actually read are covered.
template <typename Reader>
uint32_t chunked_crc(uint8_t* buffer, uint64_t length, Reader read) {
  uint32_t crc = 0;
  uint64_t remaining = length;
  while (remaining > 0) {
    const uint32_t want = remaining > kCrcChunk ? kCrcChunk : static_cast<uint32_t>(remaining);
    const uint32_t got = read(buffer, want);
    if (got > 0) crc = GenerateCRC32_ex(buffer, got, crc);
    if (got < want) break;
    remaining -= want;
  }
  return crc;
}

// Applies one complete patch record; -> 1 applied, 0 skipped as unsound, -1 write failed.
int32_t nv_patch_apply_one(const uint8_t bytes[NVRAM_PATCH_REC_SIZE], uint32_t da_len,
                           tp_nvram_patch_sink_fn sink, void* ctx);

// The FXT handle of the manager (NULL when closed); the check code closes and reopens it.
extern tp_file_st* g_fxt_file;
// Lock id of "nvram_fxt_mutex" (-1 before start-up).
extern int32_t g_fxt_mutex;

}  // namespace tavd_nv
