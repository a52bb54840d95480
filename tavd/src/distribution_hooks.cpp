// Call points of the pieces that plug into the AT road later: the plug-in registry's entries
// (weak, so the registry's own definitions replace them), the multiplexer link calls (no
// multiplexer instance runs yet: reads find nothing, writes and controls fail) and the
// AT+CMEE command, kept here until the built-in command table carries it.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "tav/tav.h"
#include "tavd/at_line.h"
#include "tavd/distribution.h"
#include "tavd/response.h"
#include "tavd_log.h"

extern "C" __attribute__((weak)) int32_t atiext_handle_aep_distribute_data(uint32_t, uint8_t*,
                                                                           uint16_t*) {
  return 0;
}

extern "C" __attribute__((weak)) int32_t atiext_handle_aep_unsolited_com(uint32_t, uint8_t*,
                                                                         uint16_t*, uint8_t) {
  return 0;
}

int32_t dt_amux_link_read(uint8_t, uint8_t*, uint32_t, uint8_t*, int32_t timeout_ms) {
  tp_os_thread_sleep(timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 20u);
  return 0;
}

int32_t dt_amux_link_write(uint8_t, uint8_t, const uint8_t*, uint32_t) { return -1; }

int32_t dt_amux_link_control(uint8_t, uint8_t, uint8_t, uint8_t) { return -1; }

int32_t dt_amux_link_restart(uint8_t, const char*) { return -1; }

namespace {

int32_t cmee_set(atiext_at_rsp_st* rsp, char* param) {
  if (param != nullptr && param[0] >= '0' && param[0] <= '2' && param[1] == '\r') {
    atiext_set_cmee_mode(static_cast<uint8_t>(param[0] - '0'));
    return return_specified_string(rsp, "\r\nOK\r\n");
  }
  return return_specified_string(rsp, atiext_error_100_text(g_atiext_dte_settings.cmee_mode.load()));
}

int32_t cmee_read(atiext_at_rsp_st* rsp) {
  char text[32];
  snprintf(text, sizeof(text), "\r\n+CMEE: %u\r\n\r\nOK\r\n",
           static_cast<unsigned>(g_atiext_dte_settings.cmee_mode.load()));
  return return_specified_string(rsp, text);
}

int32_t cmee_test(atiext_at_rsp_st* rsp) {
  return return_specified_string(rsp, "\r\n+CMEE: (0-2)\r\n\r\nOK\r\n");
}

const atiext_at_cmd_tbl_st kCmeeTable[] = {
    {"AT+CMEE", cmee_set, cmee_read, cmee_test},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void dt_register_standin_commands(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (uint32_t phone = 0; phone < 2; ++phone) {
      if (tp_atiext_register_ext_at_cmd(kCmeeTable, phone) < 0) {
        TAVD_LOG("[ATIEXT][FLOW]: AT+CMEE table not registered for phone %u\n", phone);
      }
    }
  });
}
