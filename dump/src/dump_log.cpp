// Log wrappers and program path of the dump collectors.
#include "dump/dump_log.h"

#include <android/log.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t kMsgBufLen = 1025;
char g_msg_buf[kMsgBufLen];
// Several threads log at once; one message at a time owns the buffer.
pthread_mutex_t g_msg_lock = PTHREAD_MUTEX_INITIALIZER;

// Formats into the shared buffer and logs it under the lock; text beyond 1023 characters is cut
// off.
int log_msg(int prio, const char* fmt, va_list ap) {
  pthread_mutex_lock(&g_msg_lock);
  memset(g_msg_buf, 0, sizeof(g_msg_buf));
  vsnprintf(g_msg_buf, kMsgBufLen - 1, fmt, ap);
  // The text is passed as an argument, so a percent sign in it is not read as a format.
  int ret = __android_log_print(prio, g_dump_log_tag, "%s", g_msg_buf);
  pthread_mutex_unlock(&g_msg_lock);
  return ret;
}

struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f) fclose(f);
  }
};

}  // namespace

extern "C" int log_error_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int ret = log_msg(ANDROID_LOG_ERROR, fmt, ap);
  va_end(ap);
  return ret;
}

extern "C" int log_debug_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int ret = log_msg(ANDROID_LOG_DEBUG, fmt, ap);
  va_end(ap);
  return ret;
}

// Finds the folder of the running program through the mapping that holds this function's own
// address. "/system/bin/kt-dump" gives "/system/bin/", with the slash kept so that a name can be
// appended directly. Returns 0 with buf unchanged when no path is found, -117 when it does not
// fit.
extern "C" int get_app_path(char* buf, size_t size) {
  FileCloser maps{fopen("/proc/self/maps", "r")};
  if (!maps.f) return 0;
  const unsigned long self = reinterpret_cast<unsigned long>(&get_app_path);
  char line[1025];
  char* path = nullptr;
  while (fgets(line, sizeof(line), maps.f)) {
    if (!strstr(line, " r-xp ") || !strchr(line, '/')) continue;
    unsigned long lo = 0, hi = 0;
    if (sscanf(line, "%lx-%lx ", &lo, &hi) != 2) continue;
    // The end address of a mapping is exclusive.
    if (self >= lo && self < hi) {
      path = strchr(line, '/');
      break;
    }
  }
  if (!path) return 0;
  char* lf = strchr(path, '\n');
  if (lf) *lf = '\0';
  static const char kDeleted[] = " (deleted)";
  size_t len = strlen(path);
  // Linux adds this ending when the mapped file has been unlinked; it is not part of the path.
  if (len > 10 && strcmp(path + len - (sizeof(kDeleted) - 1), kDeleted) == 0) {
    len -= sizeof(kDeleted) - 1;
    path[len] = '\0';
  }
  char* slash = strrchr(path, '/');
  if (slash) {
    len = static_cast<size_t>(slash - path) + 1;
  }
  // The result and its terminator must fit.
  if (len + 1 > size) {
    log_error_msg("app path's len(%d) is greater than buf's len(%d).\r\n", static_cast<int>(len),
                  static_cast<int>(size));
    return -117;
  }
  memcpy(buf, path, len);
  buf[len] = '\0';
  return 0;
}
