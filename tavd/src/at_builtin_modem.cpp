// Built-in AT commands around the modem: dump and reset (AT^DSADUMP, AT^DSRST, AT^MDUMP),
// AT+CFUN=0, the registration read behind AT+CIND, and the AT^DUTEST exception report.
#include <cutils/properties.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "at_builtin_util.h"
#include "board/board_rt.h"
#include "tavd/at_builtin.h"
#include "tavd/at_param.h"
#include "tavd/channel.h"
#include "tavd_log.h"

using namespace atiext_builtin;

namespace {

constexpr uint32_t kCfunTimeoutMs = 10000;
constexpr uint32_t kCfunRspSize = 256;
constexpr uint32_t kDumpPollMs = 20;
// Longest wait for the dump collector before a modem reset goes on without it.
constexpr uint32_t kDumpWaitMaxMs = 180000;

const char kDumpFinish[] = "persist.kestrova.dump.finish";
const char kDumpProgram[] = "/system/bin/kt-dump";
const char kAmProgram[] = "/system/bin/am";

int32_t parameter_null() {
  TAVD_LOG("[ATIEXT][FLOW]: parameter null!\n");
  return -1;
}

// Compares only the first character, so "1" and "10" both match '1'. The fallback decides the case
// of an unset property: with "1" a feature is on until it is switched off, with "0" it is off
// until switched on.
bool property_starts_with(const char* name, const char* fallback, char first) {
  char value[PROPERTY_VALUE_MAX] = {0};
  property_get(name, value, fallback);
  return value[0] == first;
}

// A plug-in entry of the program, looked up by name (the plug-in may be left out).
template <typename Fn>
Fn plugin_entry(const char* name) {
  // Gives null when no loaded module exports the name, so callers test the pointer before the
  // call. Nothing checks the signature: Fn must match the entry's real type.
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

void start_dump_collector(const char* const argv[]) {
  // Set back before the start, so that someone waiting for the end does not take a "1" left by an
  // earlier run for this one's.
  property_set(kDumpFinish, "0");
  if (atiext_start_detached(kDumpProgram, argv) != 0) {
    TAVD_LOG("[ATIEXT][FLOW]: %s could not be started\n", kDumpProgram);
  }
}

}  // namespace

extern "C" {

// Returns 0 once the second fork has worked, not once the program runs: if execv fails, the
// grandchild ends with 127 and nobody collects that status. argv must end with a null pointer and
// hold the program name first.
int32_t atiext_start_detached(const char* path, const char* const argv[]) {
  if (path == nullptr || argv == nullptr) return -1;
  // The intermediate child starts the program and ends at once, so the program belongs to
  // init and tavd never waits for it. Only fork, execv and _exit run in the children.
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      execv(path, const_cast<char* const*>(argv));
      // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
      // from tavd.
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  // A signal can interrupt the wait, so EINTR tries again; any other error is reported as a
  // failure.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int32_t sc_atiext_dsadump_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_null();
  TAVD_LOG("[ATIEXT][FUNC]: sc_atiext_dsadump_set() \n");
  TAVD_LOG("[AT-MODEM][FLOW]: at_modem_handle_exception enter!\n");
  // The power-on log service is stopped, with a pause, before the collector starts; when the
  // property is unset this step is skipped.
  if (property_starts_with("persist.sys.poweron.trace_log", "0", '1')) {
    TAVD_LOG("[ATIEXT][FLOW]: sc_atiext_dsadump_set() stop kt-poweron-log\n");
    property_set("ctl.stop", "kt-poweron-log");
    board::sleep_scaled_ms(1000);
  }
  static const char* const kArgv[] = {kDumpProgram, "-k", "1", nullptr};
  start_dump_collector(kArgv);
  // The client gets OK without waiting for the dump; AT^MDUMP tells whether it is still going on.
  return return_specified_string(rsp, kOk);
}

int32_t aep_modem_dsrst_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_null();
  uint8_t channel = 0;
  // Three things refuse the reset: a value after the command, no valid current channel, or a reset
  // property that does not start with '1'. An unset property allows it.
  if (param[0] != '\r' || !current_channel(&channel) ||
      !property_starts_with("persist.sys.modem.reset", "1", '1')) {
    return error_100(rsp);
  }
  TAVD_LOG("[ATIEXT][FLOW]: aep_modem_dsrst_set kill tavd!\n");
  // The notice goes out first and the pause follows, because later in this handler tavd signals
  // itself to end.
  tp_atiext_send_urc("\r\n^DMRST\r\n", channel_phone(channel));
  board::sleep_scaled_ms(1000);
  if (property_starts_with("persist.sys.modem.reset.prompt", "0", '1')) {
    TAVD_LOG("[ATIEXT][FLOW]: aep_modem_dsrst_set send modem reset broadcast\n");
    static const char* const kAm[] = {"am", "broadcast", "-a",
                                      "android.intent.action.tavd.modem.reset", nullptr};
    const int32_t rc = atiext_start_detached(kAmProgram, kAm);
    TAVD_LOG("[ATIEXT][FLOW]: aep_modem_dsrst_set modem reset broadcast sent (%d)\n",
             static_cast<int>(rc));
  }
  static const char* const kArgv[] = {kDumpProgram, "-l", "0", "-r", "1", nullptr};
  start_dump_collector(kArgv);
  // The dump collector sets the property to "1" when it is done (an empty read ends the
  // wait too); a collector that never finishes does not keep the reset back for ever.
  for (uint32_t waited = 0; waited < kDumpWaitMaxMs; waited += kDumpPollMs) {
    char value[PROPERTY_VALUE_MAX] = {0};
    property_get(kDumpFinish, value, "");
    if (value[0] != '0') break;
    usleep(kDumpPollMs * 1000u);
  }
  if (kill(getpid(), SIGUSR2) != 0) {
    TAVD_LOG("kill tavd failed!\n");
    return error_100(rsp);
  }
  // No reply: tavd ends and the client sees its pseudo-terminal go away.
  rsp->str = nullptr;
  rsp->len = 0;
  return 0;
}

// Handles only the single value 0. For "1" or "0,1" it returns ATIEXT_NOT_FINISHED and leaves rsp
// untouched.
int32_t sc_atiext_cfun_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_null();
  uint8_t count = 0;
  const int32_t ret = sc_atiext_parse_param_number(param, &count);
  if (count != 1) {
    TAVD_LOG(
        "[ATIEXT][FLOW]: sc_atiext_cfun_set sc_atiext_parse_param_number error ret(%d)! "
        "para_nums(%d)\n",
        static_cast<int>(ret), static_cast<int>(count));
    return ATIEXT_NOT_FINISHED;
  }
  uint32_t value = 0;
  if (!parse_one_u32(param, &value) || value != 0) {
    TAVD_LOG("[ATIEXT][FLOW]: sc_atiext_cfun_set ATIEXT_NOT_FINISHED!!!\n");
    return ATIEXT_NOT_FINISHED;
  }
  TAVD_LOG("[ATIEXT][FLOW]: sc_atiext_cfun_set sc_atiext_parse_param_number AT+CFUN=0!\n");
  uint8_t channel = 0;
  if (!current_channel(&channel)) return error_100(rsp);
  const uint32_t phone = channel_phone(channel);
  char buf[kCfunRspSize];
  const bool sent = modem_sync_send(phone, "AT+CFUN=0\r", buf, sizeof(buf), kCfunTimeoutMs);
  // Stays -1 when the send failed or the plug-in is absent. It is only logged; the client's reply
  // depends on the modem's answer alone.
  int32_t result = -1;
  // The plug-in's update runs only after the modem command was sent successfully, and before the
  // client gets its reply.
  if (sent) {
    using update_fn = int32_t (*)(uint32_t);
    if (update_fn update = plugin_entry<update_fn>("g_aep_flashacc_update_hls_datas")) {
      result = update(phone);
    }
  }
  tp_os_str_printf(5, TP_OS_LOG_FLOW, "[AEP_FLASHACC][FLOW]: sc_atiext_cfun_set = ret:%d\n",
                   static_cast<int>(result));
  if (sent && buf[0] != '\0') {
    return reply_bytes(rsp, buf, static_cast<uint32_t>(strnlen(buf, sizeof(buf))));
  }
  return error_100(rsp);
}

int32_t sc_atiext_dutest_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_null();
  // The report goes to phone 0 whichever channel asked, and the parameter text is not read.
  tp_atiext_send_urc("\r\n^DEXCEPTINFO\r\n", 0);
  return return_specified_string(rsp, kOk);
}

// Each path returns ATIEXT_NOT_FINISHED and leaves rsp alone; the one effect is a registration
// read started on the side, for channels on phone 0.
int32_t sc_atiext_cind_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return ATIEXT_NOT_FINISHED;
  uint8_t channel = 0;
  if (!current_channel(&channel)) return ATIEXT_NOT_FINISHED;
  if (channel_phone(channel) != 0) {
    TAVD_LOG("[ATIEXT][FLOW]: sc_atiext_cind_set   phone 1 !\n");
    return ATIEXT_NOT_FINISHED;
  }
  uint8_t count = 0;
  sc_atiext_parse_param_number(param, &count);
  uint32_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  char* cursor = param;
  // The count is tested before the parse, so eight values are read only when eight are there. The
  // second and the eighth must be 1: "0,1,0,0,0,0,0,1" starts the read, "0,1,0,0,0,0,0,0" does
  // not.
  if (count == 8 &&
      sc_atiext_parse(&cursor, "LLLLLLLL", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                      &v[7]) == 0 &&
      v[1] == 1 && v[7] == 1) {
    using read_fn = int32_t (*)(void);
    // Logged as -1 when the plug-in is absent; the result does not reach the client.
    int32_t ret = -1;
    if (read_fn read = plugin_entry<read_fn>("tp_aep_cloud_read_network_reg_data")) ret = read();
    TAVD_LOG("[ATIEXT][FLOW]: sc_atiext_cind_set  send AT^DMNSR ret : %d\n", static_cast<int>(ret));
  }
  return ATIEXT_NOT_FINISHED;
}

int32_t sc_atiext_mdump_read(atiext_at_rsp_st* rsp) {
  if (rsp == nullptr) return parameter_null();
  tp_os_str_printf(5, TP_OS_LOG_FLOW, "[AEP_FLASHACC][FLOW]: sc_atiext_mdump_set\n");
  // "0", or never set: a dump is under way.
  const int busy = property_starts_with(kDumpFinish, "0", '0') ? 1 : 0;
  return reply_printf(rsp, "%s^MDUMP: %d%s%s", "\r\n", busy, "\r\n", kOk);
}

int32_t sc_atiext_mdump_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_null();
  // Only the form without a value is taken, and it answers exactly as the read form does.
  if (param[0] != '\r') return error_100(rsp);
  return sc_atiext_mdump_read(rsp);
}

}  // extern "C"
