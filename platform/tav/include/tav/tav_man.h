// Port services of the AT channel daemon: named pseudo-terminals, device ports and serial
// ports. Handles are small non-negative integers; -1 means failure.
#pragma once

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
#include <atomic>
#endif

// tp_man_comm_pty_recv: the client side of the pseudo-terminal is gone.
#define TP_MAN_PTY_LINK_LOST (-10)
// Size of the record of pty_close_single_expand and offset of its name field.
#define TP_MAN_PTY_RECORD_SIZE 80
#define TP_MAN_PTY_RECORD_NAME_OFFSET 40
// Default modem device (tp_man_comm_set_device, "UART" port).
#define TP_MAN_DEFAULT_MODEM_DEVICE "/dev/ttyMDM0"

#ifdef __cplusplus
extern "C" {
#endif

// Pseudo-terminal record of pty_close_single_expand (80 bytes, zero-filled by the caller,
// name at byte 40).
typedef struct tp_man_pty_record_st {
  int32_t ptm_fd;           // not used by pty_close_single_expand
  char pts_name[36];        // not used by pty_close_single_expand
  char mapping_name[40];    // the published path, e.g. "/dev/TTYTAV01"
} tp_man_pty_record_st;

// ---- Named pseudo-terminals --------------------------------------------------------------
// Makes a pseudo-terminal in raw mode and publishes its client side under name (a symbolic
// link, e.g. "/dev/TTYTAV01" -> "/dev/pts/3"; the client device gets mode 0660, owner
// 1000:1001 when the owner can be set). An old file or link at name is replaced.
// -> handle, *error = 0; on failure -1 and *error = -1 (error may be NULL).
int32_t tp_man_comm_pty_open(const char* name, int32_t* error);
// Removes the link and closes the pseudo-terminal. -> 0 or -1 (bad handle).
int32_t tp_man_comm_pty_close(int32_t handle);
// Waits up to timeout_ms (TP_OS_WAIT_FOREVER: no limit) for bytes from the client and reads
// at most size of them. -> bytes read (> 0), 0 when nothing came in time or the calling
// thread was woken (tp_os_thread_wake) or deleted, or TP_MAN_PTY_LINK_LOST (-10) once for
// each departure of a client (its last holder closed the client side). At a departure the
// pty is made as published again: input and output flushed, its mode set back (a client may
// have changed it). While no client holds it, further calls wait for the next client's
// open, without waking in between, and never return early, so a loop around this call
// neither spins nor polls. *length_out (may be NULL) = bytes read, 0 on 0 or -10.
// -> -1 for a bad handle or a handle being closed.
int32_t tp_man_comm_pty_recv(int32_t handle, uint8_t* buffer, uint32_t size,
                             uint32_t* length_out, int32_t timeout_ms);
// Writes all length bytes; timeout_ms < 0 blocks until done (while the client reads
// nothing it stays blocked). A write blocked longer than the write-time-out setting (3 s
// by default, configuration key pty_write_timeout_ms) counts in pty_write_timeout_count
// until it ends. Bytes for a client that left are dropped, never kept for the next one: the
// write ends when no client holds the client side. -> bytes written (less than length on
// time-out or without a client), -1 on error.
int32_t tp_man_comm_pty_send(int32_t handle, const uint8_t* data, uint32_t length,
                             int32_t timeout_ms);
// Removes a stale pseudo-terminal link named in the record (bytes 40..79, e.g. left by an
// earlier run) and closes this process's pseudo-terminal published under it, if any.
// -> 0 (also when nothing was there), -1 when the name is empty or cannot be removed.
int32_t pty_close_single_expand(void* record);
// Ends the process with status 1 (init restarts it) when a pseudo-terminal write is still
// blocked past the write-time-out setting (pty_write_timeout_count non-zero); logs why.
// -> 0 when no write is stuck (nothing done).
int32_t tav_kill_self_if_flush_tty_dead(void);

// ---- Device ports ("BRIDGE0" -> "/dev/bridge0"; a name starting with '/' is the path) -----
// -> handle; *error = 0, or -1 with *error = -1. flags and mode are not used (pass 0).
int32_t tp_dd_open(const char* name, uint32_t flags, int32_t* error, uint32_t mode);
int32_t tp_dd_close(int32_t handle);  // -> 0 or -1
// Waits up to timeout_ms for data. -> bytes (> 0), 0 on time-out, negative on error or when
// the other side hung up.
int32_t tp_dd_read(int32_t handle, uint8_t* buffer, uint32_t length, int32_t timeout_ms);
// -> bytes written (may be fewer than length; 0 when the port takes nothing now), negative
// on error.
int32_t tp_dd_write(int32_t handle, const uint8_t* data, uint32_t length);

// ---- Serial ports ("UART" = the modem device; a name starting with '/' is the path) -------
// Stores the modem device path (at most 127 characters); NULL or "" restores the default.
// -> 0 or -1.
int32_t tp_man_comm_set_device(const char* path);
// -> handle or -1. flags are not used (pass 0).
int32_t tp_man_comm_open(const char* name, uint32_t flags);
int32_t tp_man_comm_close(int32_t handle);  // -> 0 or -1
// block != 0 waits until bytes arrive; 0 returns at once. -> bytes, 0, or -1 (error,
// hang-up, or the calling thread is being deleted).
int32_t tp_man_comm_recv(int32_t handle, uint8_t* buffer, uint32_t size, uint32_t block);
// block != 0 writes everything; 0 writes what fits now. -> bytes written or -1.
int32_t tp_man_comm_send(int32_t handle, const uint8_t* data, uint32_t length, uint32_t block);
// baud e.g. 115200; data_bits 5..8; parity 0 none, 1 odd, 2 even; stop_bits 1 or 2.
// -> 0, -1 (bad handle or value; a pseudo-terminal takes the values without effect).
int32_t tp_man_comm_setpara(int32_t handle, uint32_t baud, uint32_t data_bits, uint32_t parity,
                            uint32_t stop_bits);

#ifdef __cplusplus
}
// Number of pseudo-terminal writes currently blocked longer than the write-time-out setting.
extern std::atomic<int32_t> pty_write_timeout_count;
#endif
