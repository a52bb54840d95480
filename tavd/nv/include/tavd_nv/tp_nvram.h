// NV manager of the AT channel daemon: the modem's non-volatile data kept in files on the
// application processor, served as one flat NV address space (plus the user-data space) and
// mirrored into the modem NV cache.
//
// All operations return 0 on success and -1 on failure unless noted otherwise.
#pragma once

#include <stdint.h>

#include <tav/tav_os.h>

#include "tavd_nv/nv_fxt_layout.h"

// ---- Address-space selectors ("as") ---------------------------------------------------------
#define NVRAM_INTERNAL_SELECT 0u   // the internal NV address space (FXT, DA, MA, BA windows)
#define NVRAM_EXTERNAL_SELECT 1u   // external NV: never supported
#define NVRAM_USER_DATA_SELECT 2u  // user data: 0 up to g_js_flash_nvram_data_size

// ---- Internal NV address map ------------------------------------------------------------------
#define NVRAM_FXT_BASE 0x00000000u
#define NVRAM_FXT_WIDTH 0x00080000u
#define NVRAM_DA_BASE 0x00080000u
#define NVRAM_DA_WIDTH 0x000A0000u
#define NVRAM_MA_BASE 0x00120000u
#define NVRAM_MA_WIDTH 0x000A0000u
#define NVRAM_BA_BASE 0x001C0000u
#define NVRAM_BA_WIDTH 0x00080000u

#define NVRAM_FXT_SIZE 0x00080000u     // production-test image length (524288)
#define NVRAM_DA_MAX_LEN 0x000A0000u   // at most this much of the DA file is addressed (655360)
#define NVRAM_CHECK_REC_SIZE 20u
#define NVRAM_CHECK_MAX_LEN 0x00080000u
#define NVRAM_PATCH_REC_SIZE 72u
#define NVRAM_PATCH_DATA_MAX 64u
#define NVRAM_STATUS_REC_SIZE 4u
#define NVRAM_QUEUE_DEPTH 1000u

// ---- Files -------------------------------------------------------------------------------------
#define NVRAM_FXT_FILE "/fxt/nvram_fxt_data.bin"
#define NVRAM_FXT_CHECK_FILE "/fxt/nvram_fxt_check_data.bin"
#define NVRAM_DA_FILE "/data/kestrova/nvram/nvram_sysconfig_da.bin"
#define NVRAM_MA_FILE "/data/kestrova/nvram/nvram_sysconfig_ma.bin"
#define NVRAM_BA_FILE "/data/kestrova/nvram/nvram_sysconfig_ba.bin"
#define NVRAM_USER_DATA_FILE "/data/kestrova/nvram/nvram_user_data.bin"
#define NVRAM_STATUS_LOG_FILE "/data/kestrova/nvram/nvram.log"
#define NVRAM_PATCH_FILE "/data/nvram_bak.bin"

// ---- MA items the daemon itself uses (NV addresses) ------------------------------------------
#define NVRAM_ADDR_MASS_PRODUCTION 0x0012000Du  // byte: 1 "ro.build.mass.production"=false, else 2
#define NVRAM_ADDR_AT_SHELL_MODE 0x00120400u    // word
#define NVRAM_ADDR_PHONE_CFG(phone) (0x0012040Cu + 12u * (uint32_t)(phone))  // 12 bytes
#define NVRAM_PHONE_CFG_LEN 12u
#define NVRAM_ADDR_TRANSFER_COM_MASK 0x0012043Cu  // word
#define NVRAM_ADDR_MUX_COM_MASK 0x00120440u       // word
#define NVRAM_ADDR_URC_COM_ID 0x00120488u         // word
#define NVRAM_ADDR_URC_MUX_LINK 0x0012048Cu       // word
#define NVRAM_ADDR_FXT_RUN_FLAG 0x00120494u       // word: 1 in fxt mode, else 0
#define NVRAM_ADDR_ELOG_SWITCH 0x00120498u        // byte: 0x60 at start-up
#define NVRAM_ADDR_USAT_SWITCH 0x0012110Au        // byte: 1 at start-up

#ifdef __cplusplus
extern "C" {
#endif

// Stored 20-byte check record of the production-test image (five little-endian u32 words).
typedef struct tp_nvram_fxt_check_st {
  uint32_t checksum;      // word 1
  uint32_t start;         // word 2: region start
  uint32_t length;        // word 3: region length (start 0 + length 0 = whole file)
  uint32_t file_length;   // word 4: image length when the record was made
  uint32_t reserved;      // word 5: only printed
} tp_nvram_fxt_check_st;

// Stored 72-byte patch record of "/data/nvram_bak.bin".
typedef struct tp_nvram_patch_rec_st {
  uint32_t offset;  // MA file offset
  uint32_t length;  // data bytes to write (applied only when <= 64 and inside DA)
  uint8_t data[NVRAM_PATCH_DATA_MAX];
} tp_nvram_patch_rec_st;

// Queued MA change, owned by the writer thread once posted on "NV_Q".
typedef struct tp_nvram_ma_change_st {
  uint8_t* data;    // private copy of the written bytes
  uint32_t offset;  // MA offset (address less NVRAM_MA_BASE)
  uint32_t length;  // 1 or 4
  uint64_t seq;     // write sequence number (1, 2, ...) reported by tp_nvram_ma_persisted_seq
} tp_nvram_ma_change_st;

// ---- Start-up and close -------------------------------------------------------------------------
int32_t tp_nvram_init(void);           // 0 started (or already started), -1 failed
int32_t tp_nvram_delete(void);         // drains "NV_Q", backs MA up to BA, closes; -1 backup failed
int32_t g_nvram_resume_init(void);     // 0
int32_t tp_nvram_sync_shm_data(void);  // loads FXT, DA and MA into the modem NV cache
int32_t tp_nvram_backup_param_setting(void);  // makes BA equal to MA
int32_t htp_nvram_data_exchange(void);        // SIM-standby swap on the MA file
int32_t tp_nvram_apply_patch_file(tp_file_st* ma_file);  // 0 applied, -1 no/unreadable file
// Writer thread entry (started by tp_nvram_init as "thread_man_nvram").
void thread_man_nvram(void* arg);

// ---- Reads and writes ---------------------------------------------------------------------------
int32_t tp_nvram_read(uint32_t address, uint32_t* value, uint32_t as);
int32_t tp_nvram_read_data(void* buffer, uint32_t length, uint32_t address, uint32_t as);
int32_t tp_nvram_cache_read(void* buffer, uint32_t length, uint32_t address, uint32_t as);
int32_t tp_nvram_write_byte(uint32_t address, uint8_t value, uint32_t as);
int32_t tp_nvram_write(uint32_t address, uint32_t value, uint32_t as);
// Block write to FXT, DA, MA (one MA change), BA or user data; same window rules as
// tp_nvram_read_data. Used by nvtool and tests.
int32_t tp_nvram_write_data(const void* buffer, uint32_t length, uint32_t address, uint32_t as);

// ---- MA write-through state ---------------------------------------------------------------------
// Sequence number of the last MA change queued (0 = none yet).
uint64_t tp_nvram_ma_queued_seq(void);
// Sequence number of the last MA change that the writer thread wrote and synchronised to disk.
uint64_t tp_nvram_ma_persisted_seq(void);
// Waits until every MA change queued before the call is on disk. timeout_ms < 0: no limit.
// -> 0, or -1 on time-out or when the manager is not running.
int32_t tp_nvram_ma_flush_wait(int32_t timeout_ms);
// da_len of this start-up (0 before start-up).
uint32_t tp_nvram_da_len(void);

// ---- Production-test image check and recovery --------------------------------------------------
void InitTabCRC32(void);
uint32_t GenerateCRC32_ex(const uint8_t* data, uint32_t n, uint32_t crc);
int32_t tp_nvram_fxt_checksum(tp_nvram_fxt_check_st* record);
int32_t tp_nvram_fxt_check(void);
int32_t tp_nvram_fxt_recover_all(void);
// Start-up check (step 4 of tp_nvram_init): runs only when the check file exists.
void tp_nvram_fxt_startup_check(void);
// Decodes a stored 20-byte record. -> 0, or -1 when the region is not sound
// (start + length > file_length or file_length > NVRAM_CHECK_MAX_LEN, computed without overflow).
int32_t tp_nvram_fxt_check_decode(const uint8_t bytes[NVRAM_CHECK_REC_SIZE],
                                  tp_nvram_fxt_check_st* record);

// ---- Patch records ------------------------------------------------------------------------------
// Decodes one stored 72-byte patch record. -> 0 when it may be applied to a DA/MA of da_len
// bytes (length <= 64, offset + length <= da_len without overflow), else -1.
int32_t tp_nvram_patch_decode(const uint8_t bytes[NVRAM_PATCH_REC_SIZE], uint32_t da_len,
                              tp_nvram_patch_rec_st* record);

#ifdef __cplusplus
}
#endif
