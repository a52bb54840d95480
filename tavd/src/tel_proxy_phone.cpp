// Start of the phones' telephony libraries from their NV configuration records.
#include <stdlib.h>
#include <string.h>

#include <tav/tav_cfg.h>
#include <tav/tav_os.h>

#include "nv_access.h"
#include "tavd/tel_proxy.h"

namespace {

// Starts the telephony libraries according to the operating mode. In the default mode a phone's
// 12-byte NV record is read and unpacked, and phones marked for automatic power go through
// tel_phone_cfg_init, which builds the access list and calls tel_init. Lite mode uses a fixed list
// for phone 0, and mini mode starts nothing.
constexpr uint32_t kModAtiext = 1;
constexpr uint32_t kPhoneCfgSize = 12;

// next is read before the node is freed; null is an empty list.
void tel_free_access_list(tel_access_node_st* node) {
  while (node != nullptr) {
    tel_access_node_st* next = node->next;
    free(node);
    node = next;
  }
}

}  // namespace

extern "C" {

int32_t tel_proxy_read_phone_cfg(uint32_t phone_id, uint8_t record[12]) {
  if (record == nullptr || phone_id >= TPM_COMPONENT_NUM) return -1;
  return tp_nvram_read_data(record, kPhoneCfgSize, NVRAM_ADDR_PHONE_CFG(phone_id), 0);
}

int32_t tp_gen_get_phone_cfg_info(uint32_t phone_id, tel_phone_cfg_st* cfg) {
  if (cfg == nullptr || phone_id >= TPM_COMPONENT_NUM) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_ERROR, "tp_gen_get_phone_cfg_info, invalid phone id.\n");
    return -1;
  }
  uint8_t record[kPhoneCfgSize];
  if (tel_proxy_read_phone_cfg(phone_id, record) != 0) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_ERROR, "tp_gen_get_phone_cfg_info, read nvram fail\n");
    return -1;
  }
  cfg->auto_power = record[0];
  cfg->pri_flag = record[1];
  // A stored length above the maximum is cut, so later loops stay inside acc_list.
  cfg->acc_list_len = record[2] > TPM_PHONE_ACC_LIST_MAX ? TPM_PHONE_ACC_LIST_MAX : record[2];
  // The list is copied whole, whatever its length, so its first byte is valid even for length 0. A
  // record of 1,0,2,2,0 gives auto_power 1, pri_flag 0 and a list of 2 and 0.
  memcpy(cfg->acc_list, record + 3, TPM_PHONE_ACC_LIST_MAX);
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                   "tp_gen_get_phone_cfg_info( auto_power=%d,pri_flag=%d,acc_list_len=%d )\n",
                   cfg->auto_power, cfg->pri_flag, cfg->acc_list_len);
  return 0;
}

int32_t tel_phone_cfg_init(uint32_t phone_id, const uint8_t* acc_list, uint8_t acc_list_len,
                           uint8_t pri_flag) {
  if (phone_id > 1 || acc_list == nullptr) return -1;
  if (acc_list_len > TPM_PHONE_ACC_LIST_MAX) acc_list_len = TPM_PHONE_ACC_LIST_MAX;
  // The first list byte always makes a node, even for a length of 0.
  uint32_t nodes = acc_list_len == 0 ? 1 : acc_list_len;
  tel_access_node_st* head = nullptr;
  // Points at the link to fill next, so the first node needs no special case and the order of
  // acc_list is kept.
  tel_access_node_st** tail = &head;
  for (uint32_t i = 0; i < nodes; ++i) {
    // calloc leaves next null, which ends the list at every step, also for the cleanup after a
    // failed allocation.
    auto* node = static_cast<tel_access_node_st*>(calloc(1, sizeof(tel_access_node_st)));
    if (node == nullptr) {
      tel_free_access_list(head);
      return -1;
    }
    node->value = acc_list[i];
    *tail = node;
    tail = &node->next;
  }
  tel_init_req_st req{};
  req.phone_id = phone_id;
  req.access_list = head;
  req.pri_flag = pri_flag;
  // Without a post entry, the library's messages go to OS channel 0.
  req.msg_post = nullptr;
  int32_t result = tel_init(&req);
  // The nodes live only for the duration of tel_init, whether it succeeds or not.
  tel_free_access_list(head);
  return result < 1 ? -1 : 0;
}

int32_t tel_phone_nomal_mode_init(void) {
  for (uint32_t phone = 0; phone < TPM_COMPONENT_NUM; ++phone) {
    tel_phone_cfg_st cfg{};
    // An unreadable record or an auto_power other than 1 skips the phone without counting as a
    // failure.
    if (tp_gen_get_phone_cfg_info(phone, &cfg) != 0 || cfg.auto_power != 1) continue;
    if (tel_phone_cfg_init(phone, cfg.acc_list, cfg.acc_list_len, cfg.pri_flag) != 0) {
      tp_os_str_printf(kModAtiext, TP_OS_LOG_ERROR,
                       phone == 0
                           ? "[GEN][FLOW]: tel_phone_nomal_mode_init phone0 cfg init failure!\n"
                           : "[GEN][FLOW]: tel_phone_nomal_mode_init phone1 cfg init failure!\n");
      // The first failed start ends the loop, so phone 1 is not tried after phone 0 fails.
      return -1;
    }
  }
  return 0;
}

// Reads no NV record, so auto_power has no say here.
int32_t tel_phone_lite_mode_init(void) {
  static const uint8_t kLiteAccessList[2] = {2, 0};
  return tel_phone_cfg_init(0, kLiteAccessList, 2, 0);
}

int32_t tel_phone_init_by_mode(uint32_t mode) {
  switch (mode) {
    case KT_TAV_MODE_MINI:
      return 0;
    case KT_TAV_MODE_LITE:
      return tel_phone_lite_mode_init();
    // Any mode value other than mini and lite gets the normal start.
    default:
      return tel_phone_nomal_mode_init();
  }
}

}  // extern "C"
