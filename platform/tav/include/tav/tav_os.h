// OS-abstraction services of the AT channel daemon: log, threads, semaphores, mutexes,
// queues, memory, the message service (comm channels), timers and files.
//
// Ids (threads, semaphores, mutexes, queues, comm channels, timers) are small non-negative
// integers; -1 means "none" or failure. Time-outs are milliseconds; TP_OS_WAIT_FOREVER (-1)
// waits without limit, 0 does not wait.
#pragma once

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
#include <atomic>
#endif

#define TP_OS_WAIT_FOREVER (-1)
#define TP_OS_NO_WAIT 0

// Log levels of tp_os_str_printf / tp_os_buf_output_ext.
#define TP_OS_LOG_FATAL 1
#define TP_OS_LOG_ERROR 2
#define TP_OS_LOG_INFO 4
#define TP_OS_LOG_FLOW 8

// Thread states reported by tp_os_thread_info_get.
#define TP_OS_THREAD_RUNNING 0
#define TP_OS_THREAD_ENDED 1

// Every thread gets at least this stack, whatever the caller asks.
#define TP_OS_THREAD_MIN_STACK (256u * 1024u)

// Number of entries of the priority table.
#define TP_OS_PRI_TBL_SIZE 64

#ifdef __cplusplus
extern "C" {
#endif

// ---- Log ---------------------------------------------------------------------------------
// Messages go to the Android log, tag = program name; level 1 -> fatal, 2 -> error,
// 4 -> info, 8 (and anything else) -> debug. Trailing line feeds are dropped, a text is cut
// at 1023 bytes.
int32_t tp_os_log_init(uint32_t mode);
void tp_os_str_printf(uint32_t module, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Hex dump of length bytes under the given tag, 16 bytes a line, at most 4096 bytes shown.
void tp_os_buf_output_ext(uint32_t module, uint32_t level, const char* tag, const void* bytes,
                          uint32_t length);

// ---- Threads -----------------------------------------------------------------------------
typedef void (*tp_os_thread_entry_t)(void* arg);

typedef struct tp_os_thread_info_st {
  uint32_t state;     // TP_OS_THREAD_RUNNING or TP_OS_THREAD_ENDED
  uint32_t priority;  // as given at creation
  char name[32];
} tp_os_thread_info_st;

// -> thread id (>= 0) or -1. The thread runs entry(arg); returning from entry ends it.
// priority is recorded (real-time priorities are not applied on the host); stack_size is a
// hint, at least TP_OS_THREAD_MIN_STACK is used.
int32_t tp_os_thread_create(const char* name, tp_os_thread_entry_t entry, uint32_t priority,
                            uint32_t stack_size, void* arg);
// Id of the calling thread, -1 when it was not made by tp_os_thread_create.
int32_t tp_os_thread_self(void);
// -> 0 and info filled, -1 for an unknown id. An ended thread keeps its record (state 1)
// until it is deleted.
int32_t tp_os_thread_info_get(int32_t id, tp_os_thread_info_st* info);
// Cooperative delete: sets the thread's stop flag, wakes it from any tp_os_* wait
// (sleep, semaphore, mutex is not interrupted, queue receive, pty/port receive) and joins it
// for at most 2 s. A thread that does not end in time is detached; its record is kept (never
// freed while the thread may run). Deleting the calling thread only marks it stopped.
// -> 0, or -1 for an unknown id.
int32_t tp_os_thread_delete(int32_t id);
// Non-zero once tp_os_thread_delete was called for the calling thread. Loops that retry a
// failed wait must check it, since every wait of a stopped thread fails at once.
int32_t tp_os_thread_stop_requested(void);
// Sleeps ms (not scaled); returns early when the thread is being deleted.
void tp_os_thread_sleep(uint32_t ms);
// Called by a thread at its start; marks the thread as taking part in cooperative delete
// (also for threads not made by tp_os_thread_create). -> 0.
int32_t tp_os_thread_signal_register(void);
// Wakes a thread from the wait it is in (or its next one, when it is in none): a
// tp_os_thread_poll returns TP_OS_POLL_WOKEN, a sleep ends early, a semaphore or queue wait
// fails. Meant for a thread that is asked to look at a flag of its own (a COM being closed),
// so a thread can block without time-outs and still react at once. -> 0 or -1 (unknown id).
int32_t tp_os_thread_wake(int32_t id);
// poll(2) over fds that also returns when the calling thread is woken (tp_os_thread_wake) or
// deleted. timeout_ms < 0 waits without limit; EINTR does not end the wait early.
// -> as poll (> 0 ready, 0 time-out, -1 error) or TP_OS_POLL_WOKEN.
#define TP_OS_POLL_WOKEN (-2)
struct pollfd;
int32_t tp_os_thread_poll(struct pollfd* fds, uint32_t count, int32_t timeout_ms);

// ---- Semaphores (counting, real count) ---------------------------------------------------
int32_t tp_os_sema_create(const char* name, uint32_t count);  // -> id or -1
// Takes one count; timeout_ms as above. -> 0, or -1 on time-out, bad id, deleted semaphore
// or a stopped calling thread.
int32_t tp_os_sema_get(int32_t id, int32_t timeout_ms);
int32_t tp_os_sema_put(int32_t id);        // -> 0 or -1 (bad id)
int32_t tp_os_sema_count_get(int32_t id);  // -> current count (>= 0) or -1 (bad id)
int32_t tp_os_sema_delete(int32_t id);     // wakes waiters with -1; -> 0 or -1

// ---- Mutexes (not recursive; put by a thread that does not hold it fails) ----------------
// flags: 1 = priority inheritance requested (recorded only); other values the same.
int32_t tp_os_mutex_create(const char* name, uint32_t flags);  // -> id or -1
int32_t tp_os_mutex_get(int32_t id, int32_t timeout_ms);       // -> 0 or -1
int32_t tp_os_mutex_put(int32_t id);                           // -> 0 or -1
int32_t tp_os_mutex_delete(int32_t id);                        // -> 0 or -1

// ---- Queues (FIFO of fixed-size entries, copied in and out) -----------------------------
int32_t tp_os_queue_init(void);  // -> 0; idempotent
// entry_size bytes per entry (e.g. sizeof(void*) for a queue of pointers), at most entries.
int32_t tp_os_queue_create(const char* name, uint32_t entry_size, uint32_t entries);
// Copies entry_size bytes of entry; waits up to timeout_ms while the queue is full.
// -> 0, -1 on full/time-out/bad id.
int32_t tp_os_queue_send(int32_t id, const void* entry, int32_t timeout_ms);
// Copies the oldest entry into buffer (entry_size bytes). -> 0, -1 on time-out, bad id,
// deleted or finalised queue, or a stopped calling thread.
int32_t tp_os_queue_receive(int32_t id, void* buffer, int32_t timeout_ms);
int32_t tp_os_queue_delete(int32_t id);  // wakes receivers with -1
int32_t tp_os_queue_finalize(void);      // deletes every queue; later sends fail

// ---- Memory ------------------------------------------------------------------------------
// Plain malloc/free: memory of either may be released by the other.
void* tp_os_mem_malloc(uint32_t size);
void tp_os_mem_free(void* ptr);

// Assertion: a false condition is logged at fatal level with file and line; the process
// goes on (callers handle the failure themselves).
void tp_os_assert_ext(int32_t condition, const char* file, int32_t line);
#define tp_os_assert(condition) tp_os_assert_ext((condition) ? 1 : 0, __FILE__, __LINE__)

// ---- Message service ---------------------------------------------------------------------
// Handler of a comm channel: runs on the channel's own dispatcher thread. data is the
// library's copy of the posted bytes (length bytes, with one zero byte behind them), valid
// until the handler returns; the library frees it then.
typedef int32_t (*tp_comm_msg_handler_t)(uint32_t msg_id, void* data, uint32_t length);

int32_t tp_comm_init(uint32_t mode);  // -> 0; idempotent
// -> channel id (>= 0), or -1 (name taken, no handler, no thread).
int32_t tp_comm_channel_create(const char* name, tp_comm_msg_handler_t handler);
// Routes msg_id to the named channel; a later registration of the same id moves it.
int32_t tp_comm_channel_reg_msg(const char* name, uint32_t msg_id);  // -> 0 or -1
// Copies length bytes of data and queues them for the channel that registered msg_id; the
// handler runs later on that channel's thread, messages of one channel in post order, never
// on the caller's thread (a post from inside a handler runs after that handler returned).
// comm_id is the comm instance (0). -> 0, or -1 when no channel has msg_id or memory is out.
int32_t tp_comm_channel_post_msg(uint32_t comm_id, uint32_t msg_id, const void* data,
                                 uint32_t length);

// ---- Timers ------------------------------------------------------------------------------
typedef void (*tp_os_timer_cb_t)(void* arg);
// Made stopped. period_ms is the default interval; flags 0 = one-shot, 1 = periodic.
// Callbacks run on the library's timer thread, one at a time. -> id or -1.
int32_t tp_os_timer_create(const char* name, tp_os_timer_cb_t callback, void* arg,
                           uint32_t period_ms, uint32_t flags);
// (Re)starts the timer to fire after ms (0 = its period). -> 0 or -1.
int32_t tp_os_timer_restart(int32_t id, uint32_t ms);
int32_t tp_os_timer_stop(int32_t id);    // -> 0 or -1; a running callback finishes
int32_t tp_os_timer_delete(int32_t id);  // -> 0 or -1; waits for a running callback,
                                         // unless called from that callback

// Priorities by entry (entries 44 NV writer, 45/46 multiplexer receive/send, ...).
extern const uint32_t g_pf_task_pri_tbl[TP_OS_PRI_TBL_SIZE];

// ---- Files (unbuffered: every call is one system call on a plain descriptor) -------------
typedef struct tp_file_st tp_file_st;  // opaque handle

int32_t tp_fexist(const char* path);  // -> 0 present, -1 not
// mode as fopen: "r", "r+", "w", "w+", "a", "a+" (a 'b' is accepted and ignored).
// -> handle or NULL. Files are created with mode 0660.
tp_file_st* tp_fopen(const char* path, const char* mode);
// -> number of complete items read / written (short transfers are retried until done,
// end of file or an error).
uint32_t tp_fread(void* buffer, uint32_t size, uint32_t count, tp_file_st* file);
uint32_t tp_fwrite(const void* buffer, uint32_t size, uint32_t count, tp_file_st* file);
int32_t tp_fseek(tp_file_st* file, int32_t offset, int32_t whence);  // -> 0 or -1
int32_t tp_flength(tp_file_st* file);  // -> length in bytes, -1 on error
int32_t tp_fcreate(const char* path);  // empty file (truncates); -> 0 or -1
int32_t tp_fdelete(const char* path);  // -> 0 or -1
int32_t tp_feof(tp_file_st* file);     // non-zero once a read hit the end of the file
// Syncs the file's data and what is needed to read it back (its size) to the disk, without
// waiting for its timestamps (fdatasync). -> 0 or -1
int32_t tp_fflush(tp_file_st* file);
int32_t tp_fclose(tp_file_st* file);   // -> 0 or -1
// Makes a backup copy of path (path + ".bak1" and path + ".bak2", written atomically).
// -> 0 or -1.
int32_t tp_os_fxt_file_backup(const char* path);
// Restores path from its newest readable backup copy (".bak1", then ".bak2"), written to a
// temporary file and renamed over path. -> 0, or -1 when no backup could be copied (path
// is left as it was).
int32_t tp_os_fxt_file_recover(const char* path);

// Set to 1 once the daemon exits.
#ifdef __cplusplus
}
extern std::atomic<uint32_t> kt_tav_exit_flag;
#endif
