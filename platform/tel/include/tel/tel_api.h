// Contract between the AT channel daemon and the per-phone telephony libraries
// "/system/lib/libtav_TEL.so" (phone 0) and "/system/lib/libtav_TEL1.so" (phone 1).
//
// The daemon loads a library with dlopen and looks each entry up by name (TEL_SYM_*); the
// entries are not declared here so that the daemon may name its own proxies the same.
// Records are native structs in the field order of the contract; every request starts with
// the phone id (u32) and the operation id (u16, at offset 4), which the caller fills.
//
// Results of the entries: 0 (success) or a negative TEL_ERR_* code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TEL_LIB_PATH_PHONE0 "/system/lib/libtav_TEL.so"
#define TEL_LIB_PATH_PHONE1 "/system/lib/libtav_TEL1.so"
#define TEL_PHONE_MAX 2

// Entry names.
#define TEL_SYM_INIT "tel_init"
#define TEL_SYM_RELEASE "tel_release"
#define TEL_SYM_STATE_QUERY "tel_state_query"
#define TEL_SYM_ATI_CHL_OPEN "tel_ati_chl_open"
#define TEL_SYM_ATI_CHL_CLOSE "tel_ati_chl_close"
#define TEL_SYM_ATI_CB_REG "tel_ati_cb_reg"
#define TEL_SYM_ATI_SYNC_CMD_SEND "tel_ati_sync_cmd_send"
#define TEL_SYM_ATI_SYNC_CMD_SEND_ON_SPEC_CHANNEL "tel_ati_sync_cmd_send_on_spec_channel"
#define TEL_SYM_ATI_DATA_SEND "tel_ati_data_send"

// Library results.
#define TEL_ERR_FAIL (-1)         // generic failure
#define TEL_ERR_PARAM (-2)        // missing record, field or wrong phone id
#define TEL_ERR_NOT_INIT (-3)     // tel_init has not succeeded (or tel_release ran)
#define TEL_ERR_TIMEOUT (-4)      // the modem did not answer within the time-out
#define TEL_ERR_LINK (-5)         // the modem connection is down or was hung up
#define TEL_ERR_REFUSED (-6)      // the modem refused the request (start-up fault)

// Time-out value meaning "no limit".
#define TEL_TIMEOUT_FOREVER 0xFFFFFFFFu

// Telephony states (tel_state_query, message 0x2AC8).
#define TEL_STATE_DOWN 0
#define TEL_STATE_UP 2

// Messages the library posts through the message-post entry of its init record.
#define TEL_MSG_TELEPHONY_STATE_IND 0x2AC8  // tel_msg_state_ind_st (posted by the daemon)
#define TEL_MSG_URC_IND 0x2AC9              // tel_msg_urc_ind_st + text
#define TEL_MSG_CEER_INFO_IND 0x2ACA        // tel_msg_ceer_ind_st

// Line-state flags passed to the response callback with no text (text NULL, length 0).
#define TEL_LINE_FLAG_COMMAND 1
#define TEL_LINE_FLAG_SUSPEND 2
#define TEL_LINE_FLAG_DATA 3

#ifdef __cplusplus
extern "C" {
#endif

// Access list node, built by the caller for tel_init and freed after the call.
typedef struct tel_access_node_st {
  uint32_t value;
  struct tel_access_node_st* next;
} tel_access_node_st;

// Message-post entry: (message id, data, length) -> 0 on success. data is copied before the
// call returns; the first u32 of data is the phone id.
typedef int32_t (*tel_msg_post_fn)(uint32_t msg_id, void* data, uint32_t length);

// Response callback: (channel id, text, length, flag). text is a malloc'd buffer of length
// bytes (a zero byte follows them) whose ownership passes to the callee, who frees it with
// free() or tp_os_mem_free(); for a line-state event text is NULL, length 0 and flag the
// non-zero TEL_LINE_FLAG_* value. Called from the library's own thread, in arrival order;
// one answer may come in several calls.
typedef int32_t (*tel_ati_rsp_cb_fn)(uint32_t channel_id, uint8_t* text, uint32_t length,
                                     uint8_t flag);

// Common head of every request.
typedef struct tel_req_head_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
} tel_req_head_st;

typedef struct tel_init_req_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
  tel_access_node_st* access_list;  // first node, may be NULL
  uint32_t pri_flag;
  tel_msg_post_fn msg_post;         // where the library posts its messages (may be NULL)
} tel_init_req_st;

typedef struct tel_release_req_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
} tel_release_req_st;

typedef struct tel_state_query_req_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
} tel_state_query_req_st;

typedef struct tel_state_query_rsp_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
  uint32_t state;  // TEL_STATE_*
} tel_state_query_rsp_st;

// tel_ati_chl_open and tel_ati_chl_close.
typedef struct tel_ati_chl_req_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
  uint8_t channel_id;  // 1..80 (0 is the library's own command channel)
} tel_ati_chl_req_st;

typedef struct tel_ati_cb_reg_req_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
  tel_ati_rsp_cb_fn callback;  // NULL unregisters
} tel_ati_cb_reg_req_st;

typedef struct tel_ati_sync_cmd_req_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
  const char* command;  // not necessarily zero-terminated
  uint32_t length;
  uint32_t timeout_ms;  // TEL_TIMEOUT_FOREVER = no limit
} tel_ati_sync_cmd_req_st;

typedef struct tel_ati_sync_chl_cmd_req_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
  uint32_t channel_id;
  const char* command;
  uint32_t length;
  uint32_t timeout_ms;  // TEL_TIMEOUT_FOREVER = no limit
} tel_ati_sync_chl_cmd_req_st;

// Response of both synchronous sends: the whole answer, cut to size - 1 bytes and always
// zero-terminated (an empty text on failure).
typedef struct tel_ati_sync_rsp_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
  char* buffer;
  uint32_t size;
} tel_ati_sync_rsp_st;

typedef struct tel_ati_data_req_st {
  uint32_t phone_id;
  uint16_t oper_id;
  uint16_t reserved;
  uint8_t channel_id;
  const uint8_t* data;
  uint16_t length;
  uint8_t flag;  // always 0
} tel_ati_data_req_st;

// Entry types.
typedef int32_t (*tel_init_fn)(tel_init_req_st* req);
typedef int32_t (*tel_release_fn)(tel_release_req_st* req);
typedef int32_t (*tel_state_query_fn)(tel_state_query_req_st* req, tel_state_query_rsp_st* rsp);
typedef int32_t (*tel_ati_chl_open_fn)(tel_ati_chl_req_st* req);
typedef int32_t (*tel_ati_chl_close_fn)(tel_ati_chl_req_st* req);
typedef int32_t (*tel_ati_cb_reg_fn)(tel_ati_cb_reg_req_st* req);
// Blocks until the whole answer came (the modem's final chunk) or the time-out passed.
typedef int32_t (*tel_ati_sync_cmd_send_fn)(tel_ati_sync_cmd_req_st* req,
                                            tel_ati_sync_rsp_st* rsp);
typedef int32_t (*tel_ati_sync_cmd_send_on_spec_channel_fn)(tel_ati_sync_chl_cmd_req_st* req,
                                                            tel_ati_sync_rsp_st* rsp);
// Queues the bytes for the modem on the channel and returns; the answer comes through the
// response callback.
typedef int32_t (*tel_ati_data_send_fn)(tel_ati_data_req_st* req);

// ---- Posted message records (bytes cross the post entry; exact layouts) -------------------
typedef struct tel_msg_state_ind_st {  // 0x2AC8
  uint32_t phone_id;
  uint32_t reserved;
  uint32_t state;
} tel_msg_state_ind_st;

typedef struct tel_msg_urc_ind_st {  // 0x2AC9: followed by the zero-terminated URC text
  uint32_t phone_id;
  uint32_t reserved;
  char text[];
} tel_msg_urc_ind_st;

#define TEL_CEER_TEXT_MAX 129
typedef struct tel_msg_ceer_ind_st {  // 0x2ACA
  uint32_t phone_id;
  uint32_t reserved;  // 0
  uint8_t channel_id;
  char text[TEL_CEER_TEXT_MAX];  // not necessarily zero-terminated
  uint16_t text_length;          // at byte 138
} tel_msg_ceer_ind_st;

#ifdef __cplusplus
static_assert(sizeof(tel_msg_state_ind_st) == 12, "state message layout");
static_assert(sizeof(tel_msg_urc_ind_st) == 8, "URC message head layout");
static_assert(offsetof(tel_msg_ceer_ind_st, text_length) == 138, "CEER message layout");
static_assert(sizeof(tel_msg_ceer_ind_st) == 140, "CEER message layout");
static_assert(offsetof(tel_req_head_st, oper_id) == 4, "operation id at offset 4");
static_assert(offsetof(tel_init_req_st, oper_id) == 4, "operation id at offset 4");
static_assert(offsetof(tel_ati_data_req_st, oper_id) == 4, "operation id at offset 4");
}
#endif
