// Built-in AT commands that set the DTE settings and a channel's URC switch and phone:
// AT^DLKS, AT^DMPCHN, ATS4, ATS5, ATE, ATV, AT&F and AT+CMEE.
#include "tavd/at_builtin.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_builtin_util.h"
#include "nv_access.h"
#include "tav/tav_cfg.h"
#include "tavd/at_param.h"
#include "tavd/channel.h"
#include "tavd/response.h"
#include "tavd/tel_proxy.h"
#include "tavd_log.h"

namespace atiext_builtin {

// It begins with its own line break, so after an information line that ends in one the client sees
// an empty line before OK.
const char kOk[] = "\r\nOK\r\n";

// Channel ids start at 1 and are used as id - 1 to index the channel table, so the range check
// keeps that index from 0 to ATIEXT_CHANNEL_MAX - 1. On failure the caller's variable is left as
// it was.
bool current_channel(uint8_t* channel_id) {
  uint8_t id = 0;
  if (dt_amux_get_current_channel_id(&id) != 0 || id < 1 || id > ATIEXT_CHANNEL_MAX) return false;
  *channel_id = id;
  return true;
}

// Does no range check of its own: pass only an id that current_channel accepted, as 0 would index
// before the table.
uint32_t channel_phone(uint8_t channel_id) {
  return g_atiext_channel[channel_id - 1].phone_id.load();
}

int32_t error_100(atiext_at_rsp_st* rsp) {
  return sc_atiext_cme_error(rsp, ATIEXT_CME_ERROR_UNKNOWN);
}

int32_t reply_printf(atiext_at_rsp_st* rsp, const char* format, ...) {
  char buffer[kReplySize];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buffer, sizeof(buffer), format, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have needed, so only a negative value is an
  // error here; text that does not fit is cut to kReplySize - 1 characters.
  if (n < 0) return -1;
  return return_specified_string(rsp, buffer);
}

// Clears the reply first, so an empty text or a failed allocation leaves no stale pointer behind.
// The heap copy passes to the holder of rsp and has no terminating null; len alone gives its end.
// Longer texts are cut to ATIEXT_AT_RSP_MAX_LEN.
int32_t reply_bytes(atiext_at_rsp_st* rsp, const char* text, uint32_t length) {
  if (rsp == nullptr) return -1;
  rsp->str = nullptr;
  rsp->len = 0;
  if (length > ATIEXT_AT_RSP_MAX_LEN) length = ATIEXT_AT_RSP_MAX_LEN;
  if (length == 0) return 0;
  char* copy = static_cast<char*>(malloc(length));
  if (copy == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: return_specified_string() malloc failure!\n");
    return -1;
  }
  memcpy(copy, text, length);
  rsp->str = copy;
  rsp->len = static_cast<uint16_t>(length);
  return 0;
}

// A text that starts with the carriage return holds no value and is refused whatever the count
// says. Handlers that allow a missing value must therefore test for it before they call this.
bool one_value(const char* param) {
  uint8_t count = 0;
  return sc_atiext_parse_param_number(param, &count) == 0 && count == 1 && param[0] != '\r';
}

// Reads a value without checking how many there are; callers check the count first.
bool parse_one_u32(char* param, uint32_t* value) {
  char* cursor = param;
  return sc_atiext_parse(&cursor, "L", value) == 0;
}

// The buffer is emptied before the send and terminated after it, so callers can read it as a
// string even when the send failed. size must be at least 1. A true result says only that the send
// succeeded; the text may still be empty, so callers that use the answer also test buf[0].
bool modem_sync_send(uint32_t phone_id, const char* cmd, char* buf, uint32_t size,
                     uint32_t timeout_ms) {
  buf[0] = '\0';
  const bool sent = tp_misc_at_cmd_sync_send(cmd, buf, size, timeout_ms, phone_id) == 0;
  buf[size - 1] = '\0';
  return sent;
}

}  // namespace atiext_builtin

using namespace atiext_builtin;

namespace {

constexpr uint32_t kFactoryTimeoutMs = 110000;
constexpr uint32_t kFactoryRspSize = 1024;
constexpr uint32_t kCmeeTimeoutMs = 35000;
constexpr uint32_t kCmeeRspSize = 256;

// Missing response or parameter record of the DTE-setting handlers.
int32_t parameter_error() {
  TAVD_LOG("[ATIEXT][FLOW]: parameter error!\n");
  return -1;
}

// Sets an S register from a single signed decimal value below 128.
int32_t s_register_set(atiext_at_rsp_st* rsp, char* param, std::atomic<uint8_t>* reg) {
  if (rsp == nullptr || param == nullptr) return parameter_error();
  int32_t value = 0;
  // The checks run left to right, so value is compared only after it was parsed. Parsing as signed
  // lets -1 be refused as negative; 127 is the highest value taken and 128 gives the error.
  if (!one_value(param) || dvq_at_parse_int(param, &value) != 0 || value < 0 || value >= 128) {
    return error_100(rsp);
  }
  reg->store(static_cast<uint8_t>(value));
  return return_specified_string(rsp, kOk);
}

int32_t s_register_read(atiext_at_rsp_st* rsp, const std::atomic<uint8_t>& reg) {
  if (rsp == nullptr) return parameter_error();
  // The value is padded to three digits, so 13 is answered as 013.
  return reply_printf(rsp, "%s%03d%s", "\r\n", static_cast<int>(reg.load()), "\r\n\r\nOK\r\n");
}

// A single value 0 or 1 ("L"). -> false when the text holds anything else.
bool parse_switch(char* param, uint32_t* value) {
  // value may already have been overwritten when this returns false, so callers use it only after
  // a true result.
  return one_value(param) && parse_one_u32(param, value) && *value <= 1;
}

// E from the AT shell mode in NV (ATE without a value). -> false when NV cannot be read.
bool echo_from_shell_mode() {
  // Lite mode does not consult NV: echo is simply switched on.
  if (cfg_get_tav_mode() == KT_TAV_MODE_LITE) {
    g_atiext_dte_settings.echo = 1;
    return true;
  }
  uint32_t mode = 0;
  if (tp_nvram_read_data(&mode, sizeof(mode), ATIEXT_NV_ADDR_AT_SHELL_MODE, 0) != 0) {
    TAVD_LOG(
        "[ATIEXT][FLOW]: tp_nvram_read_data return error,set at shell mode to be default "
        "mode.\n");
    // echo keeps its present value, and the caller answers with an error.
    return false;
  }
  // Values outside 1 to 3 count as 1, and only 2 turns echo on: a stored 0 becomes 1 and gives
  // echo 0, 2 gives echo 1, and 3 gives echo 0.
  if (mode < 1 || mode > 3) mode = 1;
  g_atiext_dte_settings.echo = mode == 2 ? 1 : 0;
  return true;
}

}  // namespace

extern "C" {

int32_t sc_atiext_dlks_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_error();
  uint8_t channel = 0;
  uint32_t value = 0;
  // The channel is looked up first and the value parsed second; if either fails, the switch stays
  // as it was. Only the channel the command came in on is changed.
  if (!current_channel(&channel) || !parse_switch(param, &value)) return error_100(rsp);
  g_atiext_channel[channel - 1].urc_switch = value;
  return return_specified_string(rsp, kOk);
}

int32_t sc_atiext_dlks_read(atiext_at_rsp_st* rsp) {
  if (rsp == nullptr) return parameter_error();
  uint8_t channel = 0;
  if (!current_channel(&channel)) return error_100(rsp);
  return reply_printf(rsp, "%s%s%ld%s%s", "\r\n", "^DLKS: ",
                      static_cast<long>(g_atiext_channel[channel - 1].urc_switch.load()), "\r\n",
                      kOk);
}

int32_t sc_atiext_dlks_test(atiext_at_rsp_st* rsp) {
  return return_specified_string(rsp, "\r\n^DLKS: (0,1)\r\n\r\nOK\r\n");
}

int32_t sc_atiext_dmpchn_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_error();
  uint8_t channel = 0;
  uint32_t value = 0;
  if (!current_channel(&channel) || !parse_switch(param, &value)) return error_100(rsp);
  tel_ati_chl_req_st req{};
  // The close request must carry the phone the channel has used so far, so it is filled and sent
  // before phone_id is overwritten below. It is sent even when the new phone equals the old one,
  // and its result does not stop the change.
  req.phone_id = channel_phone(channel);
  req.channel_id = channel;
  tel_ati_chl_close(&req);
  g_atiext_channel[channel - 1].phone_id = value;
  return return_specified_string(rsp, kOk);
}

int32_t sc_atiext_dmpchn_read(atiext_at_rsp_st* rsp) {
  if (rsp == nullptr) return parameter_error();
  uint8_t channel = 0;
  if (!current_channel(&channel)) return error_100(rsp);
  return reply_printf(rsp, "\r\n^DMPCHN: %d\r\n\r\nOK\r\n",
                      static_cast<int>(channel_phone(channel)));
}

int32_t sc_atiext_dmpchn_test(atiext_at_rsp_st* rsp) {
  return return_specified_string(rsp, "\r\n^DMPCHN: (0,1)\r\n\r\nOK\r\n");
}

int32_t sc_atiext_s4_set(atiext_at_rsp_st* rsp, char* param) {
  return s_register_set(rsp, param, &g_atiext_dte_settings.s4);
}

int32_t sc_atiext_s4_read(atiext_at_rsp_st* rsp) {
  return s_register_read(rsp, g_atiext_dte_settings.s4);
}

int32_t sc_atiext_s5_set(atiext_at_rsp_st* rsp, char* param) {
  return s_register_set(rsp, param, &g_atiext_dte_settings.s5);
}

int32_t sc_atiext_s5_read(atiext_at_rsp_st* rsp) {
  return s_register_read(rsp, g_atiext_dte_settings.s5);
}

int32_t sc_atiext_ok_test(atiext_at_rsp_st* rsp) {
  if (rsp == nullptr) return parameter_error();
  return return_specified_string(rsp, kOk);
}

int32_t sc_atiext_echo_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_error();
  // This test comes first because parse_switch refuses a text without a value. ATE alone takes
  // echo from NV, while ATE0 and ATE1 set it directly.
  if (param[0] == '\r') {
    return echo_from_shell_mode() ? return_specified_string(rsp, kOk) : error_100(rsp);
  }
  uint32_t value = 0;
  if (!parse_switch(param, &value)) return error_100(rsp);
  g_atiext_dte_settings.echo = static_cast<uint8_t>(value);
  return return_specified_string(rsp, kOk);
}

int32_t sc_atiext_echo_read(atiext_at_rsp_st* rsp) {
  if (rsp == nullptr) return parameter_error();
  return reply_printf(rsp, "%s%d%s", "\r\n", static_cast<int>(g_atiext_dte_settings.echo.load()),
                      "\r\n\r\nOK\r\n");
}

int32_t sc_atiext_echo_test(atiext_at_rsp_st* rsp) {
  return return_specified_string(rsp, "\r\nE: (0-1)\r\n\r\nOK\r\n");
}

int32_t sc_atiext_verbose_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_error();
  // The preset is what ATV without a value stores, since the parse is then skipped.
  uint32_t value = 1;
  if (param[0] != '\r' && !parse_switch(param, &value)) return error_100(rsp);
  g_atiext_dte_settings.verbose = static_cast<uint8_t>(value);
  return return_specified_string(rsp, kOk);
}

int32_t sc_atiext_verbose_read(atiext_at_rsp_st* rsp) {
  if (rsp == nullptr) return parameter_error();
  return reply_printf(rsp, "%s%d%s", "\r\n",
                      static_cast<int>(g_atiext_dte_settings.verbose.load()), "\r\n\r\nOK\r\n");
}

int32_t sc_atiext_verbose_test(atiext_at_rsp_st* rsp) {
  return return_specified_string(rsp, "\r\nV: (0-1)\r\n\r\nOK\r\n");
}

int32_t sc_atiext_factory_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_error();
  uint32_t value = 0;
  // Only AT&F alone or with the single value 0 passes; AT&F1 is refused before anything is reset.
  if (param[0] != '\r' && !(one_value(param) && parse_one_u32(param, &value) && value == 0)) {
    return error_100(rsp);
  }
  uint8_t channel = 0;
  if (!current_channel(&channel)) return error_100(rsp);
  // The local settings are reset before the modem is asked and stay reset even if the allocation
  // or the send fails. The channel check stands above so that a command without a valid channel
  // changes nothing.
  atiext_dte_settings_reset();
  char* buf = static_cast<char*>(calloc(1, kFactoryRspSize));
  if (buf == nullptr) return error_100(rsp);
  const bool sent =
      modem_sync_send(channel_phone(channel), "AT&F0\r", buf, kFactoryRspSize, kFactoryTimeoutMs);
  // The modem's answer is the reply; a failed send gets the error response, so the client
  // always sees a final result.
  int32_t result;
  if (sent && buf[0] != '\0') {
    // reply_bytes makes its own copy, which is why buf can be freed below on both paths.
    result = reply_bytes(rsp, buf, static_cast<uint32_t>(strnlen(buf, kFactoryRspSize)));
  } else {
    result = error_100(rsp);
  }
  free(buf);
  return result;
}

int32_t sc_atiext_factory_read(atiext_at_rsp_st* rsp) {
  if (rsp == nullptr) return parameter_error();
  return error_100(rsp);
}

int32_t sc_atiext_cmee_set(atiext_at_rsp_st* rsp, char* param) {
  if (rsp == nullptr || param == nullptr) return parameter_error();
  // AT+CMEE without a value means mode 0.
  uint32_t mode = 0;
  if (param[0] != '\r') {
    uint8_t count = 0;
    // The call's result is not looked at: count starts at 0 and has to come out as exactly 1.
    sc_atiext_parse_param_number(param, &count);
    if (count != 1) {
      TAVD_LOG("[ATIEXT][FLOW]: sc_atiext_cmee_set: parameter nums check  failed!\n");
      return error_100(rsp);
    }
    if (!parse_one_u32(param, &mode) || mode > ATIEXT_CMEE_TEXT) {
      TAVD_LOG("[ATIEXT][FLOW]: sc_atiext_cmee_set: parameter value check failure!\n");
      return error_100(rsp);
    }
  }
  uint8_t channel = 0;
  if (!current_channel(&channel)) return error_100(rsp);
  char cmd[32];
  // mode is at most ATIEXT_CMEE_TEXT here, so the command is short and fits the buffer: mode 2
  // gives "AT+CMEE=2" and a carriage return, 10 characters.
  snprintf(cmd, sizeof(cmd), "AT+CMEE=%d\r", static_cast<int>(mode));
  char buf[kCmeeRspSize];
  // The modem keeps its own setting; its answer does not change ours.
  modem_sync_send(channel_phone(channel), cmd, buf, sizeof(buf), kCmeeTimeoutMs);
  // Stored only after the modem exchange, which has a timeout of 35 seconds, so the previous mode
  // stays in force until then.
  atiext_set_cmee_mode(static_cast<uint8_t>(mode));
  return return_specified_string(rsp, kOk);
}

int32_t sc_atiext_cmee_read(atiext_at_rsp_st* rsp) {
  if (rsp == nullptr) return parameter_error();
  return reply_printf(rsp, "%s+CMEE: %d%s%s", "\r\n",
                      static_cast<int>(g_atiext_dte_settings.cmee_mode.load()), "\r\n", kOk);
}

int32_t sc_atiext_cmee_test(atiext_at_rsp_st* rsp) {
  if (rsp == nullptr) return parameter_error();
  return return_specified_string(rsp, "\r\n+CMEE: (0-2)\r\n\r\nOK\r\n");
}

}  // extern "C"
