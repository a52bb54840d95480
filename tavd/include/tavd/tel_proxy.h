// Telephony library proxy of the AT channel daemon.
//
// Each phone has its own telephony library ("/system/lib/libtav_TEL.so" for phone 0,
// "/system/lib/libtav_TEL1.so" for phone 1), loaded when the phone is started. The proxy
// functions carry the libraries' entry names: each stamps the request with a fresh
// operation id, looks the entry up (cached after the first use) and calls it.
//
// Results of every proxy but tel_init: the library's result when it is negative, else the
// request's operation id (> 0). Proxy failures: -4 no request (or response) record, -27 no
// operation id (no phone was ever started), -2 no component for the phone or the library
// lacks the entry. tel_state_query reports state 0 when the phone's library is not loaded
// or lacks the entry.
#pragma once

#include <stdint.h>

#include <tel/tel_api.h>

#define TPM_COMPONENT_NUM 2
#define TPM_PHONE_ID_END 3
#define TPM_OPER_CACHE_NUM 15

// Proxy failures.
#define TPM_ERR_NO_RECORD (-4)
#define TPM_ERR_NO_OPER_ID (-27)
#define TPM_ERR_NO_ENTRY (-2)

// Entries of the access list in a phone's NV configuration record (12 bytes at NV address
// 0x12040C + 12 x phone).
#define TPM_PHONE_ACC_LIST_MAX 9

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tel_phone_cfg_st {
  uint8_t auto_power;
  uint8_t pri_flag;
  uint8_t acc_list_len;
  uint8_t acc_list[TPM_PHONE_ACC_LIST_MAX];
} tel_phone_cfg_st;

// ---- Proxies (same names and records as the library entries) -----------------------------
int32_t tel_init(tel_init_req_st* req);
int32_t tel_release(tel_release_req_st* req);
int32_t tel_state_query(tel_state_query_req_st* req, tel_state_query_rsp_st* rsp);
int32_t tel_ati_chl_open(tel_ati_chl_req_st* req);
int32_t tel_ati_chl_close(tel_ati_chl_req_st* req);
int32_t tel_ati_cb_reg(tel_ati_cb_reg_req_st* req);
// Both synchronous sends leave a zero in the last byte of the response buffer.
int32_t tel_ati_sync_cmd_send(tel_ati_sync_cmd_req_st* req, tel_ati_sync_rsp_st* rsp);
int32_t tel_ati_sync_cmd_send_on_spec_channel(tel_ati_sync_chl_cmd_req_st* req,
                                              tel_ati_sync_rsp_st* rsp);
int32_t tel_ati_data_send(tel_ati_data_req_st* req);

// Message-post entries handed to the libraries in their init record.
int32_t tpm_ph0_msg_post(uint32_t msg_id, void* data, uint32_t length);
int32_t tpm_ph1_msg_post(uint32_t msg_id, void* data, uint32_t length);

// ---- Wrappers -----------------------------------------------------------------------------
// Synchronous AT command on the phone's own command channel (command zero-terminated).
// -> 0 when the proxy returned an operation id, else -1.
int32_t tp_misc_at_cmd_sync_send(const char* cmd, char* rsp_buf, uint32_t size,
                                 uint32_t timeout_ms, uint32_t phone_id);
// The same on a given AT channel.
int32_t tp_misc_at_cmd_sync_send_on_channel(uint32_t channel_id, const char* cmd,
                                            char* rsp_buf, uint32_t size, uint32_t timeout_ms,
                                            uint32_t phone_id);

// ---- Phone start ---------------------------------------------------------------------------
// Reads a phone's NV configuration record (access-list length clamped to 9). -> 0 or -1.
int32_t tp_gen_get_phone_cfg_info(uint32_t phone_id, tel_phone_cfg_st* cfg);
// Starts one phone with its access list and priority flag. -> 0 or -1.
int32_t tel_phone_cfg_init(uint32_t phone_id, const uint8_t* acc_list, uint8_t acc_list_len,
                           uint8_t pri_flag);
// Normal, fxt and qmz modes: phone 0 then phone 1, each when its NV record can be read and
// asks for automatic power-on. -> 0, or -1 when a start failed.
int32_t tel_phone_nomal_mode_init(void);
// Lite mode: phone 0 with the access list 2, 0 and priority flag 0. -> 0 or -1.
int32_t tel_phone_lite_mode_init(void);
// Start by run mode (KT_TAV_MODE_*): mini starts nothing, lite phone 0 with its fixed
// configuration, every other mode the phones from NV. -> 0 or -1.
int32_t tel_phone_init_by_mode(uint32_t mode);

// Reads the 12 bytes of a phone's NV configuration record (through the NV manager). -> 0 or -1.
int32_t tel_proxy_read_phone_cfg(uint32_t phone_id, uint8_t record[12]);

// Test support: releases every loaded phone, forgets the operation-id mutex and counter, so
// the next call behaves as in a fresh process. Not for service code.
void tpm_reset_for_test(void);
// Test support: the library path of a phone (defaults to TEL_LIB_PATH_PHONE0/1).
// NULL restores the default. Not for service code.
void tpm_set_lib_path_for_test(uint32_t phone_id, const char* path);

#ifdef __cplusplus
}
#endif
