// Process, thread and device utilities shared by the services.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "support/pub_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pub_fs_info_st {
  uint32_t total_kb;
  uint32_t used_kb;   // total less the blocks available to unprivileged users
  uint32_t avail_kb;  // blocks available to unprivileged users
} pub_fs_info_st;

// ---- Worker stop ---------------------------------------------------------------------------
// A worker calls pub_util_init_thread_signal() as its first action. Its loop ends when
// pub_util_thread_stop_requested() is true; its blocking calls return EINTR on the stop
// signal, so it checks the flag after each of them. It frees nothing the owner still uses and
// returns by itself.
//
// pub_util_kill_thread() is called by the thread that owns the worker (never from an
// asynchronous signal handler: it waits; the service's signal thread is the place), for a
// joinable worker that nobody else joins. It sends SIGUSR1, waits 10 ms, then keeps waking
// the worker until it has ended (at most 3 s) and joins it; *thread becomes 0. Result 0, the
// error number of pthread_kill, ETIMEDOUT when the worker did not end (the id is kept, the
// worker still runs: do not free what it uses), or EDEADLK for the calling thread itself.
int pub_util_kill_thread(pthread_t* thread);
// SIGUSR1 handler: only marks the receiving thread as asked to stop.
void pub_util_handle_thread_signal(int sig);
// Installs pub_util_handle_thread_signal for SIGUSR1 (without SA_RESTART) and unblocks
// SIGUSR1 in the calling thread. Result ERR_NONE or ERR_SYSCALL_FAILED.
int32_t pub_util_init_thread_signal(void);
// Non-zero once the calling thread was asked to stop.
int pub_util_thread_stop_requested(void);

// ---- Descriptors and devices ---------------------------------------------------------------
int32_t pub_util_set_fd_mode(int32_t fd, int8_t is_nonblock_mode);
// Baud rate up to 115200 -> B115200, up to 230400 -> B230400, up to 460800 -> B460800, else
// B921600; raw lines with hardware flow control. ERR_INVALID_PARAM, ERR_FAIL (termios) or 0.
int32_t pub_util_set_serial_dev_attr(int32_t fd, uint32_t baud_rate);
// Opens path (close-on-exec added), trying `tries` times (at least once) `interval_ms` apart.
// Result ERR_NONE (*fd set), ERR_INVALID_PARAM or ERR_SYSCALL_FAILED.
int32_t pub_util_try_to_open_device(int32_t* fd, const char* path, int flags, uint32_t tries,
                                    uint32_t interval_ms);

// ---- Process -------------------------------------------------------------------------------
// Best effort: FIFO scheduling at the maximum priority less 4; failures are only logged.
void pub_util_raise_process_priority(void);
// Name of a signal from the fixed table, or "".
const char* pub_util_get_signal_name(uint32_t signo);
int32_t pub_util_get_mount_fs_info(const char* mount_point, pub_fs_info_st* out);
// First word of /proc/PID/cmdline (the program as started), at most size - 1 characters.
int32_t pub_util_get_cmd_line(pid_t pid, char* buf, uint32_t size);
// Directory of the own program as started (a bare name comes back unchanged).
int32_t pub_util_get_process_path(char* buf, uint32_t size);

// ---- Single instance -----------------------------------------------------------------------
// Reads the pid file and reports another live process whose command line contains
// prog_name. The calling process itself never counts. Result ERR_NONE or ERR_INVALID_PARAM.
int32_t pub_util_get_pid_and_check_run(const char* pid_file, const char* prog_name,
                                       uint32_t* is_run, uint32_t* pid);
// Writes "/tmp/<prog_name>.pid" holding the process id and a line feed.
// Result ERR_NONE, ERR_INVALID_PARAM (null, empty, or a name with '/') or ERR_SYSCALL_FAILED.
int32_t pub_util_create_pid_file(const char* prog_name);
// The same for a pid file at a full path (e.g. "/data/kt-dump.pid").
int32_t pub_util_create_pid_file_path(const char* pid_file);

#ifdef __cplusplus
}
#endif
