// Line handler: splits a command line and dispatches its commands to the command tables or
// the modem, queueing the responses on the channel's local response queue.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <tav/tav_os.h>

#include "tavd/at_line.h"
#include "tavd/at_param.h"
#include "tavd/channel.h"
#include "tavd/response.h"
#include "tavd/tel_proxy.h"

namespace {

constexpr uint32_t kModAtiext = 1;
constexpr uint32_t kSyncRspSize = ATIEXT_AT_CMD_MAX_LEN;

std::atomic<uint32_t> g_concat_sync_timeout_ms{ATIEXT_CONCAT_SYNC_TIMEOUT_MS};

const char kOk[] = "\r\nOK\r\n";
const char kSyncFailure[] = "\r\n+CME ERROR: 100\r\n";
// Final results that end a concatenated line.
const char* const kFinalFailures[] = {"\r\nERROR\r\n", "\r\n+CME ERROR:", "\r\nBUSY\r\n",
                                      "\r\nNO DIALTONE\r\n", "\r\nCONNECT\r\n"};

// Offset of needle in text[0, length), or -1.
int32_t find_in(const char* text, uint32_t length, const char* needle) {
  size_t n = strlen(needle);
  if (n == 0 || n > length) return -1;
  for (uint32_t i = 0; i + n <= length; ++i) {
    if (memcmp(text + i, needle, n) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// Queues heap text on the local response queue; the queue owns (or frees) it.
void queue_owned(uint32_t channel_id, char* text, uint32_t length) {
  if (text == nullptr) return;
  if (length == 0 || channel_id < 1 || channel_id > ATIEXT_CHANNEL_MAX) {
    free(text);
    return;
  }
  tp_atiext_add_buffer_node_to_at_queue(static_cast<uint8_t>(channel_id),
                                        ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE,
                                        reinterpret_cast<uint8_t*>(text), length);
}

void queue_copy(uint32_t channel_id, const char* text, uint32_t length) {
  if (length == 0) return;
  char* copy = static_cast<char*>(malloc(length));
  if (copy == nullptr) return;
  memcpy(copy, text, length);
  queue_owned(channel_id, copy, length);
}

// The error response for code 100, worded as the CMEE mode asks.
void queue_error100(uint32_t channel_id) {
  atiext_at_rsp_st rsp{};
  if (sc_atiext_cme_error(&rsp, ATIEXT_CME_ERROR_UNKNOWN) != 0) return;
  queue_owned(channel_id, rsp.str, rsp.len);
}

bool is_handled(const atiext_at_node_st* cmd) { return cmd->len == 0 || cmd->str[0] == '\0'; }

void chl_open(uint32_t phone, uint32_t channel_id) {
  tel_ati_chl_req_st req{};
  req.phone_id = phone;
  req.channel_id = static_cast<uint8_t>(channel_id);
  tel_ati_chl_open(&req);
}

uint32_t channel_phone(uint32_t channel_id) {
  uint32_t phone = 0;
  if (channel_id > 0xFF ||
      tp_atiext_get_current_phone_id(static_cast<uint8_t>(channel_id), &phone) != 0)
    return 0xFFFFFFFFu;
  return phone;
}

// One command of a line: sent asynchronously; the answer comes through the response path.
int32_t dispatch_single(atiext_at_node_st* cmd, uint32_t channel_id) {
  atiext_at_node_st* rsp = nullptr;
  dt_at_handle_ext_cmd(cmd->str, cmd->len, &rsp, channel_id);
  for (atiext_at_node_st* r = rsp; r != nullptr; r = r->next) {
    queue_owned(channel_id, r->str, r->len);
    r->str = nullptr;
  }
  dt_at_free_node_list(&rsp);
  if (is_handled(cmd)) return 0;

  uint32_t phone = channel_phone(channel_id);
  chl_open(phone, channel_id);
  tel_ati_data_req_st req{};
  req.phone_id = phone;
  req.channel_id = static_cast<uint8_t>(channel_id);
  req.data = reinterpret_cast<const uint8_t*>(cmd->str);
  req.length = cmd->len;
  req.flag = 0;
  int32_t result = tel_ati_data_send(&req);
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW, "[ATIEXT][FLOW]: Send to HLS result is %d!\n",
                   static_cast<int>(result));
  if (result < 0) {
    queue_error100(channel_id);
    return -1;
  }
  return 0;
}

enum concat_step_e { STEP_GO_ON, STEP_ABANDON, STEP_FAILED };

// Queues a table's answer inside a concatenated line: an OK is cut off, a final failure
// result ends the line.
concat_step_e queue_concat_rsp(uint32_t channel_id, atiext_at_node_st* r) {
  int32_t ok = find_in(r->str, r->len, kOk);
  if (ok >= 0) {
    queue_owned(channel_id, r->str, static_cast<uint32_t>(ok));
    r->str = nullptr;
    return STEP_GO_ON;
  }
  concat_step_e step = STEP_GO_ON;
  for (const char* f : kFinalFailures) {
    if (find_in(r->str, r->len, f) >= 0) {
      step = STEP_ABANDON;
      break;
    }
  }
  queue_owned(channel_id, r->str, r->len);
  r->str = nullptr;
  return step;
}

// A command no table took, inside a concatenated line: sent synchronously, with a bounded
// wait, on the channel itself.
concat_step_e concat_modem_send(atiext_at_node_st* cmd, uint32_t channel_id) {
  uint32_t phone = channel_phone(channel_id);
  chl_open(phone, channel_id);
  char* buf = static_cast<char*>(calloc(1, kSyncRspSize));
  if (buf == nullptr) {
    queue_copy(channel_id, kSyncFailure, sizeof(kSyncFailure) - 1);
    return STEP_FAILED;
  }
  tel_ati_sync_chl_cmd_req_st req{};
  req.phone_id = phone;
  req.channel_id = channel_id;
  req.command = cmd->str;
  req.length = cmd->len;
  req.timeout_ms = g_concat_sync_timeout_ms.load();
  tel_ati_sync_rsp_st rsp{};
  rsp.phone_id = phone;
  rsp.buffer = buf;
  rsp.size = kSyncRspSize;
  int32_t result = tel_ati_sync_cmd_send_on_spec_channel(&req, &rsp);
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW, "[ATIEXT][FLOW]: Send to HLS result is %d!\n",
                   static_cast<int>(result));
  if (result <= 0) {
    free(buf);
    queue_copy(channel_id, kSyncFailure, sizeof(kSyncFailure) - 1);
    return STEP_FAILED;
  }
  uint32_t len = static_cast<uint32_t>(strnlen(buf, kSyncRspSize));
  int32_t ok = find_in(buf, len, kOk);
  if (ok >= 0) {
    queue_owned(channel_id, buf, static_cast<uint32_t>(ok));
    return STEP_GO_ON;
  }
  queue_owned(channel_id, buf, len);
  return STEP_ABANDON;
}

int32_t dispatch_concat(atiext_at_node_st* cmds, uint32_t channel_id) {
  for (atiext_at_node_st* cmd = cmds; cmd != nullptr; cmd = cmd->next) {
    atiext_at_node_st* rsp = nullptr;
    dt_at_handle_ext_cmd(cmd->str, cmd->len, &rsp, channel_id);
    concat_step_e step = STEP_GO_ON;
    for (atiext_at_node_st* r = rsp; r != nullptr; r = r->next) {
      if (step == STEP_GO_ON) {
        step = queue_concat_rsp(channel_id, r);
      }
    }
    dt_at_free_node_list(&rsp);
    if (step == STEP_GO_ON && !is_handled(cmd)) step = concat_modem_send(cmd, channel_id);
    if (step == STEP_ABANDON) return 0;
    if (step == STEP_FAILED) return -1;
  }
  queue_copy(channel_id, kOk, sizeof(kOk) - 1);
  return 0;
}

}  // namespace

extern "C" {

void dt_at_set_concat_sync_timeout_ms(uint32_t timeout_ms) {
  g_concat_sync_timeout_ms.store(timeout_ms);
}

uint32_t dt_at_get_concat_sync_timeout_ms(void) { return g_concat_sync_timeout_ms.load(); }

int32_t dt_at_handle_cmd_line(const char* line, uint32_t length, uint32_t channel_id) {
  // Handlers find their channel through the receive thread's current channel.
  if (channel_id >= 1 && channel_id <= ATIEXT_CHANNEL_MAX)
    dt_amux_set_current_channel_id(static_cast<uint8_t>(channel_id));
  atiext_at_node_st* cmds = nullptr;
  if (dt_at_split_cmd_line(line, length, &cmds) != 0 || cmds == nullptr) {
    queue_error100(channel_id);
    return -1;
  }
  int32_t result =
      cmds->next == nullptr ? dispatch_single(cmds, channel_id) : dispatch_concat(cmds, channel_id);
  dt_at_free_node_list(&cmds);
  return result;
}

}  // extern "C"
