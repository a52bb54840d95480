// Logging, the trace file, process lookup by command line and command runners.
#include <android/log.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "board/board_rt.h"
#include "kq/kq.h"

namespace {
// Appends stamped lines to a trace file, rotates its old copies, finds processes by walking /proc
// and runs commands in child processes. The trace path is shared between threads, so its setter,
// the trace writer and the rotation read or change it under this lock. The pid lookups share one
// /proc walk and differ in when they stop it. Both shell runners hand their line to kq_run_argv,
// which forks, executes and waits.
std::mutex g_trace_lock;
std::string g_trace_path = "/data/local/log/kq.log";
}  // namespace

void kq_log(int prio, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(prio, KQ_LOG_TAG, fmt, ap);
  va_end(ap);
}

void kq_set_trace_path(const char* path) {
  std::lock_guard<std::mutex> g(g_trace_lock);
  g_trace_path = path;
}

void kq_trace(const char* func, const char* fmt, ...) {
  // A longer message is cut to 511 characters. Formatting happens before the lock is taken, so
  // threads wait only for the file work.
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv;
  localtime_r(&ts.tv_sec, &tmv);
  std::lock_guard<std::mutex> g(g_trace_lock);
  // Opened anew for each line, so a rotation or a changed path takes effect at the next line.
  FILE* f = fopen(g_trace_path.c_str(), "ae");
  if (!f) return;  // best effort: the line is dropped
  fprintf(f, "[%02d-%02d %02d:%02d:%02d.%03ld]%s %s\n", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
          tmv.tm_min, tmv.tm_sec, ts.tv_nsec / 1000000, func, text);
  fflush(f);
  fclose(f);
}

const char* kq_base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void kq_make_dirs(const char* path) {
  std::string p = path;
  // The search starts at 1 to skip the leading slash. "/data/local/log" gives "/data",
  // "/data/local", then the whole path once no slash is left.
  for (size_t pos = p.find('/', 1);; pos = p.find('/', pos + 1)) {
    std::string dir = p.substr(0, pos);
    if (!dir.empty() && mkdir(dir.c_str(), 0771) != 0 && errno != EEXIST) return;
    if (pos == std::string::npos) return;
  }
}

void kq_rotate_copies(const char* base, int copies) {
  char from[300], to[300];
  if (copies < 1) return;
  snprintf(to, sizeof(to), "%s.%d", base, copies);
  if (unlink(to) != 0 && errno != ENOENT) KQ_LOGE("remove %s failed, errno(%d)", to, errno);
  // Counts down so that each target name is already free: with 5 copies, .5 is removed, .4 becomes
  // .5, and so on until .1 becomes .2. Counting up would overwrite older copies.
  for (int k = copies; k >= 2; --k) {
    snprintf(from, sizeof(from), "%s.%d", base, k - 1);
    snprintf(to, sizeof(to), "%s.%d", base, k);
    if (access(from, F_OK) == 0 && rename(from, to) != 0)
      KQ_LOGE("rename %s failed, errno(%d)", from, errno);
  }
  snprintf(to, sizeof(to), "%s.1", base);
  if (access(base, F_OK) == 0 && rename(base, to) != 0)
    KQ_LOGE("rename %s failed, errno(%d)", base, errno);
}

void update_kq_logs() {
  KQ_ENTER();
  std::string path;
  {
    std::lock_guard<std::mutex> g(g_trace_lock);
    path = g_trace_path;
  }
  // A fresh /data has no log folder yet: the trace file's folder is made first.
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) kq_make_dirs(dir.c_str());
  kq_rotate_copies(path.c_str(), 5);
  // O_TRUNC matters when the rename failed and the old file is still in place.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    KQ_FAIL(ERR_SYSCALL_FAILED, errno);
    return;
  }
  if (fchown(fd, 2000, 1007) != 0) KQ_LOGE("sys call: %s() failed! errno = %d", "fchown", errno);
  // Sets the mode again because the umask may have narrowed the one given to open().
  if (fchmod(fd, 0644) != 0) KQ_LOGE("sys call: %s() failed! errno = %d", "fchmod", errno);
  close(fd);
}

// ---- Process lookup ------------------------------------------------------------------------

namespace {
// Calls fn(pid) for every process whose first command-line word holds pattern; fn returns
// false to stop. -1 when /proc cannot be opened.
template <class Fn>
int32_t for_each_match(const char* pattern, Fn fn) {
  DIR* d = opendir("/proc");
  if (!d) {
    KQ_LOGE("kq_util_get_pid cannot open /proc");
    return -1;
  }
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    long v = strtol(e->d_name, nullptr, 10);
    if (v <= 0) continue;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/cmdline", v);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    // Kernel threads have an empty command line and are skipped here.
    if (n <= 0) continue;
    buf[n] = '\0';
    // Arguments are NUL-separated, so string calls already stop after the first; this cut handles
    // a process that rewrote its command line as one blank-separated text.
    char* blank = strchr(buf, ' ');
    if (blank) *blank = '\0';
    if (strstr(buf, pattern) && !fn(static_cast<pid_t>(v))) break;
  }
  closedir(d);
  return 0;
}
}  // namespace

// Stops at the first match. A result of 0 only means /proc was read: with no match *pid stays 0,
// so callers must check it too.
int32_t kq_util_get_pid(const char* pattern, pid_t* pid) {
  if (!pattern || !pattern[0] || !pid) return -1;
  *pid = 0;
  return for_each_match(pattern, [&](pid_t p) {
    *pid = p;
    return false;
  });
}

int32_t kq_util_get_pids(const char* pattern, pid_t* pids, uint32_t capacity, uint32_t* count) {
  // One slot is kept for the closing 0, so capacity 4 yields at most three pids.
  if (!pattern || !pattern[0] || !pids || capacity < 2 || !count) return -1;
  uint32_t n = 0;
  int32_t r = for_each_match(pattern, [&](pid_t p) {
    pids[n++] = p;
    return n < capacity - 1;
  });
  pids[n] = 0;
  *count = n;
  return r;
}

int32_t util_is_process_running(const char* pattern, int32_t* is_running, pid_t* pid) {
  if (!pattern || !pattern[0] || !is_running || !pid) return ERR_INVALID_PARAM;
  *is_running = 0;
  *pid = 0;
  if (kq_util_get_pid(pattern, pid) == 0 && *pid > 0) *is_running = 1;
  return 0;
}

// ---- Command runners -----------------------------------------------------------------------
// Every shell line runs as "/system/bin/sh -c LINE" in a child whose signal mask is cleared.

int kq_call_system(const char* cmdline) {
  int r = kq_run_argv({"/system/bin/sh", "-c", cmdline});
  KQ_LOGI("PUB_UTIL_CALL_SYSTEM(%d, %s)", r, cmdline);
  if (r != 0) KQ_LOGE("error(%d) to exec: %s", r, cmdline);
  return r;
}

int32_t do_sys_command(const char* cmdline) {
  KQ_TRACE("cmd[%s]", cmdline);
  // Five failures cost four pauses, 2 s in all, plus the run times. The command must bear being
  // repeated.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) usleep(500 * 1000);
    int r = kq_run_argv({"/system/bin/sh", "-c", cmdline});
    if (r == 0) return 0;
    KQ_LOGE("error(%d) to exec: %s", r, cmdline);
  }
  return ERR_SYSCALL_FAILED;
}

int kq_run_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  // Built before fork(), since allocating in the child could hang on a heap lock held by another
  // thread. The pointers borrow argv's strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The service blocks its ending signals in every thread; its children get them back.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp() failed; _exit() avoids flushing stdio buffers copied from the
    // parent.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit code of 3 returns 3, while death by a signal returns -1, the same as a failed fork.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

