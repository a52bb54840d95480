/*
 * Gathers system helpers that report failures through the PUB_ macros: stopping worker threads,
 * setting up descriptors and serial devices, querying processes and mounts, and keeping pid files.
 * A worker is stopped by SIGUSR1, whose handler only marks the thread; pub_util_kill_thread
 * repeats the signal until the worker can be joined or the time bound is reached. For a single
 * instance, a program first calls pub_util_get_pid_and_check_run and then writes its own pid file,
 * since writing replaces the pid that the check reads.
 */
#include "support/pub_util.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include "board/board_rt.h"
#include "pub_log.h"
#include "support/pub_cfg.h"

namespace {

// How long pub_util_kill_thread keeps waking a worker before it gives up on it.
constexpr uint32_t kThreadStopBoundMs = 3000;
// Length of one wait between two signals. With a bound of 3000 this gives at most 300 waits.
constexpr uint32_t kThreadStopStepMs = 10;

struct SignalRow {
  uint32_t no;
  const char* name;
  char action;
  const char* description;
};

// The search ends at the row whose name is null, so that row has to stay last. Numbers 6 and 29
// occur twice and the first row wins: 6 gives SIGABRT and 29 gives SIGPOLL.
const SignalRow kSignalTable[] = {
    {1, "SIGHUP", 'T', "Hangup (POSIX)."},
    {2, "SIGINT", 'T', "Terminal interrupt signal (ANSI)."},
    {3, "SIGQUIT", 'A', "Terminal quit signal (POSIX)."},
    {4, "SIGILL", 'A', "Illegal instruction (ANSI)."},
    {5, "SIGTRAP", 'A', "Trace/breakpoint trap (POSIX)."},
    {6, "SIGABRT", 'A', "Process abort signal (ANSI)."},
    {6, "SIGIOT", 'A', "IOT trap (4.2 BSD)."},
    {7, "SIGBUS", 'A', "Access to an undefined portion of a memory object (4.2 BSD)."},
    {8, "SIGFPE", 'A', "Erroneous arithmetic operation (ANSI)."},
    {9, "SIGKILL", 'T', "Kill (cannot be caught or ignored) (POSIX)."},
    {10, "SIGUSR1", 'T', "User-defined signal 1 (POSIX)."},
    {11, "SIGSEGV", 'A', "Invalid memory reference (ANSI)."},
    {12, "SIGUSR2", 'T', "User-defined signal 2 (POSIX)."},
    {13, "SIGPIPE", 'T', "Write on a pipe with no one to read it (POSIX)."},
    {14, "SIGALRM", 'T', "Alarm clock (POSIX)."},
    {15, "SIGTERM", 'T', "Termination signal (ANSI)."},
    {16, "SIGSTKFLT", '?', "Stack fault"},
    {17, "SIGCHLD", 'I', "Child process terminated, stopped (POSIX)."},
    {18, "SIGCONT", 'C', "Continue executing, if stopped (POSIX)."},
    {19, "SIGSTOP", 'S', "Stop executing (cannot be caught or ignored) (POSIX)."},
    {20, "SIGTSTP", 'S', "Terminal stop signal (POSIX)."},
    {21, "SIGTTIN", 'S', "Background process attempting read (POSIX)."},
    {22, "SIGTTOU", 'S', "Background process attempting write (POSIX)."},
    {23, "SIGURG", 'I', "High bandwidth data is available at a socket (4.2 BSD)."},
    {24, "SIGXCPU", 'A', "CPU time limit exceeded (4.2 BSD)."},
    {25, "SIGXFSZ", 'A', "File size limit exceeded (4.2 BSD)."},
    {26, "SIGVTALRM", 'T', "Virtual timer expired (4.2 BSD)."},
    {27, "SIGPROF", 'T', "Profiling timer expired (4.2 BSD)."},
    {28, "SIGWINCH", '?', "Window size change (4.3 BSD, Sun)."},
    {29, "SIGPOLL", 'T', "Pollable event (System V)."},
    {29, "SIGIO", 'T', "I/O now possible (4.2 BSD)."},
    {30, "SIGPWR", '?', "Power failure restart (System V)."},
    {31, "SIGSYS", 'A', "Bad system call."},
    {0xFFFF, nullptr, '?', nullptr},
};

// Reads the first word of a file (up to whitespace or a zero byte), at most max characters,
// into out (max + 1 bytes). Returns its length, or -1 when the file cannot be opened.
int read_first_word(const char* path, char* out, size_t max) {
  board::UniqueFd f(open(path, O_RDONLY | O_CLOEXEC));
  if (!f) return -1;
  size_t n = 0;
  char buf[256];
  for (;;) {
    ssize_t got = read(f.get(), buf, sizeof buf);
    // A read interrupted by a signal is repeated. Any other error ends the word like the end of
    // the file, and what was gathered so far is returned.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = buf[i];
      bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      if (c == '\0' || space) {
        // Arguments in /proc/<pid>/cmdline are separated by zero bytes, so the first one ends
        // here. For example, "  ab c" skips two blanks and returns 2 with "ab" in out.
        if (n > 0) goto done;
        if (c == '\0') goto done;  // an empty first argument
        continue;                  // leading blanks
      }
      // A longer word is cut at max characters, and the caller is not told. The count n carries on
      // over buffer refills, so a word may span two reads.
      if (n == max) goto done;
      out[n++] = c;
    }
  }
done:
  out[n] = '\0';
  return static_cast<int>(n);
}

const char* speed_name(speed_t s) {
  switch (s) {
    case B115200: return "B115200";
    case B230400: return "B230400";
    case B460800: return "B460800";
    default: return "B921600";
  }
}

int32_t write_pid_file(const char* path, const char* log_name) {
  // O_NOFOLLOW makes the open fail on a symbolic link instead of emptying the file it points to.
  // O_TRUNC matters when the new pid is shorter: "99" written over "12345" would otherwise leave
  // "45" on a second line.
  board::UniqueFd f(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!f) return PUB_SYSCALL_FAIL("open", ERR_SYSCALL_FAILED);
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // it is set again here. A failure is only logged, as the pid can still be written.
  if (fchmod(f.get(), 0644) != 0) PUB_WARN("fchmod(%s) failed: %d", path, errno);
  char text[32];
  int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  ssize_t w;
  do {
    w = write(f.get(), text, static_cast<size_t>(len));
  } while (w < 0 && errno == EINTR);
  if (w < 0) return PUB_SYSCALL_FAIL("write", ERR_SYSCALL_FAILED);
  // A partly written number could name some other process, so it is reported as a failure.
  if (w != len) return PUB_FAIL(ERR_SHORT_WRITE);
  PUB_LOGI("PID of %s: %d", log_name, static_cast<int>(getpid()));
  return ERR_NONE;
}

}  // namespace

// ---- Worker stop ---------------------------------------------------------------------------

extern "C" void pub_util_handle_thread_signal(int sig) {
  // Runs in signal context: mark the thread, nothing more. Its blocking call returns EINTR.
  if (sig == SIGUSR1) board::mark_thread_stop();
}

extern "C" int32_t pub_util_init_thread_signal(void) {
  PUB_ENTRY();
  if (!board::install_thread_stop_handler(SIGUSR1, pub_util_handle_thread_signal)) {
    return PUB_SYSCALL_FAIL("sigaction", ERR_SYSCALL_FAILED);
  }
  return ERR_NONE;
}

extern "C" int pub_util_thread_stop_requested(void) { return board::thread_stop_requested() ? 1 : 0; }

// Returns 0 or an errno value such as ETIMEDOUT, not one of the ERR_ codes. The handle is set to 0
// once the worker is gone, which makes a second call return 0 at once. After a timeout the handle
// is kept, so the caller can try again.
extern "C" int pub_util_kill_thread(pthread_t* thread) {
  PUB_ENTRY();
  if (thread == nullptr) return PUB_FAIL(EINVAL);
  if (*thread == 0) return 0;
  // Signal 0 delivers nothing; it only asks whether the thread exists.
  int rc = pthread_kill(*thread, 0);
  if (rc == ESRCH) {
    *thread = 0;
    return 0;
  }
  // A thread cannot join itself. It is marked so that its own loop can end, and the handle is kept
  // for another thread to join.
  if (pthread_equal(*thread, pthread_self())) {
    board::mark_thread_stop();
    return PUB_FAIL(EDEADLK);
  }
  // The handler is process-wide: make sure it is in place, so a worker that has not yet
  // installed it is not hit by the default action of SIGUSR1 (the end of the process).
  board::set_thread_stop_handler(SIGUSR1, pub_util_handle_thread_signal);
  PUB_LOGI("thread %d will be end", static_cast<int>(*thread));
  rc = pthread_kill(*thread, SIGUSR1);
  if (rc != 0) {
    PUB_LOGE("pthread_kill(): %d - %s", rc, strerror(rc));
    return rc;
  }
  // The signal may arrive just before the worker enters its blocking call; wake it again
  // until it has ended.
  bool ended = board::join_bounded(*thread, kThreadStopStepMs);
  // The wait before the loop counts as the first step, so waited starts at 10 and the loop adds at
  // most 299 rounds.
  for (uint32_t waited = kThreadStopStepMs; !ended && waited < kThreadStopBoundMs;
       waited += kThreadStopStepMs) {
    pthread_kill(*thread, SIGUSR1);
    ended = board::join_bounded(*thread, kThreadStopStepMs);
  }
  if (!ended) {
    PUB_LOGE("thread %d did not end within %u ms", static_cast<int>(*thread), kThreadStopBoundMs);
    return PUB_FAIL(ETIMEDOUT);
  }
  *thread = 0;
  return 0;
}

// ---- Descriptors and devices ---------------------------------------------------------------

extern "C" int32_t pub_util_set_fd_mode(int32_t fd, int8_t is_nonblock_mode) {
  PUB_ENTRY();
  if (fd < 0) return PUB_FAIL(ERR_INVALID_PARAM);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is changed.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return PUB_SYSCALL_FAIL("fcntl", ERR_SYSCALL_FAILED);
  flags = is_nonblock_mode != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) return PUB_SYSCALL_FAIL("fcntl", ERR_SYSCALL_FAILED);
  PUB_LOGD("pub_util_set_fd_mode return ERR_NONE");
  return ERR_NONE;
}

extern "C" int32_t pub_util_set_serial_dev_attr(int32_t fd, uint32_t baud_rate) {
  PUB_ENTRY();
  if (fd < 0) return PUB_FAIL(ERR_INVALID_PARAM);
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return PUB_SYSCALL_FAIL("tcgetattr", ERR_FAIL);
  // The rate is rounded up to the next of four speeds and capped at the highest: 9600 gives
  // B115200, 300000 gives B460800 and 1000000 gives B921600.
  speed_t speed = baud_rate <= 115200 ? B115200
                  : baud_rate <= 230400 ? B230400
                  : baud_rate <= 460800 ? B460800
                                        : B921600;
  PUB_LOGD("convert speed %ld -> %s", static_cast<long>(baud_rate), speed_name(speed));
  if (cfsetispeed(&tio, speed) != 0) return PUB_SYSCALL_FAIL("cfsetispeed", ERR_FAIL);
  if (cfsetospeed(&tio, speed) != 0) return PUB_SYSCALL_FAIL("cfsetospeed", ERR_FAIL);
  // These flags would swap CR and LF or take the XON and XOFF bytes out of the stream. Flow
  // control is left to the RTS and CTS lines, switched on below.
  tio.c_iflag &= ~static_cast<tcflag_t>(INLCR | ICRNL | IXON);
  tio.c_oflag &= ~static_cast<tcflag_t>(ONLCR | OCRNL);
  tio.c_cflag |= CRTSCTS;
  // Clears line buffering, echo and signal characters together. The character size and parity in
  // c_cflag stay as the device had them.
  tio.c_lflag = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return PUB_SYSCALL_FAIL("tcsetattr", ERR_FAIL);
  return ERR_NONE;
}

extern "C" int32_t pub_util_try_to_open_device(int32_t* fd, const char* path, int flags,
                                               uint32_t tries, uint32_t interval_ms) {
  PUB_ENTRY();
  if (fd == nullptr || path == nullptr || *path == '\0') return PUB_FAIL(ERR_INVALID_PARAM);
  PUB_LOGI("begin to check if can open device \"%s\"", path);
  // The count is checked after an attempt, so tries = 0 still opens once, and tries = 3 runs k
  // through 0, 1 and 2. The caller's descriptor is written only on success.
  for (uint32_t k = 0;; ++k) {
    PUB_LOGD("(%ld/%ld)try to open device \"%s\"", static_cast<long>(k), static_cast<long>(tries),
             path);
    int d = open(path, flags | O_CLOEXEC);
    if (d >= 0) {
      *fd = d;
      PUB_LOGI("open device \"%s\" successfully", path);
      return ERR_NONE;
    }
    // Saved at once, because the logging that follows may change errno.
    int err = errno;
    PUB_LOGE("open device \"%s\" fail: %d - %s", path, err, strerror(err));
    // A worker asked to stop gives up at once instead of waiting out its tries.
    if (!board::sleep_scaled_ms(interval_ms)) break;
    if (k + 1 >= tries) break;
  }
  return PUB_FAIL(ERR_SYSCALL_FAILED);
}

// ---- Process -------------------------------------------------------------------------------

extern "C" void pub_util_raise_process_priority(void) {
  PUB_ENTRY();
  int max = sched_get_priority_max(SCHED_FIFO);
  if (max < 0) {
    PUB_SYSCALL_FAIL("sched_get_priority_max", ERR_SYSCALL_FAILED);
    return;
  }
  sched_param p{};
  // Linux has 99 as the highest SCHED_FIFO priority, so this gives 95 and leaves four levels above
  // it.
  p.sched_priority = max - 4;
  // On Linux, 0 stands for the calling thread. Threads it creates later inherit the policy by
  // default, so call this before starting workers. A failure is logged and the old priority stays.
  if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
    PUB_SYSCALL_FAIL("sched_setscheduler", ERR_SYSCALL_FAILED);
  }
}

// An unknown number gives an empty string, not null, so the result can be printed directly. It
// points to static text and must not be freed.
extern "C" const char* pub_util_get_signal_name(uint32_t signo) {
  for (const SignalRow* r = kSignalTable; r->name != nullptr; ++r) {
    if (r->no == signo) return r->name;
  }
  return "";
}

extern "C" int32_t pub_util_get_mount_fs_info(const char* mount_point, pub_fs_info_st* out) {
  PUB_ENTRY();
  if (mount_point == nullptr || *mount_point == '\0' || out == nullptr) {
    return PUB_FAIL(ERR_INVALID_PARAM);
  }
  bool hit = false;
  if (FILE* f = fopen("/proc/mounts", "re")) {
    char line[200];
    uint32_t len = 0, eof = 0;
    while (!hit && pub_cfg_get_line(f, line, sizeof line, &len, &eof) == ERR_NONE) {
      // The line is searched before eof is looked at, since the last line can arrive together with
      // the end-of-file flag.
      hit = strstr(line, mount_point) != nullptr;
      if (eof) break;
    }
    fclose(f);
  }
  if (!hit) {
    PUB_LOGE("file system \"%s\" has not been mounted", mount_point);
    return PUB_FAIL(ERR_NOT_HANDLED);
  }
  struct statfs st {};
  if (statfs(mount_point, &st) != 0) return PUB_SYSCALL_FAIL("statfs", ERR_SYSCALL_FAILED);
  // f_blocks and f_bavail count in units of f_frsize; f_bsize stands in when the file system
  // reports 0 there.
  uint64_t b = static_cast<uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  uint64_t n = st.f_blocks, a = st.f_bavail;
  // The product is formed in 64 bits and only the kilobyte result is narrowed. With 1000 blocks of
  // 4096 bytes and 300 available, the results are 4000 total, 2800 used and 1200 available. Blocks
  // reserved for root are not in f_bavail, so they count as used.
  out->total_kb = static_cast<uint32_t>((n * b) >> 10);
  out->used_kb = static_cast<uint32_t>(((n - a) * b) >> 10);
  out->avail_kb = static_cast<uint32_t>((a * b) >> 10);
  return ERR_NONE;
}

extern "C" int32_t pub_util_get_cmd_line(pid_t pid, char* buf, uint32_t size) {
  PUB_ENTRY();
  if (buf == nullptr || size == 0) return PUB_FAIL(ERR_INVALID_PARAM);
  // Clearing the whole buffer leaves an empty string on the failures below and supplies the
  // terminator for the copy at the end.
  memset(buf, 0, size);
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/cmdline", static_cast<long>(pid));
  char word[256];
  int n = read_first_word(path, word, sizeof word - 1);
  if (n < 0) {
    int err = errno;
    PUB_LOGE("Open file \"%s\" fail: %d - %s", path, err, strerror(err));
    return PUB_FAIL(ERR_SYSCALL_FAILED);
  }
  // Kernel threads and zombies have an empty command line, which is reported as a failure.
  if (n == 0) return PUB_FAIL(ERR_SYSCALL_FAILED);
  // A name that does not fit is cut and still returns ERR_NONE: "/usr/bin/app" in a buffer of 8
  // becomes "/usr/bi".
  size_t copy = static_cast<size_t>(n) < size - 1 ? static_cast<size_t>(n) : size - 1;
  memcpy(buf, word, copy);
  return ERR_NONE;
}

extern "C" int32_t pub_util_get_process_path(char* buf, uint32_t size) {
  PUB_ENTRY();
  if (buf == nullptr || size == 0) return PUB_FAIL(ERR_INVALID_PARAM);
  int32_t rc = pub_util_get_cmd_line(getpid(), buf, size);
  // "/opt/app/tool" becomes "/opt/app". A command started without a slash keeps its plain name,
  // and after a failure the buffer is empty, so nothing is found to cut.
  if (char* slash = strrchr(buf, '/')) *slash = '\0';
  return rc;
}

// ---- Single instance -----------------------------------------------------------------------

extern "C" int32_t pub_util_get_pid_and_check_run(const char* pid_file, const char* prog_name,
                                                  uint32_t* is_run, uint32_t* pid) {
  // Only bad arguments give an error. A file that is absent, unreadable or without a number counts
  // as not running, so the caller has to look at is_run and not just at the return code.
  PUB_ENTRY();
  if (pid_file == nullptr || *pid_file == '\0' || prog_name == nullptr || *prog_name == '\0' ||
      is_run == nullptr || pid == nullptr) {
    return PUB_FAIL(ERR_INVALID_PARAM);
  }
  *is_run = 0;
  *pid = 0;

  char text[32] = {0};
  {
    board::UniqueFd f(open(pid_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) {
      PUB_LOGI("pid file \"%s\" cannot be opened: %d", pid_file, errno);
      return ERR_NONE;
    }
    ssize_t got = read(f.get(), text, sizeof text - 1);
    if (got < 0) got = 0;
    text[got] = '\0';
  }
  char* end = nullptr;
  errno = 0;
  long number = strtol(text, &end, 10);
  // end == text means that no digits were found, and errno catches a number too large for long.
  // Text after the number is accepted, which lets the newline from write_pid_file through.
  if (end == text || errno != 0 || number <= 0 || number > INT_MAX) {
    PUB_LOGI("pid file \"%s\" holds no process id", pid_file);
    return ERR_NONE;
  }
  // A pid file left by an earlier run may name this very process (pids repeat after a
  // restart); that is not another instance.
  if (number == static_cast<long>(getpid())) return ERR_NONE;

  char path[64];
  // The number alone proves nothing, since the pid may now belong to an unrelated program. The
  // first word of that process's command line must also contain prog_name.
  snprintf(path, sizeof path, "/proc/%ld/cmdline", number);
  char word[80];
  if (read_first_word(path, word, sizeof word - 1) <= 0) return ERR_NONE;
  if (strstr(word, prog_name) != nullptr) {
    *is_run = 1;
    *pid = static_cast<uint32_t>(number);
    PUB_LOGI("%s is running, pid %ld", prog_name, number);
  }
  return ERR_NONE;
}

extern "C" int32_t pub_util_create_pid_file(const char* prog_name) {
  PUB_ENTRY();
  // A slash is refused so that the file lies directly in /tmp; "demo" gives /tmp/demo.pid.
  if (prog_name == nullptr || *prog_name == '\0' || strchr(prog_name, '/') != nullptr) {
    return PUB_FAIL(ERR_INVALID_PARAM);
  }
  char path[PATH_MAX];
  int n = snprintf(path, sizeof path, "/tmp/%s.pid", prog_name);
  // snprintf returns the length it needed, so a value of at least the buffer size means the path
  // was cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return PUB_FAIL(ERR_INVALID_PARAM);
  return write_pid_file(path, prog_name);
}

extern "C" int32_t pub_util_create_pid_file_path(const char* pid_file) {
  PUB_ENTRY();
  if (pid_file == nullptr || *pid_file == '\0') return PUB_FAIL(ERR_INVALID_PARAM);
  return write_pid_file(pid_file, pid_file);
}
