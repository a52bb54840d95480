// AT extension plug-in registry: two tables of descriptors (one per phone), registration,
// loading, reconfiguration on telephony state changes, and the hand-over of modem text and
// uplink lines to the loaded plug-ins.
//
// The tables take no lock: slots are only ever added (at start-up and on the PUB_ITC thread),
// entry points stay valid for the life of the process, and only the state byte changes after
// registration. The state byte is atomic and published after the rest of the slot, so a
// reader that sees a registered or loaded state sees the whole descriptor.
#include "tavd/plugin.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "tavd/channel.h"
#include "tavd/distribution.h"
#include "tavd/tel_proxy.h"
#include "tavd_log.h"

namespace {

// One table row. Writers fill the fields first and store state last; readers load state first and
// skip a row whose state doesn't fit, so the plain fields need no lock. Any entry may be null, and
// callers test for that before the call. A new field must also be set in registration, clearing
// and tp_atiext_get_aep.
struct aep_slot_t {
  std::atomic<uint8_t> state;
  char name[ATIEXT_AEP_NAME_LEN];
  atiext_aep_init_fn init;
  atiext_aep_release_fn release;
  atiext_aep_config_fn config;
  atiext_aep_unsol_fn unsolicited;
  atiext_aep_distribute_fn distribute;
};

// Used instead of null entries because load_slot reaches LOADED only through an init that returns
// 0. With a null init, the built-in row would stay REGISTERED and its unsolicited entry would be
// skipped.
int32_t aep_nothing_phone(uint32_t) { return 0; }
int32_t aep_nothing_config(tel_msg_state_ind_st*) { return 0; }

// The modem exception plug-in takes its phone id as one byte.
int32_t aep_modem_unsol(uint32_t phone_id, uint8_t* text, uint16_t* length, uint8_t flag) {
  // The cast keeps the value intact because the caller has already checked phone_id against
  // TEL_PHONE_MAX.
  return aep_modem_dealwith_special_unsol_msg(static_cast<uint8_t>(phone_id), text, length,
                                              flag);
}

// The initialisers are positional and must follow the field order of aep_slot_t. The rows start as
// REGISTERED, so they receive nothing until a load succeeds, and their null distribute entry keeps
// them out of the uplink pass.
#define AEP_BUILTIN_ROWS(flash_init, flash_release, flash_config, cloud_init, cloud_release)   \
  {ATIEXT_AEP_STATE_REGISTERED, ATIEXT_AEP_NAME_MODEM, aep_nothing_phone, aep_nothing_phone,   \
   aep_nothing_config, aep_modem_unsol, nullptr},                                              \
  {ATIEXT_AEP_STATE_REGISTERED, ATIEXT_AEP_NAME_FLASHACC, flash_init, flash_release,            \
   flash_config, tp_aep_flashacc_unsol_command, nullptr},                                      \
  {ATIEXT_AEP_STATE_REGISTERED, ATIEXT_AEP_NAME_CLOUD, cloud_init, cloud_release,               \
   aep_nothing_config, tp_aep_cloud_unsol_command, nullptr}

// Both phones share the same built-in names and unsolicited entries. The second phone gets the
// do-nothing init, release and config, so the flash-access and cloud set-up isn't run again for
// it. Rows after the built-ins are zero-initialised and leave room for registered plug-ins.
aep_slot_t g_aep_table[TEL_PHONE_MAX][ATIEXT_AEP_MAX_NUM] = {
    {AEP_BUILTIN_ROWS(aep_flashacc_init, tp_aep_flashacc_release, tp_aep_flashacc_config_hls,
                      aep_cloud_init, tp_aep_cloud_release)},
    {AEP_BUILTIN_ROWS(aep_nothing_phone, aep_nothing_phone, aep_nothing_config,
                      aep_nothing_phone, aep_nothing_phone)},
};

// Set by the first dt_extend_at_cmd_init call and not reset anywhere, so the start-up load runs
// once per process.
std::atomic<bool> g_extend_at_cmd_inited{false};

bool valid_phone(uint32_t phone_id) { return phone_id < TEL_PHONE_MAX; }

// Needs a valid phone_id, since it indexes the table unchecked. FREE rows are skipped before the
// name is compared, so a name left in such a row can't match. The comparison is exact and
// case-sensitive.
aep_slot_t* find_slot(uint32_t phone_id, const char* name) {
  for (aep_slot_t& slot : g_aep_table[phone_id]) {
    if (slot.state.load() != ATIEXT_AEP_STATE_FREE && strcmp(slot.name, name) == 0) return &slot;
  }
  return nullptr;
}

// config (when present) then init of one registered slot. -> 0 loaded, else the failing
// entry's result (-1 for a missing or failing init).
int32_t load_slot(aep_slot_t& slot, uint32_t phone_id, uint32_t state, bool init_required) {
  // config runs before init so that the plug-in knows the line state when it starts. If it
  // refuses, init isn't called and the slot stays REGISTERED, which lets a later load try again.
  if (slot.config != nullptr) {
    tel_msg_state_ind_st rec{phone_id, 0, state};
    int32_t rc = slot.config(&rec);
    if (rc != 0) return rc;
  }
  // A slot without init stays REGISTERED in both cases; init_required just decides whether that
  // counts as an error. Loading by name reports -1, while loading the whole table passes over it.
  if (slot.init == nullptr) return init_required ? -1 : 0;
  if (slot.init(phone_id) != 0) return -1;
  slot.state = ATIEXT_AEP_STATE_LOADED;
  return 0;
}

}  // namespace

extern "C" {

// Entry points of the flash-access and broadcast plug-ins until their own objects are linked.
__attribute__((weak)) int32_t aep_flashacc_init(uint32_t) { return 0; }
__attribute__((weak)) int32_t tp_aep_flashacc_release(uint32_t) { return 0; }
__attribute__((weak)) int32_t tp_aep_flashacc_config_hls(tel_msg_state_ind_st*) { return 0; }
// The default leaves text and length untouched, so a loaded slot with this entry has no effect on
// what later plug-ins see.
__attribute__((weak)) int32_t tp_aep_flashacc_unsol_command(uint32_t, uint8_t*, uint16_t*,
                                                            uint8_t) {
  return 0;
}
__attribute__((weak)) int32_t aep_cloud_init(uint32_t) { return 0; }
__attribute__((weak)) int32_t tp_aep_cloud_release(uint32_t) { return 0; }
__attribute__((weak)) int32_t tp_aep_cloud_unsol_command(uint32_t, uint8_t*, uint16_t*,
                                                         uint8_t) {
  return 0;
}

// In each table, rows before the first FREE one are kept, and everything from that row on is
// reset. With the three built-in rows in use, clearing starts at index 3 or later.
void tp_atiext_aep_tables_clear(void) {
  for (auto& table : g_aep_table) {
    bool clearing = false;
    for (aep_slot_t& slot : table) {
      if (slot.state.load() == ATIEXT_AEP_STATE_FREE) clearing = true;
      if (!clearing) continue;
      // The state goes to FREE before the fields are wiped, so a reader that checks it afterwards
      // skips the row instead of using half-cleared entries.
      slot.state = ATIEXT_AEP_STATE_FREE;
      memset(slot.name, 0, sizeof(slot.name));
      slot.init = nullptr;
      slot.release = nullptr;
      slot.config = nullptr;
      slot.unsolicited = nullptr;
      slot.distribute = nullptr;
    }
  }
}

// Adds a plug-in to the first FREE row of one phone's table. It doesn't run the plug-in; a load
// call must follow. The state in the caller's descriptor is ignored. A duplicate name on the same
// phone or a full table gives -1, while the same name on the other phone is accepted.
int32_t tp_atiext_register_aep(const atiext_aep_st* aep, uint32_t phone_id) {
  if (!tp_atiext_is_inited()) {
    TAVD_LOG("[ATIEXT][FLOW]: atiext not inited\n");
    return -1;
  }
  if (!valid_phone(phone_id)) {
    TAVD_LOG("[ATIEXT][API]: tp_atiext_register_aep invalid input parameter( %d )\n",
             static_cast<int>(phone_id));
    return -1;
  }
  if (aep == nullptr || aep->name[0] == '\0') {
    TAVD_LOG("[ATIEXT][API]: tp_atiext_register_aep invalid input parameter aep_ptr\n");
    return -1;
  }
  // The name is cut to ATIEXT_AEP_NAME_LEN - 1 characters before the duplicate check, so two long
  // names that differ only after that point count as the same plug-in.
  char name[ATIEXT_AEP_NAME_LEN];
  memcpy(name, aep->name, sizeof(name) - 1);
  name[sizeof(name) - 1] = '\0';
  if (find_slot(phone_id, name) != nullptr) return -1;
  for (aep_slot_t& slot : g_aep_table[phone_id]) {
    if (slot.state.load() != ATIEXT_AEP_STATE_FREE) continue;
    memcpy(slot.name, name, sizeof(slot.name));
    slot.init = aep->init;
    slot.release = aep->release;
    slot.config = aep->config;
    slot.unsolicited = aep->unsolicited;
    slot.distribute = aep->distribute;
    // This store publishes the row and must stay last. Set earlier, it would let another thread
    // find the slot while its entries are still being filled in.
    slot.state = ATIEXT_AEP_STATE_REGISTERED;
    return 0;
  }
  return -1;
}

// Loads one plug-in by name, presenting the line to its config as TEL_STATE_UP without querying
// the telephony side. A slot that is already LOADED gives 0 and its init isn't run a second time.
int32_t tp_atiext_load_aep(const char* name, uint32_t phone_id) {
  if (name == nullptr) {
    TAVD_LOG("[ATIEXT][API]: tp_atiext_load_aep invalid input parameter aep_name_ptr\n");
    return -1;
  }
  if (!valid_phone(phone_id)) {
    TAVD_LOG("[ATIEXT][API]: tp_atiext_load_aep invalid input parameter( %d )\n",
             static_cast<int>(phone_id));
    return -1;
  }
  aep_slot_t* slot = find_slot(phone_id, name);
  if (slot == nullptr) return -1;
  if (slot->state.load() == ATIEXT_AEP_STATE_LOADED) return 0;
  return load_slot(*slot, phone_id, TEL_STATE_UP, true);
}

int32_t tp_atiext_load_all_aep(void) {
  TAVD_LOG("[ATIEXT][API]: tp_atiext_load_all_aep( VOID )\n");
  for (uint32_t phone = 0; phone < TEL_PHONE_MAX; ++phone) {
    tel_state_query_req_st req{};
    tel_state_query_rsp_st rsp{};
    req.phone_id = phone;
    // If the query fails, loading still goes on and config receives state 0.
    uint32_t state = 0;
    if (tel_state_query(&req, &rsp) < 0) {
      TAVD_LOG("[ATIEXT][API]: tp_atiext_load_aep=>tph_state_query fail.phone_id=%d\n",
               static_cast<int>(phone));
    } else {
      state = rsp.state;
    }
    for (aep_slot_t& slot : g_aep_table[phone]) {
      if (slot.state.load() != ATIEXT_AEP_STATE_REGISTERED) continue;
      // The result is dropped on purpose of the pass: one failing plug-in must not stop the ones
      // behind it. It stays REGISTERED, and the function still returns 0.
      load_slot(slot, phone, state, false);
    }
  }
  return 0;
}

int32_t dt_extend_at_cmd_init(void) {
  TAVD_LOG("[ATIEXT][FUNC]: dt_extend_at_cmd_init() \n");
  // exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // just one loads. The other returns 0 at once, possibly before that load has finished.
  if (g_extend_at_cmd_inited.exchange(true)) {
    TAVD_LOG("[ATIEXT][FLOW]: already initialized!\n");
    return 0;
  }
  int32_t rc = tp_atiext_load_all_aep();
  TAVD_LOG("[ATIEXT][FLOW]: dt_extend_at_cmd_init() success!\n");
  return rc;
}

// Passes a telephony state change to the LOADED plug-ins of one phone. One that rejects it is
// released and falls back to REGISTERED, after which it gets no more text or lines until a load
// call starts it again.
int32_t tp_atiext_config_hls(tel_msg_state_ind_st* record) {
  TAVD_LOG("[ATIEXT][API]: tp_atiext_config_hls( VOID )\n");
  if (record == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: tp_atiext_config_hls input para is null\n");
    return -1;
  }
  if (!valid_phone(record->phone_id)) {
    TAVD_LOG("[ATIEXT][API]: tp_atiext_register_aep invalid input parameter( %d )\n",
             static_cast<int>(record->phone_id));
    return -1;
  }
  if (!tp_atiext_is_inited()) {
    TAVD_LOG("[ATIEXT][API]: atiext not inited\n");
    return -1;
  }
  const uint32_t phone = record->phone_id;
  for (aep_slot_t& slot : g_aep_table[phone]) {
    if (slot.state.load() != ATIEXT_AEP_STATE_LOADED || slot.config == nullptr) continue;
    tel_msg_state_ind_st rec = *record;  // each plug-in gets its own copy
    if (slot.config(&rec) == 0) continue;
    // Without a release entry, or when release fails, the plug-in is still running, so the slot
    // stays LOADED and keeps being called.
    if (slot.release != nullptr && slot.release(phone) == 0) {
      slot.state = ATIEXT_AEP_STATE_REGISTERED;
    }
  }
  return 0;
}

// Copies one row out by index, FREE rows included, so the caller must look at the state before
// using the entries.
int32_t tp_atiext_get_aep(uint32_t phone_id, uint32_t slot_index, atiext_aep_st* out) {
  if (!valid_phone(phone_id) || slot_index >= ATIEXT_AEP_MAX_NUM || out == nullptr) return -1;
  const aep_slot_t& slot = g_aep_table[phone_id][slot_index];
  out->state = slot.state.load();
  memcpy(out->name, slot.name, sizeof(out->name));
  out->init = slot.init;
  out->release = slot.release;
  out->config = slot.config;
  out->unsolicited = slot.unsolicited;
  out->distribute = slot.distribute;
  return 0;
}

// Runs the LOADED plug-ins in table order on the same buffer, so each sees the changes of those
// before it. Their results are ignored. For a line-state event acm_modem_data_handle passes a null
// text with length 0, which an unsolicited entry must accept.
int32_t atiext_handle_aep_unsolited_com(uint32_t phone_id, uint8_t* text, uint16_t* length,
                                        uint8_t flag) {
  if (!valid_phone(phone_id)) {
    TAVD_LOG("[ATIEXT][API]: atiext_handle_aep_unsolited_com invalid input parameter( %d )\n",
             static_cast<int>(phone_id));
    return 0;
  }
  // Lets plug-ins dereference length without a check, even when the caller gave none.
  uint16_t none = 0;
  if (length == nullptr) length = &none;
  for (aep_slot_t& slot : g_aep_table[phone_id]) {
    if (slot.state.load() != ATIEXT_AEP_STATE_LOADED || slot.unsolicited == nullptr) continue;
    slot.unsolicited(phone_id, text, length, flag);
  }
  return 0;
}

int32_t atiext_handle_aep_distribute_data(uint32_t channel_id, uint8_t* data, uint16_t* length) {
  uint32_t phone_id = TEL_PHONE_MAX;
  // The range test must precede the cast to one byte: channel 257 would otherwise be looked up as
  // channel 1.
  if (channel_id > 0xFF ||
      tp_atiext_get_current_phone_id(static_cast<uint8_t>(channel_id), &phone_id) != 0 ||
      !valid_phone(phone_id)) {
    TAVD_LOG("[ATIEXT][API]: atiext_handle_aep_distribute_data invalid input parameter( %d )\n",
             static_cast<int>(phone_id));
    return -1;
  }
  if (data == nullptr || length == nullptr) return -1;
  for (aep_slot_t& slot : g_aep_table[phone_id]) {
    if (slot.state.load() != ATIEXT_AEP_STATE_LOADED || slot.distribute == nullptr) continue;
    // A fresh zeroed buffer for each plug-in, so one reply can't leak into the next. The extra
    // byte lies beyond the length used below.
    uint8_t reply[ATIEXT_AEP_REPLY_BUF_LEN + 1] = {};
    uint16_t reply_len = 0;
    const uint16_t before = *length;
    slot.distribute(channel_id, data, length, reply, &reply_len);
    if (*length > before) *length = before;  // a plug-in may shorten the line, never grow it
    if (reply[0] == 0 || reply_len == 0) continue;
    // The reply ends at its first zero byte, at reply_len or at the buffer limit, whichever comes
    // first. With "OK" in the buffer and reply_len 5, n is 2.
    const size_t n = strnlen(reinterpret_cast<char*>(reply),
                             reply_len < ATIEXT_AEP_REPLY_BUF_LEN ? reply_len
                                                                  : ATIEXT_AEP_REPLY_BUF_LEN);
    auto* copy = static_cast<uint8_t*>(malloc(n + 1));
    if (copy == nullptr) continue;
    memcpy(copy, reply, n);
    copy[n] = 0;
    // The reply is queued as TEXT in the local response queue, so the flush thread writes it out
    // directly instead of treating it as modem data. The heap copy goes with the node and isn't
    // freed here.
    tp_atiext_add_buffer_node_to_at_queue_ex(static_cast<uint8_t>(channel_id),
                                             ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE, 0,
                                             ATIEXT_NODE_KIND_TEXT, copy, 0,
                                             static_cast<uint32_t>(n));
  }
  return 0;
}

}  // extern "C"
