// Service control rows, the auto-start list, and the save-log and delete-log rows.
#include <cutils/properties.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "board/board_rt.h"
#include "kq/kq.h"

kq_auto_start_st g_kq_auto_start[kKqAutoStartRecords];

namespace {

std::string g_auto_dir = "/data/kt-qsv-kq";
constexpr size_t kNameMax = kKqServiceNameMax + 1;

std::string list_file() { return g_auto_dir + "/auto-start.lst"; }

// Reads the quoted service name of a start, stop or query; false for a missing or unfit name.
bool read_name(const char* arg, char* name) {
  if (kq_parse_service_name(arg, name, kNameMax) == 0) return true;
  KQ_LOGE("error to sscanf(\"%s\")", arg);
  return false;
}

bool running(const char* name, pid_t* pid = nullptr) {
  int32_t is = 0;
  pid_t p = 0;
  util_is_process_running(name, &is, &p);
  if (pid) *pid = p;
  return is != 0;
}

// Asks init to start or stop a service through its control property, never through a shell
// line: the name comes from a client or from the list file.
int setprop_ctl(const char* ctl, const std::string& name) {
  int r = property_set(ctl, name.c_str());
  if (r != 0) KQ_LOGE("property_set %s %s failed, errno(%d)", ctl, name.c_str(), errno);
  return r;
}

void wrp_lines(const char* ctl, int from, int to) {
  for (int i = from; i <= to; ++i) setprop_ctl(ctl, "kt-qsv-wrp" + std::to_string(i));
}

bool write_list() {
  std::string path = list_file();
  FILE* f = fopen(path.c_str(), "we");
  if (!f) {
    KQ_LOGE("open file \"%s\" fail: %d - %s", path.c_str(), errno, strerror(errno));
    return false;
  }
  size_t n = fwrite(g_kq_auto_start, sizeof(kq_auto_start_st), kKqAutoStartRecords, f);
  if (n != kKqAutoStartRecords) {
    KQ_LOGE("WARNING !");
    KQ_LOGE("write not completed: to write(%d) != written(%d)", kKqAutoStartRecords, (int)n);
  }
  fclose(f);
  return true;
}

}  // namespace

void kq_set_auto_start_dir(const char* dir) { g_auto_dir = dir; }

int32_t handle_kq_start_service_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg) {
  KQ_ENTER();
  if (fd < 0 || !req || !rsp || req->count == 0) return ERR_INVALID_PARAM;
  char name[kNameMax];
  if (!read_name(arg, name)) return send_rsp_err(fd, rsp, -1), 0;
  if (running(name)) return send_rsp_ok(fd, rsp), 0;
  if (strstr(name, "kt-auto-test") || strstr(name, "kt-qsv-wrp")) wrp_lines("ctl.start", 1, 5);
  int r = 0;
  if (strcmp(name, "kt-elog") == 0) {
    r = -1;
    for (int i = 0; i < 5 && r != 0; ++i) {
      if (i > 0) usleep(50 * 1000);
      r = property_set("ril.kt.elog.state", "1");
    }
    KQ_LOGI(r == 0 ? "property_set:ril.kt.elog.state successfully"
                   : "property_set:ril.kt.elog.state faild");
  } else {
    r = setprop_ctl("ctl.start", name);
  }
  if (r != 0) {
    KQ_LOGE("error to exec: setprop ctl.start %s", name);
    return send_rsp_err(fd, rsp, -1), 0;
  }
  for (int i = 1; i <= 8; ++i) {
    board::sleep_scaled_ms(1000);
    pid_t pid;
    if (running(name, &pid)) {
      KQ_LOGI("handle_kq_start_service_set %d \"%s\" is running: %d", i, name, (int)pid);
      return send_rsp_ok(fd, rsp), 0;
    }
  }
  KQ_LOGE("handle_kq_start_service_set \"%s\" is not running finally", name);
  return send_rsp_err(fd, rsp, -1), 0;
}

int32_t handle_kq_stop_service_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg) {
  KQ_ENTER();
  if (fd < 0 || !req || !rsp || req->count == 0) return ERR_INVALID_PARAM;
  char name[kNameMax];
  if (!read_name(arg, name)) return send_rsp_err(fd, rsp, -1), 0;
  pid_t pid = 0;
  if (!running(name, &pid)) return send_rsp_ok(fd, rsp), 0;
  // Whatever the name matches, init (its end is the board's) and this service itself are
  // never signalled.
  if (pid == 1 || pid == getpid()) {
    KQ_LOGE("handle_kq_stop_service_set \"%s\" matches pid %d: refused", name, static_cast<int>(pid));
    return send_rsp_err(fd, rsp, -1), 0;
  }
  if (strstr(name, "kt-auto-test")) wrp_lines("ctl.stop", 1, 5);
  if (kill(pid, SIGTERM) != 0) {
    KQ_LOGE("error to exec: kill(%d, SIGTERM), ret_val=%ld, errno=%d", (int)pid, -1L, errno);
    return send_rsp_err(fd, rsp, -1), 0;
  }
  for (int i = 1; i <= 10; ++i) {
    board::sleep_scaled_ms(1000);
    if (!running(name)) {
      KQ_LOGI("handle_kq_stop_service_set %d \"%s\" is not running", i, name);
      return send_rsp_ok(fd, rsp), 0;
    }
  }
  KQ_LOGE("handle_kq_stop_service_set \"%s\" is still running finally", name);
  return send_rsp_err(fd, rsp, -1), 0;
}

int32_t handle_kq_query_service_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg) {
  KQ_ENTER();
  if (fd < 0 || !req || !rsp || req->count == 0) return ERR_INVALID_PARAM;
  char name[kNameMax];
  if (!read_name(arg, name)) return send_rsp_err(fd, rsp, -1), 0;
  int n = snprintf(rsp->text, 199, "\r\nQUERY_SERVICE: %d\r\n\r\nOK\r\n", running(name) ? 1 : 0);
  rsp->count = static_cast<uint16_t>(n);
  send_rsp(fd, rsp);
  return 0;
}

int32_t handle_kq_auto_start_service_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg) {
  KQ_ENTER();
  if (fd < 0 || !req || !rsp || req->count == 0) return ERR_INVALID_PARAM;
  char name[kNameMax];
  int value = -1;
  if (kq_parse_auto_start_arg(arg, name, sizeof(name), &value) != 0)
    return send_rsp_err(fd, rsp, -1), 0;
  int listed_at = -1;
  for (int i = 0; i < kKqAutoStartRecords && listed_at < 0; ++i)
    if (strncmp(g_kq_auto_start[i].name, name, kKqAutoStartNameSize) == 0) listed_at = i;
  int listed = listed_at >= 0 ? 1 : 0;
  if (value == 2) {
    int n = snprintf(rsp->text, 199, "\r\nAUTO_START_SERVICE: %d\r\n\r\nOK\r\n", listed);
    rsp->count = static_cast<uint16_t>(n);
    send_rsp(fd, rsp);
    return 0;
  }
  if (value == listed) return send_rsp_ok(fd, rsp), 0;
  kq_auto_start_st saved[kKqAutoStartRecords];
  memcpy(saved, g_kq_auto_start, sizeof(saved));
  if (value == 1) {
    int free_at = -1;
    for (int i = 0; i < kKqAutoStartRecords && free_at < 0; ++i)
      if (g_kq_auto_start[i].name[0] == '\0') free_at = i;
    if (free_at < 0) {
      KQ_LOGE("no free space for \"%s\"", name);
      KQ_FAIL(ERR_NO_FREE_SLOT, 0);
      return send_rsp_err(fd, rsp, -1), 0;
    }
    memset(g_kq_auto_start[free_at].name, 0, kKqAutoStartNameSize);
    memcpy(g_kq_auto_start[free_at].name, name, strlen(name));
  } else {
    memset(g_kq_auto_start[listed_at].name, 0, kKqAutoStartNameSize);
  }
  bool ok = write_list();
  KQ_LOGI("%s service \"%s\" auto start %s", value ? "Enable" : "Disable", name, ok ? "OK" : "fail");
  if (!ok) {
    // The list stays as the file has it.
    memcpy(g_kq_auto_start, saved, sizeof(saved));
    return send_rsp_err(fd, rsp, -1), 0;
  }
  return send_rsp_ok(fd, rsp), 0;
}

void auto_start_service_list_read() {
  KQ_ENTER();
  memset(g_kq_auto_start, 0, sizeof(g_kq_auto_start));
  if (mkdir(g_auto_dir.c_str(), 0770) != 0 && errno != EEXIST) {
    KQ_FAIL(ERR_SYSCALL_FAILED, errno);
    return;
  }
  std::string path = list_file();
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    KQ_LOGE("open file \"%s\" fail: %d - %s", path.c_str(), errno, strerror(errno));
    return;
  }
  unsigned char data[sizeof(g_kq_auto_start)];
  size_t n = fread(data, 1, sizeof(data), f);
  fclose(f);
  int got = kq_auto_start_load(g_kq_auto_start, data, n);
  if (got < kKqAutoStartRecords) {
    KQ_LOGE("WARNING !");
    KQ_LOGE("write not completed: to write(%d) != written(%d)", kKqAutoStartRecords, got);
  }
}

void auto_start_service_list_run() {
  KQ_ENTER();
  for (const auto& r : g_kq_auto_start) {
    if (r.name[0] == '\0') continue;
    KQ_LOGI("Try to start service: %s", r.name);
    int res;
    if (strcmp(r.name, "kt-qsv-wrp") == 0) {
      for (int i = 0; i <= 4; ++i) res = setprop_ctl("ctl.start", "kt-qsv-wrp" + std::to_string(i));
    } else if (kq_service_name_ok(r.name)) {
      res = setprop_ctl("ctl.start", r.name);
    } else {
      res = -1;
    }
    if (res != 0) KQ_LOGE("error to exec: setprop ctl.start %s", r.name);
  }
}

// ---- Save log and delete log ---------------------------------------------------------------

namespace {
const char kSaveBase[] = "/storage/real_sd/logs";

int kq_mkdir(const char* path) {
  if (!path) {
    KQ_LOGE("log_path_ptr invalid");
    return ERR_INVALID_PARAM;
  }
  int r = -1;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) usleep(50 * 1000);
    r = mkdir(path, 0777);
    if (r == 0) return 0;
  }
  return r;
}

bool exists(const char* p) { return access(p, F_OK) == 0; }
}  // namespace

int32_t handle_kq_save_log_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char*) {
  KQ_ENTER();
  if (fd < 0 || !req || !rsp || req->count == 0) return ERR_INVALID_PARAM;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  localtime_r(&ts.tv_sec, &t);
  char dir[255];
  snprintf(dir, sizeof(dir), "%s/%04d_%02d_%02d_%02d_%02d_%02d", kSaveBase, t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  KQ_LOGI("handle_kq_save_log_set log_path_a[%s] fd[%d]", dir, fd);
  if (!exists(kSaveBase) && kq_mkdir(kSaveBase) != 0) KQ_FAIL(ERR_SYSCALL_FAILED, errno);
  if (!exists(dir)) kq_mkdir(dir);
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    KQ_LOGE("can not open path \"%s\"", dir);
    return send_rsp_err(fd, rsp, -1), 0;
  }
  // The folder name comes from the clock alone, so these fixed lines may go through the shell.
  struct Step {
    const char* cond;
    bool retry;
    const char* fmt;
  };
  static const Step steps[] = {
      {nullptr, false, "cat /proc/driver/codec > %s/kt5080regs.log"},
      {nullptr, false, "busybox cp /data/rec_dump.txt  %s -R"},
      {nullptr, false, "busybox cp /data/play_out_dump.txt  %s -R"},
      {nullptr, true, "busybox cp /data/local/log %s/ -R"},
      {"/data/local/log-modem", true, "busybox cp /data/local/log-modem %s/ -R"},
      {"/data/local/log-modem-1", true, "busybox cp /data/local/log-modem-1 %s/ -R"},
      {"/data/local/log-modem-2", true, "busybox cp /data/local/log-modem-2 %s/ -R"},
      {"/data/log", true, "busybox cp /data/log %s/data-log -R"},
      {"/data/anr", true, "busybox cp /data/anr %s -R"},
      {"/data/data/com.android.mms", true, "busybox cp /data/data/com.android.mms %s -R"},
      {"/data/data/com.android.providers.telephony", true,
       "busybox cp /data/data/com.android.providers.telephony %s/com.android.providers.telephony -R"},
      {nullptr, false, "getprop > %s/getprop.log"},
      {nullptr, false, "busybox ifconfig > %s/ifconfig.log"},
      {nullptr, false, "ls /tmp > %s/ls_tmp.log"},
      {nullptr, false, "lsmod > %s/lsmod.log"},
      {nullptr, false, "ps > %s/ps.log"},
      {nullptr, false, "busybox route > %s/route.log"},
      {nullptr, false, "bugreport > %s/bugreport.log"},
      {nullptr, false, "busybox cp /data/tombstones  %s -R"},
  };
  for (const Step& s : steps) {
    if (s.cond && !exists(s.cond)) continue;
    if (s.cond && strstr(s.cond, "providers.telephony")) {
      std::string sub = std::string(dir) + "/com.android.providers.telephony";
      kq_mkdir(sub.c_str());
    }
    char line[255];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(line, sizeof(line), s.fmt, dir);
#pragma GCC diagnostic pop
    if (s.retry)
      do_sys_command(line);
    else
      kq_call_system(line);
  }
  return send_rsp_ok(fd, rsp), 0;
}

int32_t handle_kq_delete_log_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char*) {
  KQ_ENTER();
  if (fd < 0 || !req || !rsp || req->count == 0) return ERR_INVALID_PARAM;
  kq_kill_all_child_service_ex();
  static const char* const files[] = {"kmsg.log", "ipdata.pcap", "logcat.log", "logcat-events.log",
                                      "logcat-radio.log"};
  const char dir[] = "/data/local/log";
  char line[255];
  for (const char* f : files) {
    snprintf(line, sizeof(line), "busybox rm -r %s/%s*", dir, f);
    int r = kq_run_argv({"/system/bin/sh", "-c", line});
    KQ_LOGI("util_delete_ex delete file[%s/%s*] ret[%d]", dir, f, r);
  }
  int r = kq_run_argv({"/system/bin/sh", "-c", "busybox rm -r /data/local/log-modem*.tgz"});
  KQ_LOGI("util_delete_ex delete file[%s] ret[%d]", "/data/local/log-modem*.tgz", r);
  snprintf(line, sizeof(line), "busybox rm -r %s/kt-poweron-log.log*", dir);
  r = kq_run_argv({"/system/bin/sh", "-c", line});
  KQ_LOGI("util_delete_ex delete file[%s/kt-poweron-log.log*] ret[%d]", dir, r);
  if (kq_is_can_start_log_service() != 0) {
    KQ_LOGE("kq_log_delete_log kq_is_can_start_log_service error");
    return send_rsp_err(fd, rsp, -1), 0;
  }
  if (start_log_service() != 0) return send_rsp_err(fd, rsp, -1), 0;
  return send_rsp_ok(fd, rsp), 0;
}
