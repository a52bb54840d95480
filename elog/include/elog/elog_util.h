// Building blocks of the event-log engine: process lookup by name, the locked byte ring,
// timers with callbacks, retried device and file writes, byte-order helpers.
#pragma once

#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#define ELOG_ERR_INVALID_PARAM (-101)
#define ELOG_ERR_NO_MEMORY (-120)

// Tag of the engine's log lines: the program name of the process that carries the engine.
extern const char* g_elog_engine_tag;
// Debug-priority line under g_elog_engine_tag.
void elog_engine_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The services' failure line "FILE-..., LINE-..., FUNC-...(), error_code=..., errno=...".
#define ELOG_FAIL_LINE(code)                                                                   \
  elog_engine_log("FILE-%s, LINE-%d, FUNC-%s(), error_code=%d, errno=%d", __FILE__, __LINE__, \
                  __func__, static_cast<int>(code), errno)

// Sleeps ms milliseconds (short engine pauses; not scaled).
void elog_sleep_ms(uint32_t ms);

// ---- Process lookup ------------------------------------------------------------------------
// pids: count slots, filled from the front and ended by 0 (at most count - 1 ids).
int find_pid_by_name(const char* name, int32_t* pids, int count);
int send_signal_by_name(const char* name, int signo);
// 0 running, -2 not running, -1 error.
int isProgramRunning(const char* name);
// /proc root of the lookup ("/proc"); tests point it at a folder of their own.
extern const char* g_elog_proc_root;
// The kill call of send_signal_by_name (kill); tests put a recorder in its place.
extern int (*g_elog_kill)(pid_t pid, int signo);

// ---- Ring buffer ---------------------------------------------------------------------------
struct RingBuf {
  uint32_t empty;
  uint32_t full;
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t read_index;
  uint32_t write_index;
  sem_t lock;
};

int32_t initializeRingBuf(RingBuf* ring, uint32_t capacity);
int32_t releaseRingBuf(RingBuf* ring);
int32_t writeRingBuf(RingBuf* ring, const uint8_t* src, uint32_t len);
int32_t readRingBuf(RingBuf* ring, uint8_t* dst, uint32_t len);
int32_t getRingBufDataLen(const RingBuf* ring);
int32_t getRingBufFreeLen(const RingBuf* ring);
int32_t isRingBufEmpty(const RingBuf* ring);
int32_t isRingBufFull(const RingBuf* ring);

// ---- Timers --------------------------------------------------------------------------------
// A slot holds a timer handle; -1 means no timer.
typedef intptr_t elog_timer_slot;
typedef void (*elog_timer_cb)(void);
void createTimer(elog_timer_slot* slot, elog_timer_cb cb);
void setTimer(elog_timer_slot* slot, int32_t msec, int32_t mode);  // mode 2: periodic
void deleteTimer(elog_timer_slot* slot);
// Inside a timer callback: the handle of the timer that expired, so the callback can tell
// whether its slot still holds that timer (-1 outside a callback).
elog_timer_slot elog_timer_firing(void);

// ---- Retried writes ------------------------------------------------------------------------
// 0 when every byte was written; -1 on bad arguments, at once on EBADF or EIO, or when the
// 100th write call still left bytes unwritten.
int32_t writeDeviceData(int fd, const uint8_t* buf, uint32_t len);
int32_t writeFileData(FILE* fp, const uint8_t* buf, uint32_t len);

// ---- Byte order ----------------------------------------------------------------------------
void elog_put_be16(uint8_t* p, uint16_t v);
void elog_put_be32(uint8_t* p, uint32_t v);
void elog_put_le16(uint8_t* p, uint16_t v);
void elog_put_le32(uint8_t* p, uint32_t v);
uint32_t elog_get_le32(const uint8_t* p);
uint32_t elog_get_be32(const uint8_t* p);
uint16_t elog_get_be16(const uint8_t* p);
uint16_t elog_get_le16(const uint8_t* p);
