// Log wrappers and program-path helper of the modem dump collectors.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Android log tag of the program; each program defines it once ("KT-DUMP", ...).
extern const char g_dump_log_tag[];

// Formats into the shared 1025-byte buffer (cut at 1023 characters) and writes it to the
// Android log at priority 6 (error) / 3 (debug). Returns what the log call returns.
int log_error_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int log_debug_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Directory of the running program ending in "/", taken from /proc/self/maps. Result 0
// (buffer unchanged when the mapping is not found) or -117 when it does not fit.
int get_app_path(char* buf, size_t size);

#ifdef __cplusplus
}
#endif
