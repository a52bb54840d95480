// Start-up sequence, command line, and the signal handling of the main thread.
#include "tavd/startup.h"

#include <cutils/properties.h>
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nv_access.h"
#include "tavd/distribution.h"
#include "tavd/mux.h"
#include "tavd/plugin.h"
#include "tavd/socket.h"
#include "tav/tav.h"
#include "tavd/at_line.h"
#include "tavd/channel.h"
#include "tavd/com.h"
#include "tavd/notify.h"
#include "tavd/tel_proxy.h"
#include "tavd_log.h"

namespace {

// Parses the command line, brings the services up in a fixed order and then turns the main thread
// into a signal waiter. Signals have to be blocked before ril_r4q_init, since threads inherit the
// mask of the thread that creates them. That function receives only the mode; the socket mode from
// the command line must already be in the configuration when tp_socket_init reads it in step 12.
// The process ends through tavd_exit_path, reached from the signal loop.
const char kUsage[] =
    "\nUsage: %s [OPTION]\n"
    "  -m <normal, fxt, qmz, mini, lite> Set normal, fxt, qmz, mini or lite mode,default is "
    "normal.\n"
    "  -d Set device used by AP to transfer data from or or Modem\n"
    "  -h                     Display this help and exit.\n\n";

// Longer text is cut without notice; dst needs room for TAVD_PATH_MAX_CHARS + 1 bytes.
void copy_cut(char* dst, const char* src) {
  size_t n = strnlen(src, TAVD_PATH_MAX_CHARS);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// The response text is discarded and a failure never stops start-up. fail_format must take exactly
// one int; null keeps a failure out of the log.
void startup_at_command(const char* cmd, uint32_t phone, const char* fail_format) {
  char rsp[TAVD_STARTUP_AT_RSP_SIZE] = {};
  int32_t ret = tp_misc_at_cmd_sync_send(cmd, rsp, sizeof(rsp), TAVD_STARTUP_AT_TIMEOUT_MS, phone);
  if (ret != 0 && fail_format != nullptr) TAVD_LOG(fail_format, ret);
}

}  // namespace

extern "C" uint32_t tavd_mode_from_text(const char* text, uint32_t current) {
  if (text == nullptr) return current;
  static const struct {
    const char* word;
    uint32_t mode;
  } kModes[] = {{"normal", KT_TAV_MODE_NORMAL},
                {"fxt", KT_TAV_MODE_FXT},
                {"qmz", KT_TAV_MODE_QMZ},
                {"mini", KT_TAV_MODE_MINI},
                {"lite", KT_TAV_MODE_LITE}};
  for (const auto& m : kModes) {
    // A case-sensitive substring match in table order, so "lite,mini" gives mini. Text without a
    // known word keeps the current mode.
    if (strstr(text, m.word) != nullptr) return m.mode;
  }
  return current;
}

extern "C" void tavd_print_usage(const char* program) {
  printf(kUsage, program != nullptr ? program : "tavd");
  fflush(stdout);
}

extern "C" int32_t tavd_parse_cmdline(int argc, char** argv, tavd_cmdline_t* out) {
  if (out == nullptr) return 1;
  *out = tavd_cmdline_t{};
  // Restarts getopt, whose position is global, so that the function can be called again; opterr =
  // 0 keeps getopt from printing its own messages.
  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, TAVD_OPTSTRING)) != -1) {
    switch (c) {
      case 'p':
        copy_cut(out->cfg_path, optarg);
        break;
      case 'd':
        out->device = optarg;
        break;
      case 'm':
        out->mode = tavd_mode_from_text(optarg, out->mode);
        break;
      case 'c':
        // When both -c and -s are given, the later one decides the socket mode.
        out->socket_mode = TAVD_SOCKET_CLIENT;
        out->client_num = static_cast<uint8_t>(strtol(optarg, nullptr, 10));
        break;
      case 'u':
        copy_cut(out->user_lib_path, optarg);
        break;
      case 's':
        out->socket_mode = TAVD_SOCKET_SERVER;
        break;
      default:  // -h, an unknown option, a missing argument
        // Options parsed before this point stay in out, so a result of 1 does not mean that out is
        // empty.
        return 1;
    }
  }
  return 0;
}

// Returns -1 only when the NV manager, the modem manager or the telephony libraries fail to start;
// what was started before is not undone here. The results of the user plug-in, the start-up AT
// commands and the sockets do not stop the sequence.
extern "C" int32_t ril_r4q_init(uint32_t mode) {
  TAVD_LOG("[GEN][API]: ril_r4q_init( init_mode=%d )\n", mode);

  // Bound of a synchronous send inside a concatenated line: "ro.tavd.at.sync_timeout_ms"
  // (milliseconds, digits only; the built-in default otherwise).
  {
    char value[PROPERTY_VALUE_MAX] = {};
    if (property_get("ro.tavd.at.sync_timeout_ms", value, "") > 0) {
      char* end = nullptr;
      errno = 0;
      unsigned long ms = strtoul(value, &end, 10);
      // The first-character test is needed because strtoul also accepts leading blanks and a sign.
      // "500" passes; "-5", "500ms" and "0" are ignored, as is anything above 86400000 (one day).
      // errno was cleared above because strtoul sets it on overflow but does not reset it.
      if (value[0] >= '0' && value[0] <= '9' && *end == '\0' && errno == 0 && ms > 0 &&
          ms <= 24UL * 3600UL * 1000UL) {
        dt_at_set_concat_sync_timeout_ms(static_cast<uint32_t>(ms));
      } else {
        TAVD_LOG("[GEN][FLOW]: ro.tavd.at.sync_timeout_ms \"%s\" ignored\n", value);
      }
    }
  }

  // 1. Modem device, OS queues, message service.
  cfg_set_tav_mode(mode);
  at_modem_open();
  tp_os_queue_init();
  tp_comm_init(1);

  // 2. NV manager and the start-up flags it keeps.
  if (mode != KT_TAV_MODE_LITE) {
    if (tp_nvram_init() == -1) {
      TAVD_LOG("[GEN][FLOW]: NVRAM manager init failure!\n");
      return -1;
    }
    char value[PROPERTY_VALUE_MAX] = {};
    property_get("ro.build.mass.production", value, "true");
    // Only the exact text "false" stores 1; an unset property falls back to "true" and stores 2.
    tp_nvram_write_byte(NVRAM_ADDR_MASS_PRODUCTION, strcmp(value, "false") == 0 ? 1 : 2, 0);
    // Written on every start outside lite mode, so a normal start clears the flag left by an
    // earlier fxt run.
    tp_nvram_write(NVRAM_ADDR_FXT_RUN_FLAG, mode == KT_TAV_MODE_FXT ? 1 : 0, 0);
  }

  // 3. USAT and event-log switches (these fail with the NV manager's log in lite mode).
  TAVD_LOG("[GEN][FLOW]: tp_man_usat_switch_set switch_value:%d\n", 1);
  tp_nvram_write_byte(NVRAM_ADDR_USAT_SWITCH, 1, 0);
  TAVD_LOG("[GEN][FLOW]: tp_man_elog_switch_set switch_value:0x%x\n", 0x60);
  tp_nvram_write_byte(NVRAM_ADDR_ELOG_SWITCH, 0x60, 0);

  // 4. Modem manager.
  at_modem_start();
  if (tp_mdm_init() != 0) {
    TAVD_LOG("[GEN][FLOW]: MODEM manager init failure!\n");
    return -1;
  }

  // 5. AT channel machinery.
  TAVD_LOG("[GEN][FLOW]: tp_atiext_init.\n");
  // Goes before step 7: this call clears the plug-in tables, and opening the transfer COMs loads
  // the plug-ins.
  tp_atiext_init();

  // 6. Telephony libraries of the phones.
  if (mode != KT_TAV_MODE_MINI) {
    int32_t rc = mode == KT_TAV_MODE_LITE ? tel_phone_lite_mode_init() : tel_phone_nomal_mode_init();
    if (rc == -1) {
      TAVD_LOG("[GEN][FLOW]: telephony init failure!\n");
      return -1;
    }
  }

  // 7. The modem's transfer COMs.
  tp_atiext_acm_open_modem();

  // 8. User plug-in.
  plugin_user_init();

  // 9. Start-up AT commands.
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("ro.ril.modem.pb", value, "1");
  // Only the first character counts. The default "1" skips the command; "0" sends it to both
  // phones.
  if (value[0] == '0') {
    startup_at_command("AT^DPBINIT=0\r", 0,
                       "[GEN][FLOW]: tp_misc_at_cmd_sync_send phone 0 AT^DPBINIT=0 fail , ret:  %d\n");
    startup_at_command("AT^DPBINIT=0\r", 1,
                       "[GEN][FLOW]: tp_misc_at_cmd_sync_send phone 1 AT^DPBINIT=0 fail , ret:  %d\n");
  }
  startup_at_command("AT^DMNSI=1\r", 0,
                     "[GEN][FLOW]: tp_misc_at_cmd_sync_send phone 0 AT^DMNSI=1 fail , ret:  %d\n");
  startup_at_command("AT^APOK\r", 0, nullptr);
  memset(value, 0, sizeof(value));
  property_get("persist.radio.kt.master.card", value, "10");
  TAVD_LOG("[GEN][FLOW]: get persist.radio.kt.master.card  property_value:  %s\n", value);
  // Again only the first character decides: "2" or "20" stores 1, the default "10" stores 0.
  cfg_set_tav_master_card(value[0] == '2' ? 1 : 0);

  // 10. Restart notice.
  tav_send_process_notify();

  // 11.
  TAVD_LOG("[GEN][FLOW]: Initialization ril r4q successful!\n");

  // 12. Local sockets by socket mode.
  tp_socket_init();

  // 13. AT pseudo-terminals.
  tp_pty_init();
  return 0;
}

// ---- Signals -----------------------------------------------------------------------------------

namespace {

// Blocking and waiting share this set because sigwaitinfo needs its signals blocked. Left
// unblocked, either signal would end the process by its default action.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

// Affects the calling thread and the threads it creates afterwards, so it must run before the
// first service thread starts.
extern "C" void tavd_block_signals(void) {
  sigset_t set = ending_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Only a SIGUSR2 the process sent to itself counts, and only while the exit flag is 0. With own
// pid 500, sender 500 gives 1 and sender 1 gives 0.
extern "C" int32_t tavd_signal_is_exit(int signo, int32_t sender_pid, int32_t own_pid) {
  return (signo == SIGUSR2 && sender_pid == own_pid && kt_tav_exit_flag.load() == 0) ? 1 : 0;
}

extern "C" void tavd_exit_path(void) {
  kt_tav_exit_flag = 1;
  tp_pty_close_all();
  TAVD_LOG("tavd exit\n");
  fputs("tavd exit\n", stdout);
  // _exit does not flush stdio buffers, so the message would be lost without this when stdout is
  // buffered.
  fflush(stdout);
  // Service threads are still running: leave without static destructors.
  _exit(0);
}

extern "C" void tavd_signal_loop(void) {
  sigset_t set = ending_signals();
  for (;;) {
    siginfo_t info;
    int signo = sigwaitinfo(&set, &info);
    if (signo < 0) continue;  // EINTR
    TAVD_LOG("tavd receive signal %d\n", signo);
    TAVD_LOG("signal->_sifields._kill._pid  = %d, real_pid = %d\n", info.si_pid, getpid());
    // Other signals, SIGPIPE included, are consumed here with no effect beyond the log lines.
    if (tavd_signal_is_exit(signo, info.si_pid, getpid())) tavd_exit_path();
  }
}
