// kt-qsv-dvq: AT relay between a PC-side serial device and the modem side, with the local
// AT^ commands; or, with the first argument "DvqForBoa", the web interface's command socket.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "board/board_rt.h"
#include "dvq_log.h"
#include "dvq_service.h"
#include "radiolink_ops.h"
#include "support/pub_util.h"

namespace {

// Brings the process up in one of two modes and takes it down. A first argument of DvqForBoa goes
// straight to dvq_start; otherwise the order is defaults, radiolink_setup, readElogCfg,
// command-line options, check, then dvq_start with three device names. Options write into
// g_dvq.cfg over the defaults, so dvq_cfg_init has to come before them. A signal ends either mode
// through signal_treatment, which uses this flag to run dvq_stop only once.
std::atomic<bool> g_signal_handling{false};

// Does not return: -h and an option getopt does not know both end the process here with status 0.
void prompt_usage(const char* prog) {
  printf("Usage: %s [OPTION]\n", prog);
  printf("  -p <device>   Set the device that communicate with PC for usb.\n");
  printf("  -m <device>   Set the device that communicate with Modem for usb.\n");
  printf("  -a <device>   Set the device that used to send AT for usb.\n");
  printf("  -k <kind>     Set the device kind that communicate with PC.\n");
  printf("  -l <type>     Set the log's type for socket.\n");
  printf("  -t <type>     Set the ip's type for socket.\n");
  printf("  -i <address>  Set the ip's address for socket.\n");
  printf("  -n <port>     Set the ip's port number for socket.\n");
  printf("  -h            Display this help and exit.\n");
  printf("  -d <device>   Set the device that communicate with Modem for socket.\n");
  fflush(stdout);
  exit(0);
}

void set_text(char* field, size_t size, const char* value) {
  // Caps the text at 49 characters plus the zero byte, even in the 53-byte address field.
  dvq_copy_text(field, size < 50 ? size : 50, value);
}

void signal_treatment(const board::SignalInfo& info) {
  DVQ_LOGI("%s()", "signal_treatment");
  DVQ_LOGI("receive signal: %d - %s", info.signo,
           pub_util_get_signal_name(static_cast<uint32_t>(info.signo)));
  DVQ_LOGI("receive signal: %d", info.signo);
  // A further signal while the stop runs is ignored.
  if (g_signal_handling.exchange(true)) return;
  dvq_stop();
  DVQ_LOGI("exit(): FILE: %s, LINE: %d \n", __FILE__, __LINE__);
  // _exit skips static destructors and atexit handlers, which could pull objects from under
  // threads that are still running.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  board::keep_std_fds_open();
  DVQ_LOGI("%s version %s, built %s %s", "kt-qsv-dvq", "001.001", __DATE__, __TIME__);
  DVQ_LOGI("PID of kt-qsv-dvq: %d. argv2:%s.", static_cast<int>(getpid()),
           argc > 2 ? argv[2] : "");
  // Static, so the object lasts as long as the process, and started before the mode is chosen so
  // that both modes get the handler.
  static board::SignalThread signals;
  if (!signals.start({SIGINT, SIGTERM, SIGQUIT, SIGUSR2}, signal_treatment))
    DVQ_LOGE("signal thread failed");

  if (argc > 1 && strcmp(argv[1], "DvqForBoa") == 0) {
    // Set first so that dvq_start already sees the mode.
    g_dvq.web_mode = true;
    dvq_start("DvqForBoa", "DvqForBoa", "DvqForBoa");
    _exit(0);
  }

  DVQ_LOGI("Start DvqForPC");
  dvq_cfg_init(&g_dvq.cfg);
  // When this fails the relay does not start, and the options are not even read.
  if (radiolink_setup("/dev/TTYTAV20", nullptr) != 0) {
    DVQ_LOGE("open tty20 fail, dvq exit");
    _exit(0);
  }
  readElogCfg();

  dvq_config_st& cfg = g_dvq.cfg;
  int opt;
  // Letters with a colon take a value; h has none and no case of its own, so it reaches default.
  while ((opt = getopt(argc, argv, "k:p:m:a:l:t:i:n:d:h")) != -1) {
    switch (opt) {
      case 'k':
        // Text that is not a number gives 0, and the test for kind 1 below then keeps the relay
        // from starting.
        cfg.m_pc_dev_kind = static_cast<uint8_t>(atoi(optarg));
        DVQ_LOGI("set pc-device-kind(%d).", cfg.m_pc_dev_kind);
        break;
      case 'p':
        set_text(cfg.m_dev_pc_a, sizeof(cfg.m_dev_pc_a), optarg);
        DVQ_LOGI("set pc-device-name(%s).", cfg.m_dev_pc_a);
        break;
      case 'm':
        set_text(cfg.m_dev_modem_a, sizeof(cfg.m_dev_modem_a), optarg);
        DVQ_LOGI("set modem-device-name(%s).", cfg.m_dev_modem_a);
        break;
      case 'a':
        set_text(cfg.m_dev_at_a, sizeof(cfg.m_dev_at_a), optarg);
        DVQ_LOGI("set modem-at-device-name(%s).", cfg.m_dev_at_a);
        break;
      case 'l':
        cfg.m_pc_log_type = static_cast<uint8_t>(atoi(optarg));
        DVQ_LOGI("set log-type(%d).", cfg.m_pc_log_type);
        break;
      case 't':
        cfg.m_ip_type = static_cast<uint8_t>(atoi(optarg));
        DVQ_LOGI("set ip-type(%d).", cfg.m_ip_type);
        break;
      case 'i':
        set_text(cfg.m_ip_addr, sizeof(cfg.m_ip_addr), optarg);
        DVQ_LOGI("set ip-address(%s).", cfg.m_ip_addr);
        break;
      case 'n':
        cfg.m_ip_port = static_cast<uint32_t>(strtoul(optarg, nullptr, 10));
        DVQ_LOGI("set ip-port-number(%d).", static_cast<int>(cfg.m_ip_port));
        break;
      case 'd':
        set_text(cfg.m_dev_modem_bridge_a, sizeof(cfg.m_dev_modem_bridge_a), optarg);
        DVQ_LOGI("set modem-device-name(%s).", cfg.m_dev_modem_bridge_a);
        break;
      default:
        prompt_usage(argv[0]);
    }
  }
  dvq_cfg_print(&cfg);
  // The names handed to dvq_start point into g_dvq.cfg, which lives as long as the process.
  if (dvq_cfg_check(&cfg) == 0) {
    if (cfg.m_pc_dev_kind != 1) {
      DVQ_LOGE("dvq  m_pc_dev_kind err=%d.", cfg.m_pc_dev_kind);
      DVQ_LOGI("dvq exit.");
    } else if (dvq_start(cfg.m_dev_pc_a, cfg.m_dev_modem_a, cfg.m_dev_at_a) == 0) {
      DVQ_LOGI("dvq exit.");
    }
  }
  // Reached whether the check failed, the start failed or the relay ended.
  at_deinit();
  _exit(0);
}
