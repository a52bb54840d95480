// kt-qsv-kq: the system-assistant daemon.
#include <cutils/properties.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>

#include "board/board_rt.h"
#include "kq/kq.h"
#include "support/pub_cfg.h"
#include "support/pub_util.h"

namespace {

const char kProgName[] = "kt-qsv-kq";
const char kVersion[] = "001.001";
const char kCfgFile[] = "/system/etc/kt-qsv-kq.cfg";
char g_tty_cmd[PUB_PTS_MAPPING_NAME_SIZE] = {0};
long g_log_size = 0;
board::SignalThread g_signals;

// Descriptors inherited from whoever started the service are not passed on to its children
// (shell lines, loggers, shells): every descriptor of the service is close-on-exec.
void close_inherited_on_exec() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  const int own = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long fd = strtol(e->d_name, &end, 10);
    if (*end != '\0' || fd <= 2 || fd == own) continue;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(d);
}

void prompt_usage(const char* prog) {
  printf("\nUsage: %s [OPTION]\n"
         "  -d <device name>       Set the device that communicate with modem.\n"
         "  -p <log path>          Special the path that save the ATA log files.\n"
         "  -c <count>             Special the count that backup the ATA log files.\n"
         "  -h                     Display this help and exit.\n\n",
         prog);
  fflush(stdout);
  KQ_TRACE("exit");
  exit(0);
}

void util_is_kq_running(const char* prog) {
  pid_t pids[128];
  uint32_t n = 0;
  kq_util_get_pids(kProgName, pids, 128, &n);
  bool other = false;
  for (uint32_t i = 0; i < n; ++i)
    if (pids[i] != getpid()) other = true;
  if (n > 1 && other) {
    printf("%s already run.\n", prog);
    fflush(stdout);
    KQ_TRACE("already running exit");
    exit(0);
  }
}

void protect_data() {
  struct statfs s;
  if (statfs("/data", &s) != 0) {
    KQ_LOGE("kq protect_data stat /data caught errno:%d err:%s\n", errno, strerror(errno));
    return;
  }
  uint64_t avail = static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_bsize);
  if (avail >= 3145728ULL) return;
  struct dirent** list = nullptr;
  int n = scandir("/data/.protect/", &list, nullptr, alphasort);
  if (n < 0) {
    KQ_LOGE("scandir() %d-%s\n", errno, strerror(errno));
    return;
  }
  for (int i = 0; i < n; ++i) {
    const char* name = list[i]->d_name;
    if (i == n - 1) {
      if (name[0] != '.') {
        std::string path = std::string("/data/.protect/") + name;
        KQ_LOGI("scan line %s\n", name);
        if (unlink(path.c_str()) != 0)
          KQ_LOGE("kq protect_data rm %s caught errno:%d err:%s\n", path.c_str(), errno,
                  strerror(errno));
      } else {
        KQ_LOGE("!!!!!!error, no file can be delete.");
      }
    } else {
      KQ_LOGI("ignore %s\n", name);
    }
    free(list[i]);
  }
  free(list);
}

long kq_cfg_init() {
  KQ_ENTER();
  FILE* f = fopen(kCfgFile, "re");
  if (!f) {
    KQ_LOGE("fail to open file: %s", kCfgFile);
    return ERR_OPERATION_FAILED;
  }
  char line[101];
  uint32_t len = 0, eof = 0;
  while (!eof) {
    if (pub_cfg_get_line(f, line, sizeof(line), &len, &eof) != 0) break;
    char *key, *value;
    if (pub_cfg_get_param_and_value(line, &key, &value) != 0) continue;
    if (strcmp(key, "kt.tty.cmd") == 0) {
      snprintf(g_tty_cmd, sizeof(g_tty_cmd), "%s", value);
      KQ_LOGI("[cfg]kt.tty.cmd = %s", g_tty_cmd);
    } else if (strcmp(key, "kt.log.size") == 0) {
      g_log_size = strtol(value, nullptr, 10);
      KQ_LOGI("[cfg]kt.log.size = %ld", g_log_size);
    }
  }
  fclose(f);
  return 0;
}

void panic_logs() {
  if (access("/data/dontpanic/apanic_console", F_OK) != 0 &&
      access("/data/dontpanic/apanic_threads", F_OK) != 0)
    return;
  for (const char* name : {"apanic_console", "apanic_threads"}) {
    std::string local = std::string("/data/local/log/") + name;
    kq_rotate_copies(local.c_str(), 3);
    std::string src = std::string("/data/dontpanic/") + name;
    std::string cp = "cp " + src + " /data/local/log";
    kq_call_system(cp.c_str());
    if (access(local.c_str(), F_OK) == 0) kq_call_system(("date >> " + local).c_str());
    unlink(src.c_str());
  }
}

long kq_handle_init() {
  KQ_ENTER();
  auto_start_service_list_read();
  auto_start_service_list_run();
  kq_set_cmd_mapping_name(g_tty_cmd);
  kq_remove_stale_links();
  if (kq_is_can_start_log_service() == 0) start_log_service();
  if (kq_start_cmd_thread() != 0) {
    KQ_LOGE("pthread_create() fail: %ld", static_cast<long>(ERR_SYSCALL_FAILED));
    return ERR_SYSCALL_FAILED;
  }
  panic_logs();
  int fd = open("/data/local.prop", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (fchmod(fd, 0644) != 0) KQ_LOGE("sys call: %s() failed! errno = %d", "fchmod", errno);
    close(fd);
  }
  KQ_LOGI("kq_handle_init exit");
  return 0;
}

void signal_treatment(const board::SignalInfo& si) {
  const char* name = pub_util_get_signal_name(static_cast<uint32_t>(si.signo));
  KQ_LOGI("signal_treatment receive signal[%d-%s]", si.signo, name);
  kq_trace("signal_treatment", "signal[%d-%s]", si.signo, name);
  kq_deinit_resource();
  if (si.signo != SIGUSR2) {
    KQ_LOGI("signal_treatment exit");
    kq_trace("signal_treatment", "exit");
    fflush(nullptr);
    _exit(0);
  }
  KQ_LOGI("ready to kill all child service");
  kq_kill_all_child_service_ex();
  property_set("ctl.stop", kProgName);
  kq_trace("signal_treatment", "PUB_UTIL_RESET_PROCESS_SIGNAL exit");
}

}  // namespace

int main(int argc, char** argv) {
  board::keep_std_fds_open();
  close_inherited_on_exec();
  update_kq_logs();
  KQ_LOGI("main pid[%d]", static_cast<int>(getpid()));
  KQ_TRACE("pid[%d]", static_cast<int>(getpid()));
  util_is_kq_running(argv[0]);
  if (argc > 1) {
    int c;
    while ((c = getopt(argc, argv, "d:p:c:h")) != -1) {
      if (c == 'c' || c == 'p') continue;
      prompt_usage(argv[0]);
    }
  }
  KQ_LOGI("%s version %s build %s %s", kProgName, kVersion, __DATE__, __TIME__);
  pub_util_create_pid_file(kProgName);
  // Ending signals are taken in one thread; every later thread inherits the mask.
  g_signals.start({SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGUSR2}, signal_treatment);
  protect_data();
  long r = kq_cfg_init();
  KQ_TRACE("kq_cfg_init ret_val[%ld]", r);
  r = kq_handle_init();
  KQ_TRACE("kq_handle_init ret_val[%ld]", r);
  if (r == 0) {
    kq_listener_loop();
    KQ_TRACE("kq_listener_loop exit");
  } else {
    KQ_LOGE("main no loop error[%d-%s]", errno, strerror(errno));
    KQ_TRACE("no loop %d", errno);
  }
  KQ_LOGI("main kq_deinit_resource");
  KQ_TRACE("exit");
  kq_deinit_resource();
  return static_cast<int>(r);
}
