// Command tables: matching and running one table, the per-phone extension table registry,
// the extension-then-built-in dispatch of one command, and the handlers' answer helper.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include <tav/tav_os.h>

#include "tavd/at_line.h"
#include "tavd/at_log_mask.h"
#include "tavd/channel.h"

namespace {

// Decides which handler answers a command. dt_at_handle_ext_cmd() maps the channel to its phone,
// tries that phone's extension tables from the highest slot down and the built-in table last; for
// each table sc_atiext_find_and_excute_at_cmd() builds the key, runs the rows of that name and
// collects their answers in the caller's list. A command that was taken is overwritten with zeros,
// and the line handler reads this as "do not send to the modem". The registry keeps only pointers
// in atomic slots, so a registered table must stay valid for as long as a dispatch may use it.
constexpr uint32_t kModAtiext = 1;
constexpr uint32_t kPhoneNum = 2;

// Extension tables per phone; a slot is filled only when empty and emptied by its owner.
std::atomic<const atiext_at_cmd_tbl_st*> g_atiext_ext_at_tbl[kPhoneNum][ATIEXT_EXT_AT_TBL_NUM];

// Adds a handler's answer to the response list (when it has 1 to 3071 bytes) and frees it.
void rsp_list_take(atiext_at_rsp_st* rsp, atiext_at_node_st** list) {
  if (rsp->str == nullptr) return;
  if (rsp->len >= 1 && rsp->len <= ATIEXT_AT_RSP_MAX_LEN && list != nullptr) {
    auto* node = static_cast<atiext_at_node_st*>(malloc(sizeof(atiext_at_node_st)));
    // Handler answers carry no zero byte, so the copy gets one; len does not count it.
    char* copy = static_cast<char*>(malloc(rsp->len + 1u));
    if (node != nullptr && copy != nullptr) {
      memcpy(copy, rsp->str, rsp->len);
      copy[rsp->len] = '\0';
      node->str = copy;
      node->len = rsp->len;
      node->next = nullptr;
      // Appending at the end keeps answers in the order the handlers gave them.
      atiext_at_node_st** tail = list;
      while (*tail != nullptr) tail = &(*tail)->next;
      *tail = node;
    } else {
      // Either allocation may have failed; free() ignores a null pointer.
      free(node);
      free(copy);
    }
  }
  // Runs for dropped answers as well, so a handler must set str to malloc() memory, never to a
  // constant.
  free(rsp->str);
  rsp->str = nullptr;
  rsp->len = 0;
}

// Runs the handler of one matching row, chosen by the byte after the key.
int32_t run_row(const atiext_at_cmd_tbl_st* row, char* cmd, uint32_t length, uint32_t key_len,
                atiext_at_rsp_st* rsp) {
  // Parameter for a command without any, such as "AT&F\r": an empty text that still ends in CR. It
  // lives only during the call, so handlers must not keep the pointer.
  char bare_param[2] = {'\r', '\0'};
  char next = key_len < length ? cmd[key_len] : '\0';
  // A missing handler counts as not finished, so the command can still reach another table or the
  // modem.
  if (next == '?') return row->read != nullptr ? row->read(rsp) : ATIEXT_NOT_FINISHED;
  // Has to come before the "=" case below, or "=?" would reach the set handler as the parameter
  // "?".
  if (next == '=' && key_len + 1 < length && cmd[key_len + 1] == '?')
    return row->test != nullptr ? row->test(rsp) : ATIEXT_NOT_FINISHED;
  if (row->set == nullptr) return ATIEXT_NOT_FINISHED;
  // "AT+CMEE=1\r" has key length 7, so the handler gets "1\r", a pointer into the command itself.
  if (next == '=') return row->set(rsp, cmd + key_len + 1);
  if (next == '\r' || next == ';') return row->set(rsp, bare_param);
  // Basic commands have no "=": "ATE0\r" with key "ATE" passes "0\r".
  return row->set(rsp, cmd + key_len);
}

bool phone_ok(uint32_t phone_id) { return phone_id < kPhoneNum; }

}  // namespace

extern "C" {

// The copy has no zero byte and belongs to rsp; the dispatcher frees it after the handler returns.
int32_t return_specified_string(atiext_at_rsp_st* rsp, const char* text) {
  if (rsp == nullptr || text == nullptr) return -1;
  size_t n = strlen(text);
  // len has 16 bits; without the cut a text of 65536 bytes would get length 0.
  if (n > 0xFFFFu) n = 0xFFFFu;
  // malloc(0) may return null, which would look like a failure for an empty text.
  rsp->str = static_cast<char*>(malloc(n > 0 ? n : 1));
  if (rsp->str == nullptr) {
    rsp->len = 0;
    tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                     "[ATIEXT][FLOW]: return_specified_string() malloc failure!\n");
    return -1;
  }
  memcpy(rsp->str, text, n);
  rsp->len = static_cast<uint16_t>(n);
  return 0;
}

// Returns 0 when a handler took the command, ATIEXT_NOT_FINISHED when rows matched but none
// finished, and -1 for bad input or no match.
int32_t sc_atiext_find_and_excute_at_cmd(char* cmd, uint32_t length,
                                         const atiext_at_cmd_tbl_st* tbl,
                                         atiext_at_node_st** rsp_list) {
  if (tbl == nullptr || cmd == nullptr || length < 3) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                     "[ATIEXT][FLOW]: sc_atiext_find_and_excute_at_cmd()-parameter error! len%d\n",
                     static_cast<int>(length));
    return -1;
  }
  char key[ATIEXT_AT_KEY_MAX_LEN + 1];
  int32_t key_len = sc_atiext_build_at_key(cmd, length, key, sizeof(key));
  if (key_len < 0) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                     "[ATIEXT][FLOW]: sc_atiext_find_and_excute_at_cmd()-parameter error "
                     ":%.*s(len:%d)!\n",
                     static_cast<int>(strnlen(cmd, length)), cmd, static_cast<int>(length));
    return -1;
  }
  bool matched = false;
  // The table ends at the row with a null name. The search goes on after a handler that did not
  // finish, so a later row of the same name gets its turn.
  for (const atiext_at_cmd_tbl_st* row = tbl; row->name != nullptr; ++row) {
    if (strcmp(row->name, key) != 0) continue;
    matched = true;
    atiext_at_rsp_st rsp{nullptr, 0};
    int32_t result = run_row(row, cmd, length, static_cast<uint32_t>(key_len), &rsp);
    // Taken before the result is checked, so text from a handler that returns ATIEXT_NOT_FINISHED
    // is sent too.
    rsp_list_take(&rsp, rsp_list);
    if (result != ATIEXT_NOT_FINISHED) {
      // Marks the command as handled; the line handler tests the first byte, not the return value.
      memset(cmd, 0, length);
      return 0;
    }
  }
  return matched ? ATIEXT_NOT_FINISHED : -1;
}

int32_t dt_at_handle_ext_cmd(char* cmd, uint32_t length, atiext_at_node_st** rsp_list,
                             uint32_t channel_id) {
  if (cmd == nullptr || rsp_list == nullptr) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW, "[ATIEXT][FLOW]: parameter error!\n");
    return -1;
  }
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                   "[ATIEXT][FUNC]: dt_at_handle_ext_cmd Process extend AT command!(,str_len "
                   "=%d, channel_id=%d) \n",
                   static_cast<int>(length), static_cast<int>(channel_id));
  // The first 49 characters of the line, credentials masked.
  const std::string head = atiext_log_text(cmd, strnlen(cmd, length)).substr(0, 49);
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW, "[ATIEXT][FLOW]: channel(%d)uplink: %s\n",
                   static_cast<int>(channel_id), head.c_str());

  uint32_t phone = 0xFFFFFFFFu;
  // Checked before the cast, which would turn channel 257 into 1. Without a valid phone even the
  // built-in table is skipped.
  if (channel_id > 0xFF ||
      tp_atiext_get_current_phone_id(static_cast<uint8_t>(channel_id), &phone) != 0 ||
      !phone_ok(phone)) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_INFO,
                     "[ATIEXT][API]: dt_at_handle_ext_cmd invalid input parameter( %d )\n",
                     static_cast<int>(phone));
    return -1;
  }
  // Registration fills the lowest free slot, so a later table usually comes first here, but not
  // when it reuses a slot freed below an older one.
  for (int slot = ATIEXT_EXT_AT_TBL_NUM - 1; slot >= 0; --slot) {
    const atiext_at_cmd_tbl_st* tbl = g_atiext_ext_at_tbl[phone][slot].load();
    if (tbl == nullptr) continue;
    if (sc_atiext_find_and_excute_at_cmd(cmd, length, tbl, rsp_list) == 0) return 0;
  }
  return sc_atiext_find_and_excute_at_cmd(cmd, length, g_atiext_builtin_at_cmd_tbl, rsp_list);
}

// Returns the slot, which the owner needs for unregistering. Registering the same table twice
// takes two slots.
int32_t tp_atiext_register_ext_at_cmd(const atiext_at_cmd_tbl_st* tbl, uint32_t phone_id) {
  if (tbl == nullptr) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                     "[ATIEXT][FLOW]: Register extend at cmd unsuccessfully!--parameter is "
                     "unvaild\n");
    return -1;
  }
  if (!phone_ok(phone_id)) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_INFO,
                     "[ATIEXT][API]: tp_atiext_register_ext_at_cmd invalid input parameter( %d )\n",
                     static_cast<int>(phone_id));
    return -1;
  }
  for (int32_t slot = 0; slot < ATIEXT_EXT_AT_TBL_NUM; ++slot) {
    // Must be set anew for each slot: a failed exchange overwrites it with the table found there.
    const atiext_at_cmd_tbl_st* empty = nullptr;
    if (g_atiext_ext_at_tbl[phone_id][slot].compare_exchange_strong(empty, tbl)) return slot;
  }
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                   "[ATIEXT][FLOW]: Register extend at cmd unsuccessfully!--at cmd list is full!\n");
  return -1;
}

int32_t tp_atiext_unregister_ext_at_cmd(uint32_t index, uint32_t phone_id) {
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW, "[ATIEXT][FLOW]: Register extend at cmd.\n");
  tp_os_str_printf(kModAtiext, TP_OS_LOG_INFO,
                   "[ATIEXT][API]: tp_atiext_unregister_ext_at_cmd( at_com_list_index=%d )\n",
                   static_cast<int>(index));
  if (!phone_ok(phone_id)) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_INFO,
                     "[ATIEXT][API]: tp_atiext_unregister_ext_at_cmd invalid input parameter( %d "
                     ")\n",
                     static_cast<int>(phone_id));
    return -1;
  }
  // A -1 from a failed registration arrives as 4294967295 and is refused here.
  if (index >= ATIEXT_EXT_AT_TBL_NUM) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                     "[ATIEXT][FLOW]: Unregister extend at cmd unsuccessfully!--parameter error!\n");
    return -1;
  }
  // The exchange clears and tests in one step, so of two threads freeing the same slot only one
  // succeeds. It does not wait for a dispatch that has already loaded the table.
  if (g_atiext_ext_at_tbl[phone_id][index].exchange(nullptr) == nullptr) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                     "[ATIEXT][FLOW]: Unregister extend at cmd unsuccessfully!--at cmd list has "
                     "been unregistered!\n");
    return -1;
  }
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                   "[ATIEXT][FLOW]: Unregister extend at cmd successfully.\n");
  return 0;
}

}  // extern "C"
