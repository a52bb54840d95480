// Shared helpers of the service: the reply sink, the command runner, switch files, process
// lookup and fixed delays.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <cutils/properties.h>

#include "board/board_rt.h"
#include "dvq_log.h"
#include "dvq_service.h"
#include "tavd/at_log_mask.h"

// Carries the service's replies, child programs and small file operations. A reply runs from
// dvq_reply or dvq_replyf into dvq_write_to_pc, which picks the web client or the PC device from
// the flags in g_dvq, and dvq_write_all then moves the bytes. Programs start through one spawn
// helper that passes this environ on; dvq_run waits for the child, dvq_run_background leaves that
// to a thread. Files are replaced whole or, for switch values, written in place.
extern char** environ;

DvqState g_dvq;

void dvq_log_failure(const char* file, int line, const char* func, int code) {
  // Logging may change errno, so it is saved here and put back at the end for the caller.
  const int err = errno;
  const char* base = strrchr(file, '/');
  DVQ_LOGE("FILE-%s, LINE-%d, FUNC-%s(), error_code=%d, errno=%d", base ? base + 1 : file, line,
           func, code, err);
  errno = err;
}

ssize_t dvq_write_all(int fd, const char* data, size_t len) {
  size_t done = 0;
  bool is_socket = true;
  while (done < len) {
    ssize_t n;
    if (is_socket) {
      // A socket whose peer has gone gives EPIPE, not SIGPIPE.
      n = send(fd, data + done, len - done, MSG_NOSIGNAL);
      // The first send tells what fd is: ENOTSOCK, as on a serial device, switches to write for
      // the rest, with done unchanged so that no byte is lost or repeated.
      if (n < 0 && errno == ENOTSOCK) {
        is_socket = false;
        continue;
      }
    } else {
      n = write(fd, data + done, len - done);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::string dvq_log_text(const char* text, size_t len) {
  return atiext_log_text(text, strnlen(text, len));
}

int dvq_write_to_pc(const char* text, int len) {
  if (text == nullptr || len <= 0) {
    DVQ_FAIL(-101);
    DVQ_LOGE("%d, %d", text == nullptr, len <= 0);
    return 0;
  }
  DVQ_LOGI("dvq_write_to_pc. buf-len:%d. %s \n", len,
           dvq_log_text(text, static_cast<size_t>(len)).c_str());
  // For a web request the result is 0 whether or not the send worked; -1 is kept for the PC
  // device.
  if (g_dvq.reply_to_client.load()) {
    usleep(200 * 1000);
    const int fd = g_dvq.client_fd.load();
    ssize_t n = -1;
    if (fd >= 0) n = dvq_write_all(fd, text, static_cast<size_t>(len));
    DVQ_LOGI("dvq_write_to_pc: %d bytes to the web client", static_cast<int>(n));
    return 0;
  }
  if (g_dvq.cfg.m_pc_dev_kind != 1) return 0;
  const int fd = g_dvq.pc_fd.load();
  ssize_t n = 0;
  // A pc_fd of 0 counts as no device, while client_fd uses -1 for that; n then stays 0 and the
  // reply is dropped without an error.
  if (fd > 0) n = dvq_write_all(fd, text, static_cast<size_t>(len));
  DVQ_LOGI("dvq_write_to_pc:%d", fd);
  if (n < 0) {
    DVQ_LOGE("write failure error:%d-%s", errno, strerror(errno));
    return -1;
  }
  return 0;
}

int dvq_reply(const char* text) { return dvq_write_to_pc(text, static_cast<int>(strlen(text))); }

int dvq_replyf(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  // Text over 255 characters is cut; dvq_reply has no such limit.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return dvq_reply(buf);
}

namespace {
pid_t spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the call; posix_spawnp does not change
  // them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}
}  // namespace

int dvq_run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid < 0) {
    DVQ_LOGE("cannot run %s", argv.empty() ? "" : argv[0].c_str());
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int dvq_run_background(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid < 0) {
    DVQ_LOGE("cannot run %s", argv.empty() ? "" : argv[0].c_str());
    return -1;
  }
  // Reaped by a small thread of its own, so the caller does not wait for it.
  std::thread([pid] {
    // pid is captured by value because the caller's frame may be gone by now; without the wait the
    // child would stay a zombie.
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

void dvq_sync(const char* what_failed) {
  if (dvq_run({"sync"}) != 0) DVQ_LOGE("%s", what_failed);
}

bool dvq_replace_file(const char* path, const void* data, size_t len) {
  // Kept in the same folder because rename cannot cross file systems.
  const std::string tmp = std::string(path) + ".tmp";
  struct stat old{};
  const bool had = stat(path, &old) == 0;
  if (had && !S_ISREG(old.st_mode)) return false;  // never replace a folder or a device
  board::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          had ? (old.st_mode & 07777) : 0644));
  if (!fd) return false;
  bool ok = dvq_write_all(fd.get(), static_cast<const char*>(data), len) ==
            static_cast<ssize_t>(len);
  // The umask narrows the mode given to open, and a leftover temporary file keeps its own, so the
  // old mode is set explicitly.
  if (ok && had) ok = fchmod(fd.get(), old.st_mode & 07777) == 0;
  // The data must reach storage before the rename; otherwise a power cut could leave the name on
  // an incomplete file.
  if (ok) ok = fsync(fd.get()) == 0;
  fd.reset();
  if (ok) ok = rename(tmp.c_str(), path) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool dvq_write_switch_file(const char* path, int32_t value) {
  FILE* f = fopen(path, "w+");
  if (f == nullptr) return false;
  const bool ok = fwrite(&value, 1, sizeof(value), f) == sizeof(value);
  // fclose comes first in the expression so that it runs even after a failed write; it also
  // reports a failed flush.
  return fclose(f) == 0 && ok;
}

bool dvq_read_switch_file(const char* path, int32_t* value) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  int32_t v = 0;
  const bool ok = fread(&v, 1, sizeof(v), f) == sizeof(v);
  fclose(f);
  // On failure *value keeps what the caller put there.
  if (ok) *value = v;
  return ok;
}

std::vector<int> dvq_find_pids(const char* name, size_t max) {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = readdir(proc)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string path = std::string("/proc/") + e->d_name + "/cmdline";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char cmd[256] = {};
    const size_t n = fread(cmd, 1, sizeof(cmd) - 1, f);
    fclose(f);
    if (n == 0) continue;
    // Arguments in cmdline are separated by zero bytes, so cmd reads as the program path alone:
    // "/system/bin/abc" is compared as "abc".
    const char* base = strrchr(cmd, '/');
    base = base ? base + 1 : cmd;
    if (strcmp(base, name) == 0) {
      pids.push_back(atoi(e->d_name));
      if (pids.size() >= max) break;
    }
  }
  closedir(proc);
  return pids;
}

void dvq_sleep_s(unsigned seconds) { board::sleep_scaled_ms(seconds * 1000u); }

std::string dvq_prop(const char* key, const char* def) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(key, value, def);
  return value;
}
