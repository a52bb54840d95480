// Log conventions of the support library: tag "kt-qsv-pub", the function name on entry,
// one line per failure with source place, result code and errno.
#pragma once

#include <android/log.h>
#include <errno.h>

#define PUB_LOG_TAG "kt-qsv-pub"

// Every log call keeps errno as it was, so a failed call's errno survives its log line.
#define PUB_LOGD(...) pub::log(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define PUB_LOGI(...) pub::log(ANDROID_LOG_INFO, __VA_ARGS__)
#define PUB_LOGE(...) pub::log(ANDROID_LOG_ERROR, __VA_ARGS__)

#define PUB_ENTRY() PUB_LOGD("%s()", __func__)

namespace pub {

void log(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void log_failure(const char* file, int line, const char* func, int code, int err);
void log_syscall_failure(const char* call, int err);
void log_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pub

// Logs the failure with the errno of the moment and evaluates to code.
#define PUB_FAIL(code) (pub::log_failure(__FILE__, __LINE__, __func__, (code), errno), (code))
// A failed system call: its own line first, then the failure line.
#define PUB_SYSCALL_FAIL(call, code)                                                     \
  (pub::log_syscall_failure((call), errno), PUB_FAIL(code))
#define PUB_WARN(...) pub::log_warning(__VA_ARGS__)
