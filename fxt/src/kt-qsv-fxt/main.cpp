// kt-qsv-fxt: the production-test service.
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "board/board_rt.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_service.h"
#include "support/pub_util.h"

namespace {

// The size counts the ending zero byte, and both path buffers in main have exactly this size.
constexpr size_t kPathMax = 60;  // paths are cut to 59 characters

[[noreturn]] void usage(const char* prog) {
  printf("\nUsage: %s [OPTION]\n  -h                     Display this help and exit.\n"
         "  -u                     For usb-insert-enter-fxt.\n\n",
         prog);
  exit(0);
}

// dst must hold kPathMax bytes. snprintf ends the text with a zero byte even when it cuts it, so
// an overlong path is shortened and never runs past the buffer.
void cut_copy(char* dst, const char* src) { snprintf(dst, kPathMax, "%s", src); }

}  // namespace

// Chooses the two paths, refuses a second start, then brings up signals, configuration and
// handlers in that order. After a good start the main thread only sleeps.
int main(int argc, char** argv) {
  board::keep_std_fds_open();
  const char* prog = FXT_PROG_NAME;
  if (argc > 1) {
    int c;
    while ((c = getopt(argc, argv, "h:u")) != -1) {
      if (c == 'u') {
        g_fxt_usb_insert = 1;
      } else {
        usage(argv[0]);
      }
    }
  }
  char cfg[kPathMax];
  char pid[kPathMax];
  uint8_t normal = 0;
  const char* run_under = "USB-insert start";
  if (g_fxt_usb_insert) {
    cut_copy(cfg, FXT_CFG_FILE);
    cut_copy(pid, FXT_PID_FILE);
  } else {
    char dir[PATH_MAX] = {};
    pub_util_get_process_path(dir, sizeof(dir));
    if (strstr(dir, "/system/bin") != nullptr) {
      normal = 1;
      run_under = "normal mode(with QSV platform)";
      cut_copy(cfg, FXT_CFG_FILE);
      cut_copy(pid, FXT_PID_FILE);
    } else {
      run_under = "simplified mode(only with kernel)";
      // The files are looked for beside the program: started from /data/local/tmp it uses
      // /data/local/tmp/kt-qsv-fxt.cfg and the .pid file of the same stem.
      cut_copy(cfg, (std::string(dir) + "/" + prog + ".cfg").c_str());
      cut_copy(pid, (std::string(dir) + "/" + prog + ".pid").c_str());
    }
  }
  printf("[%s]run under %s \n", prog, run_under);
  printf("[%s]config file is \"%s\"\n            pid file is \"%s\"\n", prog, cfg, pid);
  fflush(stdout);

  uint32_t is_run = 0;
  uint32_t other = 0;
  // This has to come before pub_util_create_pid_file: a second start returns 0 here and leaves the
  // pid file as it is.
  pub_util_get_pid_and_check_run(pid, prog, &is_run, &other);
  if (is_run) {
    printf("%s already run.\n", prog);
    return 0;
  }
  FXT_LOGD("%s version %s, built %s %s", prog, FXT_VERSION, __DATE__, __TIME__);
  pub_util_create_pid_file(prog);
  FXT_LOGD("run under %s", run_under);
  FXT_LOGD("config file[%s], pid file[%s]", cfg, pid);

  board::SignalThread signals;
  if (!fxt_start_signal_thread(&signals)) {
    FXT_LOGE("signal thread start fail");
    return ERR_SYSCALL_FAILED;
  }
  pub_util_raise_process_priority();

  int32_t rc = fxt_cfg_init(cfg);
  printf("[%s]config over result=%d\n", prog, rc);
  if (rc == ERR_NONE) {
    rc = fxt_handle_init(normal);
    printf("[%s]init over result=%d\"\n", prog, rc);
  }
  // On success main does not return, so without the flush these lines would stay in the stdio
  // buffer when stdout is a pipe or a file.
  fflush(stdout);
  if (rc != ERR_NONE) {
    FXT_LOGE("FATAL ERROR!!!");
    // Also reached when only the configuration failed, so it must cope with a fxt_handle_init that
    // never ran.
    fxt_handle_deinit();
    return rc;
  }
  // Returning from main would end the process with all its threads. sleep can return early on a
  // signal, hence the loop.
  for (;;) sleep(268435455);
}
