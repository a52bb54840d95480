// tavd: the AT channel daemon.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include "board/board_rt.h"
#include "support/pub_util.h"
#include "tav/tav.h"
#include "tavd/startup.h"
#include "tavd_log.h"

namespace {

void say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// Runs the qmz script once and waits for it.
void run_qmz_script() {
  pid_t pid = fork();
  if (pid < 0) {
    printf("[TAVD]error to call fork() to create packets captue process, error:%d-%s \n", errno,
           strerror(errno));
    fflush(stdout);
    exit(0);
  }
  if (pid == 0) {
    // The signal mask survives both fork and exec, so without this the script would run with the
    // daemon's blocked signals.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    say("[TAVD]call sun begin... ");
    execl(TAVD_QMZ_SCRIPT, TAVD_QMZ_SCRIPT, static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit then ends the child without running the exit handlers
    // inherited from the parent.
    say("[TAVD]call sun end... ");
    _exit(0);
  }
  say("[TAVD]wait sun to exit... ");
  int status = 0;
  // A signal may interrupt the wait, so EINTR repeats it; another error ends the loop.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  say("[TAVD]sun exit success ");
}

}  // namespace

int main(int argc, char** argv) {
  board::keep_std_fds_open();
  // Before any thread exists, so every thread inherits the mask and only the main thread
  // takes SIGUSR2 and SIGPIPE.
  tavd_block_signals();

  tp_os_log_init(0);
  tavd_cmdline_t cmd;
  if (tavd_parse_cmdline(argc, argv, &cmd) != 0) {
    tavd_print_usage(argv[0]);
    return 0;
  }
  // The device and socket choices are stored before the configuration is parsed and before
  // ril_r4q_init is called.
  if (cmd.device != nullptr) tp_man_comm_set_device(cmd.device);
  if (cmd.socket_mode != TAVD_SOCKET_NONE) cfg_set_tav_socket_type(cmd.socket_mode);
  if (cmd.socket_mode == TAVD_SOCKET_CLIENT) cfg_set_tav_socket_client_num(cmd.client_num);

  cfg_parse_init(cmd.cfg_path);
  // A library path from the command line wins over the built-in one, which serves lite mode alone;
  // other modes without a path skip ata_user_init.
  if (cmd.user_lib_path[0] != 0) {
    ata_user_init(cmd.user_lib_path);
  } else if (cmd.mode == KT_TAV_MODE_LITE) {
    ata_user_init(TAVD_USER_LIB_LITE);
  }

  char version[50] = {};
  at_modem_get_version(version, sizeof(version));
  TAVD_LOG("\n----TAVD ENTRY version: %s, init_mode: %d, cfg_file: %s----\n", version, cmd.mode,
           cmd.cfg_path);

  // Blocks until the script has ended, so everything below waits for it; a failed fork ends the
  // daemon with status 0.
  if (cmd.mode == KT_TAV_MODE_QMZ) run_qmz_script();

  if (cfg_do_nvram_copy() != 0) say("[tavd]cfg_do_nvram_copy error!");

  pub_util_raise_process_priority();
  ril_r4q_init(cmd.mode);

  say("tavd main thread begin to sleep");
  tavd_signal_loop();
  return 0;
}
