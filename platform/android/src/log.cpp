// Log calls: one logcat "threadtime" line per message line, appended to /dev/log/main with one
// write per message (O_APPEND keeps lines of several processes whole).
#include <android/log.h>

#include <android_host/log_format.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// The log descriptor; kNoLog once the log file was found missing (outside a board), so a
// process without a board log does not retry the open on every message.
constexpr int kUnopened = -1;
constexpr int kNoLog = -2;
std::atomic<int> g_log_fd{kUnopened};
std::mutex g_open_mutex;

int log_fd() {
  int fd = g_log_fd.load(std::memory_order_acquire);
  if (fd != kUnopened) return fd;
  std::lock_guard<std::mutex> lock(g_open_mutex);
  fd = g_log_fd.load(std::memory_order_relaxed);
  if (fd != kUnopened) return fd;
  // Outside a board /dev/log does not exist: the message goes to stderr alone.
  fd = open(BOARD_LOG_MAIN, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0 && fd <= 2) {
    // Never keep the log on a standard descriptor a program may later reuse.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = high;
  }
  if (fd >= 0) {
    g_log_fd.store(fd, std::memory_order_release);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    g_log_fd.store(kNoLog, std::memory_order_release);
  }
  return fd;
}

bool stderr_too() {
  const char* v = getenv("BOARD_LOG_STDERR");
  return v != nullptr && strcmp(v, "1") == 0;
}

void write_whole(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

const char* line_end(const char* p, const char* end) {
  const void* nl = memchr(p, '\n', static_cast<size_t>(end - p));
  return nl ? static_cast<const char*>(nl) : end;
}

}  // namespace

extern "C" {

char board_log_prio_char(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    case ANDROID_LOG_FATAL: return 'F';
    case ANDROID_LOG_SILENT: return 'S';
    default: return '?';
  }
}

size_t board_log_format(char* buf, size_t size, const struct timespec* when, pid_t pid, pid_t tid,
                        int prio, const char* tag, const char* text) {
  if (size == 0) return 0;
  buf[0] = '\0';
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  struct tm tm;
  time_t secs = when->tv_sec;
  localtime_r(&secs, &tm);
  char header[128];
  int hlen = snprintf(header, sizeof header, "%02d-%02d %02d:%02d:%02d.%03ld %5d %5d %c %.64s: ",
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      when->tv_nsec / 1000000, static_cast<int>(pid), static_cast<int>(tid),
                      board_log_prio_char(prio), tag);
  if (hlen < 0 || static_cast<size_t>(hlen) >= sizeof header) return 0;

  const char* p = text;
  const char* end = text + strnlen(text, BOARD_LOG_MSG_MAX);
  // A trailing newline ends the last line; it does not open an empty one.
  if (end > p && end[-1] == '\n') --end;
  size_t out = 0;
  for (;;) {
    const char* e = line_end(p, end);
    size_t llen = static_cast<size_t>(e - p);
    if (out + static_cast<size_t>(hlen) + llen + 2 > size) break;
    memcpy(buf + out, header, static_cast<size_t>(hlen));
    out += static_cast<size_t>(hlen);
    memcpy(buf + out, p, llen);
    out += llen;
    buf[out++] = '\n';
    if (e == end) break;
    p = e + 1;
  }
  buf[out] = '\0';
  return out;
}

int __android_log_write(int prio, const char* tag, const char* text) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Room for every line of the longest message with its header.
  static thread_local char buf[BOARD_LOG_MSG_MAX * 2 + 4096];
  size_t len = board_log_format(buf, sizeof buf, &now, getpid(),
                                static_cast<pid_t>(syscall(SYS_gettid)), prio, tag, text);
  if (len == 0) return -1;
  int fd = log_fd();
  if (fd >= 0) write_whole(fd, buf, len);
  if (fd < 0 || stderr_too()) write_whole(STDERR_FILENO, buf, len);
  return static_cast<int>(len);
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char text[BOARD_LOG_MSG_MAX + 1];
  vsnprintf(text, sizeof text, fmt, ap);
  return __android_log_write(prio, tag, text);
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return rc;
}

int __android_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...) {
  (void)bufID;  // every buffer goes to the one log of the host board
  va_list ap;
  va_start(ap, fmt);
  int rc = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return rc;
}

}  // extern "C"
