// Log calls: one logcat "threadtime" line per message line, appended to /dev/log/main with one
// write per message (O_APPEND keeps lines of several processes whole). The file has a size
// bound; past it the log is rotated once, to /dev/log/main.1.
#include <android/log.h>

#include <android_host/log_format.h>
#include <cutils/properties.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// The log descriptor; kNoLog once the log file was found missing (outside a board), so a
// process without a board log does not retry the open on every message. Once open, the number
// stays the same for the life of the process: a newer log file is put in its place with dup3,
// so a thread writing at that moment writes whole to one file or the other.
constexpr int kUnopened = -1;
constexpr int kNoLog = -2;
std::atomic<int> g_log_fd{kUnopened};
std::mutex g_open_mutex;  // opening, replacing and rotating
// Identity of the file behind g_log_fd, to see that another process rotated the log.
std::atomic<unsigned long long> g_log_dev{0}, g_log_ino{0};
// Size bound of /dev/log/main: a message that would take it past the bound first moves it to
// /dev/log/main.1 (replacing the older one) and starts a new file, so the board keeps at most
// twice the bound. "persist.logd.size" sets it in bytes, or with a K or M suffix.
constexpr const char kSizeProp[] = "persist.logd.size";
constexpr long long kDefaultBound = 16LL << 20;
constexpr long long kLeastBound = 16LL << 10;
std::atomic<long long> g_bound{kDefaultBound};

long long read_bound() {
  char v[PROPERTY_VALUE_MAX];
  if (property_get(kSizeProp, v, "") <= 0) return kDefaultBound;
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(v, &end, 10);
  if (errno != 0 || end == v || n <= 0) return kDefaultBound;
  long long unit = 1;
  if (*end == 'k' || *end == 'K') unit = 1LL << 10;
  if (*end == 'm' || *end == 'M') unit = 1LL << 20;
  if (unit != 1) ++end;
  if (*end != '\0' || n > (1LL << 40) / unit) return kDefaultBound;
  return n * unit < kLeastBound ? kLeastBound : n * unit;
}

void remember_file(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  g_log_dev.store(st.st_dev, std::memory_order_relaxed);
  g_log_ino.store(st.st_ino, std::memory_order_relaxed);
}

bool is_current(const struct stat& st) {
  return st.st_ino == g_log_ino.load(std::memory_order_relaxed) &&
         st.st_dev == g_log_dev.load(std::memory_order_relaxed);
}

// Puts the file open as fd in the place of the log descriptor (g_open_mutex held).
void take_file(int fd) {
  int cur = g_log_fd.load(std::memory_order_relaxed);
  if (fd < 0 || cur < 0) return;
  if (dup3(fd, cur, O_CLOEXEC) >= 0) remember_file(cur);
  close(fd);
}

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
    remember_file(fd);
    g_bound.store(read_bound(), std::memory_order_relaxed);
    g_log_fd.store(fd, std::memory_order_release);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    g_log_fd.store(kNoLog, std::memory_order_release);
  }
  return fd;
}

// Keeps the log within its bound before len more bytes are written: follows a rotation made
// by another process, or rotates the log itself. Processes rotate one at a time under a lock
// on the log folder; whoever finds the file already rotated only follows.
void keep_bound(size_t len) {
  struct stat st;
  long long bound = g_bound.load(std::memory_order_relaxed);
  // Missing for the moment of a rotation: wait for the rotating process below, so that no
  // message lands in the file just rotated out while the new one is being made.
  if (stat(BOARD_LOG_MAIN, &st) == 0) {
    bool full = st.st_size > 0 && st.st_size + static_cast<long long>(len) > bound;
    if (is_current(st) && !full) return;
  }

  std::lock_guard<std::mutex> lock(g_open_mutex);
  int dir = open(BOARD_LOG_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  if (flock(dir, LOCK_EX) == 0 && stat(BOARD_LOG_MAIN, &st) == 0) {
    if (st.st_size > 0 && st.st_size + static_cast<long long>(len) > bound) {
      if (rename(BOARD_LOG_MAIN, BOARD_LOG_OLD) == 0) {
        int fd = open(BOARD_LOG_MAIN, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) fchmod(fd, 0644);
        take_file(fd);
      }
    } else if (!is_current(st)) {
      take_file(open(BOARD_LOG_MAIN, O_WRONLY | O_APPEND | O_CLOEXEC));
    }
  }
  close(dir);  // also ends the lock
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
  if (fd >= 0) {
    keep_bound(len);
    write_whole(fd, buf, len);
  }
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
