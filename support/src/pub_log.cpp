/*
 * Formats the library's messages for the Android log and leaves errno as the caller had it.
 */
#include "pub_log.h"

#include <stdarg.h>
#include <string.h>

namespace pub {

void log(int prio, const char* fmt, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(prio, PUB_LOG_TAG, fmt, ap);
  va_end(ap);
  errno = err;
}

void log_failure(const char* file, int line, const char* func, int code, int err) {
  const char* base = strrchr(file, '/');
  // Only the file name is logged, without its directories.
  PUB_LOGE("FILE-%s, LINE-%d, FUNC-%s(), error_code=%d, errno=%d", base ? base + 1 : file, line,
           func, code, err);
  errno = err;
}

void log_syscall_failure(const char* call, int err) {
  PUB_LOGE("sys call: %s() failed! errno = %d", call, err);
  // PUB_SYSCALL_FAIL reads errno again for its second line, so it must still hold the failed
  // call's value here.
  errno = err;
}

void log_warning(const char* fmt, ...) {
  int err = errno;
  __android_log_print(ANDROID_LOG_WARN, PUB_LOG_TAG, "WARNING !");
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(ANDROID_LOG_WARN, PUB_LOG_TAG, fmt, ap);
  va_end(ap);
  errno = err;
}

}  // namespace pub
