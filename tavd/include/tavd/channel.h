// AT channels and response queues of the AT channel daemon, the ATIEXT initialisation, the
// ATIEXT message thread and the PUB_ITC message handler.
//
// 80 channels (ids 1..80, g_atiext_channel[id - 1]); each belongs to one phone (0 or 1) and,
// once bound, to one COM (owner index) and multiplexer sub-channel (link id). Each channel
// holds three queues of text nodes, selected by bit mask.
#pragma once

#include <stdint.h>

#include <atomic>

#define ATIEXT_CHANNEL_MAX 80
#define ATIEXT_CHANNEL_OWNER_NONE 0xFF

// Queue bits.
#define ATIEXT_CHANNEL_UPLINK_QUEUE 1           // received lines (data distribution)
#define ATIEXT_CHANNEL_AT_RESPONSE_QUEUE 2      // modem responses, URCs, bare "AT" answer
#define ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE 4   // responses made by tavd itself
#define ATIEXT_CHANNEL_ALL_QUEUES 7

// The modem response queue of a bound channel holds at most this many nodes.
#define ATIEXT_AT_RESPONSE_QUEUE_MAX 320

// Node kinds.
#define ATIEXT_NODE_KIND_MODEM_DATA 1  // raw modem text, still to pass modem-data handling
#define ATIEXT_NODE_KIND_TEXT 2        // text ready to be written

// channel_stat values.
#define ATIEXT_CHANNEL_CMD_STATE 0
#define ATIEXT_CHANNEL_DATA_STATE 1
#define ATIEXT_CHANNEL_DATA_SUSPEND 2

// Messages of the ATIEXT queue (atiext_msg_st.msg_id).
#define MSG_ATIEXT_SEND_URC 1
#define MSG_ATIEXT_AMUX_BAUD 2
#define MSG_ATIEXT_BACKUP_PLUS_DISTRIBUTE 3
#define MSG_ATIEXT_CHANNEL_FEATURE 4
#define ATIEXT_MSG_QUEUE_ENTRIES 50

// PUB_ITC messages.
#define TPM_TPH_TELEPHONY_STATE_IND 0x2AC8
#define TPM_TPH_URC_IND 0x2AC9
#define TPM_TEL_COMMN_CEER_INFO_IND 0x2ACA

#ifdef __cplusplus
extern "C" {
#endif

// ---- Nodes and queues ------------------------------------------------------------------------
typedef struct atiext_buffer_node_t {
  uint8_t* data;       // heap, owned by the node
  uint32_t offset;     // where the text starts inside data
  uint32_t length;
  uint8_t flag;        // non-zero: line-state event of the telephony library (no text)
  uint8_t kind;        // ATIEXT_NODE_KIND_*
  struct atiext_buffer_node_t* next;
  struct atiext_buffer_node_t* prev;
} atiext_buffer_node_t;

typedef struct atiext_queue_t {
  uint8_t channel_id;
  uint32_t node_count;  // changed only under the channel's queue lock
  uint32_t byte_count;
  atiext_buffer_node_t* head;
  atiext_buffer_node_t* tail;
} atiext_queue_t;

typedef struct atiext_channel_t {
  atiext_queue_t uplink_queue;     // bit 1
  atiext_queue_t at_rsp_queue;     // bit 2
  atiext_queue_t local_rsp_queue;  // bit 4
  uint8_t channel_id;              // 1..80, fixed
  std::atomic<uint8_t> channel_stat;
  std::atomic<uint8_t> link_id;
  std::atomic<uint8_t> owner;      // COM index, ATIEXT_CHANNEL_OWNER_NONE = free
  int32_t queue_sema;              // queue lock "channel%d", count 1
  std::atomic<uint32_t> urc_switch;
  std::atomic<uint32_t> phone_id;
  char* last_ceer_text;            // last call-end text (heap), under the queue lock
} atiext_channel_t;

extern atiext_channel_t g_atiext_channel[ATIEXT_CHANNEL_MAX];

// Cursor of the cross-node search.
typedef struct atiext_queue_cursor_t {
  atiext_buffer_node_t* node;
  uint32_t index;  // byte index inside node->data, counted from node->offset
} atiext_queue_cursor_t;

// ATIEXT queue message: {u32 not used; u32 message id; pointer to data}; the receiving
// thread frees the data and the message (tp_os_mem_free).
typedef struct atiext_msg_st {
  uint32_t reserved;
  uint32_t msg_id;
  void* data;
} atiext_msg_st;

typedef struct atiext_msg_urc_st {  // MSG_ATIEXT_SEND_URC data
  uint32_t phone_id;
  char* text;  // NUL-terminated, freed by the receiver
} atiext_msg_urc_st;

// ---- Initialisation --------------------------------------------------------------------------
// Once at start-up: channels, "dl_sta_mutex", COM table, multiplexer link flags, ATIEXT queue
// and thread, PUB_ITC channel. -> 0 or -1.
int32_t tp_atiext_init(void);
// 1 once tp_atiext_init succeeded.
int32_t tp_atiext_is_inited(void);
// Default phone: 0 when phone 0's configuration item can be read from NV, else 1 when
// phone 1's can, else 0 (computed by tp_atiext_init).
uint32_t atiext_get_default_phone(void);

extern int32_t g_atiext_msg_queue_id;   // "ATIEXT" queue (entries: atiext_msg_st*), -1 = none
extern int32_t g_atiext_dl_sta_mutex;   // "dl_sta_mutex"
extern int32_t g_atiext_thread_id;      // "ATIEXT" thread, -1 = none

// ---- Channel allocation ------------------------------------------------------------------------
int32_t acm_get_channel_id(uint8_t com_index, uint8_t link_id, uint8_t* channel_id);
void g_sc_atiext_config_urc_state(uint8_t com_index, uint8_t link_id, uint8_t channel_id);
int32_t atiext_close_channel(uint8_t channel_id);
// Ids of the channels owned by the COM, in id order, in a zero-filled 80-byte array.
// -> number of channels.
int32_t atiext_get_com_channels(uint8_t com_index, uint8_t channels[ATIEXT_CHANNEL_MAX]);
// Stores channel_stat (no log: callers log their own text). -> 0 or -1 (bad id or state).
int32_t atiext_set_channel_stat(uint8_t channel_id, uint8_t stat);

// ---- Queues ----------------------------------------------------------------------------------
// Append one node per selected queue. data passes to the queue with the call: on success the
// node owns it (with several bits the further queues get copies), on any failure it is freed
// here (-1). So the caller never frees data it handed over.
int32_t tp_atiext_add_buffer_node_to_at_queue_ex(uint8_t channel_id, uint8_t queue_bits,
                                                 uint8_t flag, uint8_t kind, uint8_t* data,
                                                 uint32_t offset, uint32_t length);
int32_t tp_atiext_add_buffer_node_to_at_queue(uint8_t channel_id, uint8_t queue_bits,
                                              uint8_t* data, uint32_t length);
// Append to one queue (queue_bit is one of the bits); data ownership as above. -> 0 or -1.
int32_t dt_add_buffer_node_to_at_queue_ex(uint8_t channel_id, uint8_t queue_bit, uint8_t flag,
                                          uint8_t kind, uint8_t* data, uint32_t offset,
                                          uint32_t length);
// Takes the first node out of the queue's list under the lock (the byte count drops); the
// node count stays until the caller reports the node handled with dt_release_taken_node.
atiext_buffer_node_t* dt_take_first_node_in_queue(uint8_t channel_id, uint8_t queue_bit);
// Frees a taken node (with its data when free_data) and lowers the node count by one.
void dt_release_taken_node(uint8_t channel_id, uint8_t queue_bit, atiext_buffer_node_t* node,
                           int32_t free_data);
// First / last node of the queue (links read by the receive thread that owns the uplink
// queue); NULL when empty or bad arguments.
atiext_buffer_node_t* dt_get_first_node_in_queue(uint8_t channel_id, uint8_t queue_bit);
atiext_buffer_node_t* dt_get_last_node_in_queue(uint8_t channel_id, uint8_t queue_bit);
// Unlinks and frees one node (with its data). -> 0 or -1.
int32_t dt_del_node_in_queue(uint8_t channel_id, uint8_t queue_bit, atiext_buffer_node_t* node);
int32_t dt_del_last_node_in_queue(uint8_t channel_id, uint8_t queue_bit);
void dt_free_buffer_node(atiext_buffer_node_t* node);  // node and its data
int32_t tp_atiext_free_all_node_in_queue(uint8_t channel_id, uint8_t queue_bits);
// 1 empty, 0 not empty, -1 no queue.
int32_t dt_queue_is_empty(uint8_t channel_id, uint8_t queue_bit);
// Substring search over the node chain from cursor (text NUL-terminated). -> 0 and *found at
// the match's first byte, or -1.
int32_t dt_search_str_in_queue(const atiext_queue_cursor_t* cursor, const char* text,
                               atiext_queue_cursor_t* found);

// ---- URCs, phones, current channel -------------------------------------------------------
int32_t tp_atiext_send_urc(const char* text, uint32_t phone_id);
int32_t tp_atiext_get_current_phone_id(uint8_t channel_id, uint32_t* phone_id);
int32_t dt_amux_set_current_channel_id(uint8_t channel_id);
int32_t dt_amux_get_current_channel_id(uint8_t* channel_id);

// ---- Threads and messages --------------------------------------------------------------------
void sc_atiext_msg_recv_thread(void* arg);
// PUB_ITC handler (0x2AC8, 0x2AC9, 0x2A66, 0x2ACA); always 0.
int32_t atiext_pub_itc_msg_handler(uint32_t msg_id, void* data, uint32_t length);

#ifdef __cplusplus
}
#endif
