// System-assistant service (kt-qsv-kq): trace file, process lookup, log services, the KQ+
// command server, service control, save/delete log and the shell service.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/pub_errno.h"
#include "support/pub_pty.h"

#define KQ_LOG_TAG "kt-qsv-kq"

// ---- Logging and trace file ----------------------------------------------------------------
void kq_log(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends one stamped line to the trace file; lines of two threads never mix.
void kq_trace(const char* func, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Trace file path (fixed on the board; tests point it elsewhere).
void kq_set_trace_path(const char* path);
void update_kq_logs();
const char* kq_base_name(const char* path);
// Creates the missing folders of a path (mode 0771), the last one included.
void kq_make_dirs(const char* path);

#define KQ_LOGI(...) kq_log(4, __VA_ARGS__)
#define KQ_LOGE(...) kq_log(6, __VA_ARGS__)
#define KQ_ENTER() kq_log(3, "%s()", __func__)
#define KQ_TRACE(...) kq_trace(__func__, __VA_ARGS__)
#define KQ_FAIL(code, err)                                                                  \
  KQ_LOGE("FILE-%s, LINE-%d, FUNC-%s(), error_code=%d, errno=%d", kq_base_name(__FILE__), __LINE__, __func__, \
          static_cast<int>(code), static_cast<int>(err))

// ---- Processes and commands ----------------------------------------------------------------
int32_t kq_util_get_pid(const char* pattern, pid_t* pid);
int32_t kq_util_get_pids(const char* pattern, pid_t* pids, uint32_t capacity, uint32_t* count);
int32_t util_is_process_running(const char* pattern, int32_t* is_running, pid_t* pid);
// Runs a command line as the single argument of "/system/bin/sh -c", up to 5 times 500 ms
// apart, until one run exits 0. 0 or -118.
int32_t do_sys_command(const char* cmdline);
// Runs a fixed command line once with the shell; logs the run. Result of system().
int kq_call_system(const char* cmdline);
// Runs argv (argv[0] a path, searched in PATH) with no shell and waits; exit status or -1.
int kq_run_argv(const std::vector<std::string>& argv);
// Starts a detached waiter thread that reaps pid, logs how it ended and closes fd 200 ms
// later; before_reap (when given) runs once the child has ended, before it is reaped. 0, or
// -1 (fd then closed by the caller).
int kq_start_waiter(int fd, pid_t pid, void (*before_reap)(pid_t) = nullptr);

// ---- Log services --------------------------------------------------------------------------
struct kt_log_svc_st {
  int32_t svc_pid;
  pthread_t mthread_id;
  char type[4];
  int32_t type_id;
  char file_num[40];
  int32_t file_num_val;
  char file_size[40];
  int32_t file_size_val;
};
constexpr int kKqLogSvcCount = 6;
extern kt_log_svc_st g_kt_log_svc[kKqLogSvcCount];
extern const char kKqDefaultLogTable[];

// Parses a log-service table into folder and the six records. 0 or -100.
int32_t parse_kt_log_config(const char* value, char* folder, size_t folder_size,
                            kt_log_svc_st* recs);
int32_t start_log_service();
int32_t kq_is_can_start_log_service();
void kq_kill_all_child_service_ex();
// Starts a reader thread of the kernel messages with the position-3 record's count and size.
int kq_start_kernel_reader(pthread_t* id);
void kq_stop_kernel_reader(pthread_t* id);
int createTcpdump(const char* path);
int tcpdump_file_size_arg(int32_t size_kb);
// A program fit to run as root: a regular file (not a link) owned by root that neither its
// group nor others may write.
bool kq_is_trusted_program(const char* path);
pid_t kq_create_subproc_thread(const char* path, const std::vector<std::string>& argv);
// Rotation of numbered copies "%s.%d": copy n-1 removed, k-1 -> k, base -> 1.
void kq_rotate_copies(const char* base, int copies);

// ---- KQ+ command server --------------------------------------------------------------------
constexpr size_t kKqBufSize = 200;
struct kq_buf_st {
  uint16_t count;
  char text[kKqBufSize + 1];  // always NUL-terminated
};
using kq_handler_fn = int32_t (*)(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg);
// Handlers of one row; the row's name is g_kq_cmd_names at the same place.
struct kq_cmd_st {
  kq_handler_fn set;
  kq_handler_fn read;
  kq_handler_fn test;
};
constexpr int kKqCmdCount = 10;
extern const char* const g_kq_cmd_names[kKqCmdCount];
extern const kq_cmd_st g_kq_cmd_table[kKqCmdCount];

enum kq_call_kind { KQ_CALL_SET, KQ_CALL_READ, KQ_CALL_TEST };
struct kq_request_st {
  int row;            // index into the table
  kq_call_kind call;  // which handler
  const char* arg;    // argument text inside the request
};
enum { KQ_PARSE_ERROR = -1, KQ_PARSE_CALL = 0, KQ_PARSE_AT = 1 };
// Frames and parses one request text: KQ_PARSE_AT for a plain "AT" probe, KQ_PARSE_CALL with
// *out filled, or KQ_PARSE_ERROR (no "KQ", no line end outside quotes, unknown name).
int kq_parse_request(const char* text, kq_request_st* out);
// Longest service name taken by the service-control rows.
constexpr size_t kKqServiceNameMax = 35;
// Quoted service name that is also fit for a name: 0 or -1.
int kq_parse_service_name(const char* arg, char* name, size_t size);
// "\"name\",value" with value 0, 1 or 2: 0 or -1.
int kq_parse_auto_start_arg(const char* arg, char* name, size_t size, int* value);
// A 0/1 switch argument; -1 for anything else.
int kq_parse_switch(const char* arg);

void kq_buf_clear(kq_buf_st* b);
int32_t send_rsp(int fd, kq_buf_st* rsp);
int32_t send_rsp_ok(int fd, kq_buf_st* rsp);
int32_t send_rsp_err(int fd, kq_buf_st* rsp, long code);
int32_t handle_kq_cmd_req(int fd, kq_buf_st* req, kq_buf_st* rsp);
// Parses the request text and calls the row's handler of table (kKqCmdCount rows, in the
// order of g_kq_cmd_names), or sends the OK or error reply itself. Result of the handler or
// of the reply; -101 for a bad call.
int32_t kq_dispatch_req(int fd, kq_buf_st* req, kq_buf_st* rsp, const kq_cmd_st* table);
// Reads a quoted argument ("\"%[^\"]\""): 0 and the value, or -1 (no quote, empty, too long).
int kq_read_quoted(const char* arg, char* out, size_t out_size);
// A service name fit for init's control properties and the process lookup.
bool kq_service_name_ok(const char* name);

// Settings file, auto-start list: paths fixed on the board; tests point them elsewhere.
void kq_set_data_paths(const char* settings_file, const char* auto_start_dir);
void kq_set_auto_start_dir(const char* dir);
void kq_reset_flags();
int32_t write_setting();

// Auto-start list
constexpr int kKqAutoStartRecords = 10;
constexpr int kKqAutoStartNameSize = 40;
struct kq_auto_start_st {
  char name[kKqAutoStartNameSize];
};
static_assert(sizeof(kq_auto_start_st) == 40, "auto-start record layout");
extern kq_auto_start_st g_kq_auto_start[kKqAutoStartRecords];
// Fills list from a byte image of the file (at most 400 bytes used); returns records read.
int kq_auto_start_load(kq_auto_start_st* list, const unsigned char* data, size_t len);
void auto_start_service_list_read();
void auto_start_service_list_run();

// The command thread (a stoppable worker) and the command pseudo-terminal.
void kq_set_cmd_mapping_name(const char* name);
int32_t kq_start_cmd_thread();
// Removes the command and listener links a killed earlier run left behind, before this run
// opens any pseudo-terminal (a stale link may name a terminal this run gets for another use).
void kq_remove_stale_links();
void kq_deinit_resource();

// Set handlers of the rows.
int32_t handle_kq_start_service_set(int, kq_buf_st*, kq_buf_st*, const char*);
int32_t handle_kq_stop_service_set(int, kq_buf_st*, kq_buf_st*, const char*);
int32_t handle_kq_query_service_set(int, kq_buf_st*, kq_buf_st*, const char*);
int32_t handle_kq_auto_start_service_set(int, kq_buf_st*, kq_buf_st*, const char*);
int32_t handle_kq_save_log_set(int, kq_buf_st*, kq_buf_st*, const char*);
int32_t handle_kq_delete_log_set(int, kq_buf_st*, kq_buf_st*, const char*);

// ---- Shell service -------------------------------------------------------------------------
int open_ptm(char* name, size_t size);
int32_t kq_listener_loop();
// Removes the listener link "/dev/ttykq1".
void kq_remove_listener_link();
