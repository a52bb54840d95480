// Start-up, run modes and shutdown of the AT channel daemon.
#pragma once

#include <stdint.h>

#define TAVD_PATH_MAX_CHARS 80          // -p and -u keep at most 80 characters
#define TAVD_OPTSTRING "p:d:m:h:c:u:s"
#define TAVD_USER_LIB_LITE "/system/lib/liblte-user.so"
#define TAVD_QMZ_SCRIPT "/system/etc/qmz.sh"
#define TAVD_STARTUP_AT_TIMEOUT_MS 35000
#define TAVD_STARTUP_AT_RSP_SIZE 256

// Socket modes (cfg_set_tav_socket_type).
#define TAVD_SOCKET_NONE 0
#define TAVD_SOCKET_SERVER 1
#define TAVD_SOCKET_CLIENT 2

#ifdef __cplusplus
extern "C" {
#endif

// Command-line state.
typedef struct tavd_cmdline_t {
  char cfg_path[TAVD_PATH_MAX_CHARS + 1];       // empty by default
  char user_lib_path[TAVD_PATH_MAX_CHARS + 1];  // empty by default
  uint32_t mode;                                // KT_TAV_MODE_*, default 0
  uint32_t socket_mode;                         // TAVD_SOCKET_*
  uint8_t client_num;
  const char* device;                           // -d, NULL when not given
} tavd_cmdline_t;

// Parses argv with TAVD_OPTSTRING (getopt state is reset first). -> 0, or 1 when the usage
// text must be shown (-h, an unknown option, a missing argument).
int32_t tavd_parse_cmdline(int argc, char** argv, tavd_cmdline_t* out);
// Writes the usage text with the program name to standard output.
void tavd_print_usage(const char* program);
// Mode from a -m text by substring ("normal", "fxt", "qmz", "mini", "lite", in this order);
// current when none matches.
uint32_t tavd_mode_from_text(const char* text, uint32_t current);

// The start-up sequence. -> 0, or -1 when it stopped at a failing step.
int32_t ril_r4q_init(uint32_t mode);

// Blocks SIGUSR2 and SIGPIPE in the calling thread (before any thread exists, so every later
// thread inherits the mask).
void tavd_block_signals(void);
// Main thread after start-up: takes SIGUSR2 and SIGPIPE with sigwaitinfo forever. A SIGUSR2
// sent by this process runs the exit path (never returns then); any other only logs.
void tavd_signal_loop(void);
// One received signal (exposed for tests). -> 1 when the exit path must run.
int32_t tavd_signal_is_exit(int signo, int32_t sender_pid, int32_t own_pid);
// Exit path: exit flag, pseudo-terminal COMs closed, queues finalised, "tavd exit\n", status 0.
void tavd_exit_path(void);

#ifdef __cplusplus
}
#endif
