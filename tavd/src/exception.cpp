// Modem exception plug-in (AEP_MODEM): acts on the modem's exception indications
// "^DEXCEPTINFO" (once per process) and "^DEXCPTINFO" (every time), and on "^LUC: ", the
// modem's request to change the USIM supply voltage.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "tav/tav.h"
#include "tavd/plugin.h"
#include "tavd/socket.h"
#include "tavd/tel_proxy.h"

namespace {

#define AEP_MODEM_LOG(...) tp_os_str_printf(5, TP_OS_LOG_FLOW, __VA_ARGS__)
#define AEP_MODEM_EXC_LOG(...) tp_os_str_printf(8, TP_OS_LOG_FLOW, __VA_ARGS__)

constexpr uint32_t kLucAckTimeoutMs = 35000;
constexpr uint32_t kLucAckRspSize = 100;

// "^DEXCEPTINFO" handled; set once, never cleared (read and set on the PUB_ITC thread).
std::atomic<int32_t> g_dexceptinfo_flag{0};

int32_t handle_exception(void) {
  tp_socket_send_close_channel_info();
  at_modem_handle_exception();
  return 0;
}

}  // namespace

extern "C" {

int32_t aep_modem_parse_dexceptinfo(void) {
  AEP_MODEM_EXC_LOG("[AT-MODEM][FLOW]: aep_modem_parse_dexceptinfo!\n");
  return handle_exception();
}

int32_t aep_modem_parse_dexcptinfo(void) {
  AEP_MODEM_EXC_LOG("[AT-MODEM][FLOW]: aep_modem_parse_dexcptinfo!\n");
  return handle_exception();
}

int32_t aep_modem_parse_luc(uint8_t phone_id, const char* text) {
  uint8_t v1 = 0;
  uint8_t v2 = 0;
  if (aep_modem_parse_luc_values(text, &v1, &v2) != 0) {
    AEP_MODEM_LOG("[AEP_MODEM][FLOW]: ^LUC parse error!\n");
    return -1;
  }
  tp_man_interface_usim_voltage_control(v1, v2);
  char cmd[32];
  snprintf(cmd, sizeof(cmd), "AT^LUC=%d,%d,%d\r", v1, v2, 1);
  char rsp[kLucAckRspSize] = {};
  tel_ati_sync_cmd_req_st req{};
  req.phone_id = phone_id;
  req.command = cmd;
  req.length = static_cast<uint32_t>(strlen(cmd));
  req.timeout_ms = kLucAckTimeoutMs;
  tel_ati_sync_rsp_st out{};
  out.phone_id = phone_id;
  out.buffer = rsp;
  out.size = sizeof(rsp);
  if (tel_ati_sync_cmd_send(&req, &out) < 0) {
    AEP_MODEM_LOG("[AEP_MODEM][FLOW]: SET ^LUC ack error!\n");
    return -1;
  }
  return 0;
}

int32_t aep_modem_dealwith_special_unsol_msg(uint8_t phone_id, uint8_t* text, uint16_t* length,
                                             uint8_t /*flag*/) {
  if (text == nullptr || length == nullptr || *length == 0) return -1;
  const uint16_t len = *length;
  if (memchr(text, '\n', len) == nullptr) return -1;
  // A bounded, zero-terminated copy: the text need not end in a zero byte.
  char copy[4096];
  const size_t n = len < sizeof(copy) - 1 ? len : sizeof(copy) - 1;
  memcpy(copy, text, n);
  copy[n] = '\0';
  if (strstr(copy, "^DEXCEPTINFO") != nullptr) {
    AEP_MODEM_LOG("[AEP_MODEM][FLOW]: aep_modem_dealwith_special_unsol_msg DEXCEPTINFO g_flag= %d\n",
                  g_dexceptinfo_flag.load());
    if (g_dexceptinfo_flag.exchange(1) == 0) {
      aep_modem_parse_dexceptinfo();
    } else {
      AEP_MODEM_LOG("[AEP_MODEM][FLOW]: DEXCEPTINFO has been resolved!\n");
    }
    return 0;
  }
  if (strstr(copy, "^DEXCPTINFO") != nullptr) {
    AEP_MODEM_LOG("[AEP_MODEM][FLOW]: aep_modem_dealwith_special_unsol_msg DEXCPTINFO.\n");
    aep_modem_parse_dexcptinfo();
    return 0;
  }
  const char* luc = strstr(copy, "^LUC: ");
  if (luc != nullptr) {
    AEP_MODEM_LOG("[AEP_MODEM][FLOW]: aep_modem_dealwith_special_unsol_msg LUC.\n");
    return aep_modem_parse_luc(phone_id, luc + strlen("^LUC: "));
  }
  return 0;
}

}  // extern "C"
