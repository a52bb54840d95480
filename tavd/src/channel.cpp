// AT channels, their response queues, URC delivery, the ATIEXT initialisation, the ATIEXT
// message thread and the PUB_ITC message handler.
#include "tavd/channel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nv_access.h"
#include "tavd/distribution.h"
#include "tavd/mux.h"
#include "tavd/plugin.h"
#include "tavd/socket.h"
#include "tav/tav.h"
#include "tavd/com.h"
#include "tavd/response.h"
#include "tavd/tel_proxy.h"
#include "sema_lock.h"
#include "tavd_log.h"

using tavd::SemaLock;

// Keeps a fixed table of AT channels and passes data buffers through three linked queues per
// channel. A com port and link pair is first bound to a channel id; producers then append nodes
// under that channel's queue_sema and wake the owning port, while consumers take and release
// nodes, or peek, search and delete. URC text comes in through the PUB_ITC handler or the ATIEXT
// message thread and is copied to the channels whose phone, state, owner and URC switch allow it.
// tp_atiext_init has to succeed first, since allocating a channel and the checked add calls refuse
// work until it has set g_inited.
atiext_channel_t g_atiext_channel[ATIEXT_CHANNEL_MAX];
// Stays negative until the queue is created; the message thread tests this value before each
// receive and ends when it is negative.
int32_t g_atiext_msg_queue_id = -1;
int32_t g_atiext_dl_sta_mutex = -1;
int32_t g_atiext_thread_id = -1;

namespace {

// Set as the last step of tp_atiext_init, so a caller that sees 1 finds the channel table and
// semaphores already built.
std::atomic<int32_t> g_inited{0};
// Guards the binding of a channel, its owner and link_id, while acm_get_channel_id claims an entry
// and atiext_close_channel gives it back. It is separate from the per-channel queue_sema, which
// guards the queues and last_ceer_text.
int32_t g_getchnid_sema = -1;
int32_t g_pub_itc_channel = -1;
std::atomic<uint32_t> g_default_phone{0};

// Channel ids count from 1, so 0 is free to mean "no channel" in results and in zero-filled id
// arrays.
bool valid_channel(uint32_t id) { return id >= 1 && id <= ATIEXT_CHANNEL_MAX; }

// Id n lives at index n - 1: id 1 gives g_atiext_channel[0], while id 0 gives NULL rather than
// index -1.
atiext_channel_t* channel(uint32_t id) {
  return valid_channel(id) ? &g_atiext_channel[id - 1] : nullptr;
}

// Accepts exactly one queue bit. A mask with two bits set matches no case and gives NULL, so
// callers holding a mask must split it first.
atiext_queue_t* queue_of(atiext_channel_t* ch, uint8_t bit) {
  switch (bit) {
    case ATIEXT_CHANNEL_UPLINK_QUEUE:
      return &ch->uplink_queue;
    case ATIEXT_CHANNEL_AT_RESPONSE_QUEUE:
      return &ch->at_rsp_queue;
    case ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE:
      return &ch->local_rsp_queue;
    default:
      return nullptr;
  }
}

// Channel and queue of (channel id, queue bit); NULL for an invalid pair.
atiext_queue_t* lookup(uint8_t channel_id, uint8_t queue_bit, atiext_channel_t** ch_out) {
  atiext_channel_t* ch = channel(channel_id);
  *ch_out = ch;
  return ch != nullptr ? queue_of(ch, queue_bit) : nullptr;
}

// Requires the channel's queue_sema to be held and node to be a member of q. node_count is left
// alone on purpose: a taken node keeps counting until dt_release_taken_node, while remove_node
// lowers the count itself.
void unlink_node(atiext_queue_t* q, atiext_buffer_node_t* node) {
  if (node->prev != nullptr) node->prev->next = node->next;
  else q->head = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  else q->tail = node->prev;
  node->next = node->prev = nullptr;
  // Clamped so the unsigned counter stops at 0 instead of wrapping round to a huge value.
  q->byte_count -= (node->length <= q->byte_count) ? node->length : q->byte_count;
}

// Detaches the whole list of a queue; the caller frees it after the lock is released.
atiext_buffer_node_t* detach_all(atiext_queue_t* q) {
  atiext_buffer_node_t* list = q->head;
  // Counts the nodes really on the list instead of zeroing node_count. With node_count 5 and 3
  // nodes linked, 2 are out with a consumer, and the count drops to 2 until those are released.
  uint32_t n = 0;
  for (atiext_buffer_node_t* p = list; p != nullptr; p = p->next) ++n;
  q->head = q->tail = nullptr;
  q->byte_count = 0;
  // Nodes taken out but not yet released still count until their release.
  q->node_count -= (n <= q->node_count) ? n : q->node_count;
  return list;
}

void free_list(atiext_buffer_node_t* list) {
  while (list != nullptr) {
    // The successor has to be read before the node is freed, because the link is stored in the
    // node itself.
    atiext_buffer_node_t* next = list->next;
    dt_free_buffer_node(list);
    list = next;
  }
}

// Only the success of the read matters; the record's bytes are discarded. tp_atiext_init uses this
// to find out which phone has a readable configuration.
bool read_phone_cfg(uint32_t phone) {
  uint8_t rec[12];
  return tp_nvram_read_data(rec, sizeof(rec), NVRAM_ADDR_PHONE_CFG(phone), 0) == 0;
}

// Shared front end of the two public add calls. It owns data from the moment it is called: every
// path either frees the buffer or hands it to dt_add_buffer_node_to_at_queue_ex, so the caller
// must not touch it afterwards, even when the result is -1.
int32_t add_checked(const char* name, uint8_t channel_id, uint8_t bits, uint8_t flag,
                    uint8_t kind, uint8_t* data, uint32_t offset, uint32_t length) {
  if (!g_inited.load()) {
    TAVD_LOG("[ATIEXT][FLOW]: atiext not inited\n");
    free(data);
    return -1;
  }
  // A line-state event node carries no text.
  if (!valid_channel(channel_id) || (data == nullptr && flag == 0)) {
    TAVD_LOG("[ATIEXT][FLOW]: %s--parameter error channel_id:0x%x buffer:0x%x!\n", name,
             channel_id, static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
    free(data);
    return -1;
  }
  // Bits outside the three queues are dropped, and a mask with nothing left is refused.
  uint8_t selected = bits & ATIEXT_CHANNEL_ALL_QUEUES;
  if (selected == 0) {
    free(data);
    return -1;
  }
  // One selected queue takes data itself; with several, each gets its own copy.
  if ((selected & (selected - 1)) == 0) {
    // Clearing the lowest set bit leaves 0 only for a single bit: 100 & 011 is 0, but 110 & 101 is
    // 100. In the single case the buffer is queued as it is, so its offset has to travel with it.
    return dt_add_buffer_node_to_at_queue_ex(channel_id, selected, flag, kind, data, offset,
                                             length);
  }
  // One failing queue does not stop the others. The result is -1 if any of them failed, so -1 can
  // still mean that some queues received the data.
  int32_t result = 0;
  for (uint8_t bit : {ATIEXT_CHANNEL_UPLINK_QUEUE, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE,
                      ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE}) {
    if ((selected & bit) == 0) continue;
    uint8_t* copy = nullptr;
    if (data != nullptr) {
      // The copy starts at the payload, which is why it is queued with offset 0. The extra byte
      // holds a terminating zero that length does not count.
      copy = static_cast<uint8_t*>(malloc(length + 1));
      if (copy == nullptr) {
        TAVD_LOG("[ATIEXT][FLOW]: add buffer node to at queue fail. malloc mem fail!\n");
        result = -1;
        continue;
      }
      memcpy(copy, data + offset, length);
      copy[length] = 0;
    }
    if (dt_add_buffer_node_to_at_queue_ex(channel_id, bit, flag, kind, copy, 0, length) != 0) {
      result = -1;
    }
  }
  // Each selected queue has its own copy by now, so the original buffer is no longer referenced.
  free(data);
  return result;
}

}  // namespace

// ---- Initialisation --------------------------------------------------------------------------

extern "C" int32_t tp_atiext_is_inited(void) { return g_inited.load(); }

extern "C" uint32_t atiext_get_default_phone(void) { return g_default_phone.load(); }

extern "C" int32_t tp_atiext_init(void) {
  // A repeated call after success changes nothing, which keeps live queues and bindings from being
  // reset.
  if (g_inited.load()) return 0;
  tp_atiext_aep_tables_clear();

  // Phone 0 wins if its configuration can be read, then phone 1. When neither can be read the
  // default stays 0.
  uint32_t def = 0;
  if (read_phone_cfg(0)) def = 0;
  else if (read_phone_cfg(1)) def = 1;
  g_default_phone = def;

  for (uint32_t i = 0; i < ATIEXT_CHANNEL_MAX; ++i) {
    atiext_channel_t& ch = g_atiext_channel[i];
    uint8_t id = static_cast<uint8_t>(i + 1);
    ch.uplink_queue = atiext_queue_t{id, 0, 0, nullptr, nullptr};
    ch.at_rsp_queue = atiext_queue_t{id, 0, 0, nullptr, nullptr};
    ch.local_rsp_queue = atiext_queue_t{id, 0, 0, nullptr, nullptr};
    ch.channel_id = id;
    ch.channel_stat = ATIEXT_CHANNEL_CMD_STATE;
    ch.link_id = 0;
    ch.owner = ATIEXT_CHANNEL_OWNER_NONE;
    ch.urc_switch = 0;
    ch.phone_id = def;
    ch.last_ceer_text = nullptr;
    // "channel" plus at most three digits of an 8-bit id and the terminator takes 11 bytes, so 16
    // is enough.
    char name[16];
    snprintf(name, sizeof(name), "channel%u", static_cast<unsigned>(id));
    ch.queue_sema = tp_os_sema_create(name, 1);
    if (ch.queue_sema < 0) {
      // Entry i has no semaphore, so only those before it are deleted. Setting them to -1 marks
      // the handles as gone.
      for (uint32_t k = 0; k < i; ++k) {
        tp_os_sema_delete(g_atiext_channel[k].queue_sema);
        g_atiext_channel[k].queue_sema = -1;
      }
      return -1;
    }
  }
  g_atiext_dl_sta_mutex = tp_os_mutex_create("dl_sta_mutex", 1);
  if (g_atiext_dl_sta_mutex < 0) {
    tp_os_str_printf(1, TP_OS_LOG_ERROR, "[PDP][FUNC]: Create mutex fail.\n");
    return -1;
  }
  g_getchnid_sema = tp_os_sema_create("GETCHNID", 1);
  if (g_getchnid_sema < 0) return -1;
  if (atiext_acm_init_com_table() != 0) return -1;
  for (auto& used : acm_amux_link_used) used = 0;

  // The queue carries pointers, not whole messages; the receiving thread frees what they point to.
  g_atiext_msg_queue_id =
      tp_os_queue_create("ATIEXT", sizeof(atiext_msg_st*), ATIEXT_MSG_QUEUE_ENTRIES);
  // The thread is started only with a valid queue, because it would return at once without one.
  // Lacking the queue or the thread does not make initialisation fail.
  if (g_atiext_msg_queue_id >= 0) {
    g_atiext_thread_id =
        tp_os_thread_create("ATIEXT", sc_atiext_msg_recv_thread, 200, 0x1000, nullptr);
  }
  g_pub_itc_channel = tp_comm_channel_create("PUB_ITC", atiext_pub_itc_msg_handler);
  // Message ids are registered only once the channel exists and its handler is attached. As with
  // the queue, a failure here still lets initialisation finish.
  if (g_pub_itc_channel >= 0) {
    tp_comm_channel_reg_msg("PUB_ITC", TPM_TPH_TELEPHONY_STATE_IND);
    tp_comm_channel_reg_msg("PUB_ITC", TPM_TPH_URC_IND);
    tp_comm_channel_reg_msg("PUB_ITC", MSG_ATIEXT_COM_CLOSE_REQ);
    tp_comm_channel_reg_msg("PUB_ITC", TPM_TEL_COMMN_CEER_INFO_IND);
  }
  g_inited = 1;
  return 0;
}

// ---- Channel allocation ----------------------------------------------------------------------

extern "C" int32_t acm_get_channel_id(uint8_t com_index, uint8_t link_id, uint8_t* channel_id) {
  if (!g_inited.load()) {
    TAVD_LOG("[ATIEXT][FLOW]: atiext not inited\n");
    return -1;
  }
  if (channel_id == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: Get channel id failure!-parameter error!\n");
    return -1;
  }
  uint8_t found = 0;
  bool bound_now = false;
  {
    // Search and claim happen under one lock. Otherwise two threads could both see the same idle
    // entry and bind it to different ports.
    SemaLock lock(g_getchnid_sema);
    if (!lock.held()) return -1;
    // An existing binding is looked for first, so asking again for the same com_index and link_id
    // returns the same channel instead of using up a second one.
    for (uint32_t i = 0; i < ATIEXT_CHANNEL_MAX && found == 0; ++i) {
      atiext_channel_t& ch = g_atiext_channel[i];
      if (ch.owner == com_index && ch.link_id == link_id) found = ch.channel_id;
    }
    // Runs only when the first pass left found at 0, and takes the lowest idle entry. The loop
    // condition ends the scan as soon as an id is found.
    for (uint32_t i = 0; i < ATIEXT_CHANNEL_MAX && found == 0; ++i) {
      atiext_channel_t& ch = g_atiext_channel[i];
      if (ch.owner == ATIEXT_CHANNEL_OWNER_NONE && ch.link_id == 0) {
        ch.link_id = link_id;
        ch.owner = com_index;
        found = ch.channel_id;
        bound_now = true;
      }
    }
  }
  if (found == 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Get channel id failure!-not found idle channel!\n");
    return -1;
  }
  // Done after the lock is released, since it reads NVRAM, and only for a new binding, so a
  // repeated lookup leaves the URC switch as it is.
  if (bound_now) g_sc_atiext_config_urc_state(com_index, link_id, found);
  *channel_id = found;
  return 0;
}

// Decides whether a channel receives URCs by comparing its port and link with the two NVRAM
// settings. It relies on owner being set already, so it has to follow the binding in
// acm_get_channel_id.
extern "C" void g_sc_atiext_config_urc_state(uint8_t com_index, uint8_t link_id,
                                             uint8_t channel_id) {
  atiext_channel_t* ch = channel(channel_id);
  if (ch == nullptr) return;
  // An item that cannot be read counts as 0 (URCs on every channel).
  uint32_t urc_com_id = 0;
  uint32_t urc_link_id = 0;
  if (tp_nvram_read(NVRAM_ADDR_URC_COM_ID, &urc_com_id, 0) != 0) urc_com_id = 0;
  if (tp_nvram_read(NVRAM_ADDR_URC_MUX_LINK, &urc_link_id, 0) != 0) urc_link_id = 0;
  if (urc_com_id == 0) {
    if (ch->owner != ATIEXT_CHANNEL_OWNER_NONE) ch->urc_switch = 1;
    return;
  }
  uint8_t urc_index = 0;
  // If the configured com id maps to no index, the switch keeps its previous value.
  if (tp_atiext_get_com_index_by_com_id(urc_com_id, &urc_index) != 0) return;
  // Link 0 qualifies whatever the configured link is. With urc_link_id 2 on the matching port,
  // links 0 and 2 are switched on and link 1 is switched off.
  bool on = com_index == urc_index && ch->owner == com_index &&
            (link_id == 0 || link_id == urc_link_id);
  ch->urc_switch = on ? 1 : 0;
}

extern "C" int32_t atiext_close_channel(uint8_t channel_id) {
  atiext_channel_t* ch = channel(channel_id);
  if (ch == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: Close channel id is invalid! \n");
    return -1;
  }
  // Queued data is dropped and the telephony side told to close while the channel is still bound.
  // The request needs the current phone_id, which the block below resets to the default.
  tp_atiext_free_all_node_in_queue(channel_id, ATIEXT_CHANNEL_ALL_QUEUES);
  tel_ati_chl_req_st req{};
  req.phone_id = ch->phone_id;
  req.channel_id = channel_id;
  tel_ati_chl_close(&req);
  {
    // Takes the same lock as acm_get_channel_id, so an allocating thread cannot see link_id
    // cleared but owner still set, or claim the entry halfway through the reset.
    SemaLock lock(g_getchnid_sema);
    ch->channel_stat = ATIEXT_CHANNEL_CMD_STATE;
    ch->phone_id = g_default_phone.load();
    ch->link_id = 0;
    ch->owner = ATIEXT_CHANNEL_OWNER_NONE;
  }
  TAVD_LOG("[ATIEXT][GVAL]: g_atiext_channel[%d].channel_stat=%d\n", channel_id,
           ch->channel_stat.load());
  return 0;
}

// Packs the ids at the front and leaves the rest 0. If the port owns channels 2 and 5, the array
// starts 2, 5, 0 and the result is 2. The array must have room for ATIEXT_CHANNEL_MAX bytes.
extern "C" int32_t atiext_get_com_channels(uint8_t com_index,
                                           uint8_t channels[ATIEXT_CHANNEL_MAX]) {
  if (channels == nullptr) return 0;
  memset(channels, 0, ATIEXT_CHANNEL_MAX);
  int32_t n = 0;
  for (uint32_t i = 0; i < ATIEXT_CHANNEL_MAX; ++i) {
    if (g_atiext_channel[i].owner == com_index) channels[n++] = g_atiext_channel[i].channel_id;
  }
  return n;
}

// Only the upper bound of stat is checked, so ATIEXT_CHANNEL_DATA_SUSPEND has to remain the
// highest state value.
extern "C" int32_t atiext_set_channel_stat(uint8_t channel_id, uint8_t stat) {
  atiext_channel_t* ch = channel(channel_id);
  if (ch == nullptr || stat > ATIEXT_CHANNEL_DATA_SUSPEND) return -1;
  ch->channel_stat = stat;
  return 0;
}

// ---- Queues ----------------------------------------------------------------------------------

extern "C" int32_t dt_add_buffer_node_to_at_queue_ex(uint8_t channel_id, uint8_t queue_bit,
                                                     uint8_t flag, uint8_t kind, uint8_t* data,
                                                     uint32_t offset, uint32_t length) {
  atiext_channel_t* ch = nullptr;
  atiext_queue_t* q = lookup(channel_id, queue_bit, &ch);
  if (q == nullptr) {
    free(data);
    return -1;
  }
  // Read once, so the queue limit and the wake-up below act on the same owner even if the channel
  // is closed in between.
  uint8_t owner = ch->owner;
  bool wake = false;
  bool added = false;
  {
    SemaLock lock(ch->queue_sema);
    if (!lock.held()) {
      TAVD_LOG("[ATIEXT][FLOW]: add buffer node to at queue fail. get mutex fail!\n");
      free(data);
      return -1;
    }
    // The limit applies only to the AT response queue of an owned channel. Nodes taken but not yet
    // released are included in node_count, so a consumer still writing them out holds producers
    // back. When full, the new buffer is dropped and the queued ones stay.
    if (queue_bit == ATIEXT_CHANNEL_AT_RESPONSE_QUEUE && owner != ATIEXT_CHANNEL_OWNER_NONE &&
        q->node_count >= ATIEXT_AT_RESPONSE_QUEUE_MAX) {
      TAVD_LOG("[ATIEXT][FLOW]: dt_add_buffer_node_to_at_queue_ex add buffer node to at queue "
               "fail. ATIEXT_CHANNEL_AT_RESPONSE_QUEUE is full!\n");
      free(data);
    } else {
      auto* node = static_cast<atiext_buffer_node_t*>(calloc(1, sizeof(atiext_buffer_node_t)));
      if (node == nullptr) {
        TAVD_LOG("[ATIEXT][FLOW]: add buffer node to at queue fail. malloc mem fail!\n");
        free(data);
        return -1;
      }
      node->data = data;
      node->offset = offset;
      node->length = length;
      node->flag = flag;
      node->kind = kind;
      node->prev = q->tail;
      if (q->tail != nullptr) q->tail->next = node;
      else q->head = node;
      q->tail = node;
      q->byte_count += length;
      q->node_count += 1;
      added = true;
    }
    // Also set when the buffer was refused because the queue was full, so the port is prompted to
    // drain it. Uplink data does not wake the port.
    wake = queue_bit != ATIEXT_CHANNEL_UPLINK_QUEUE && owner != ATIEXT_CHANNEL_OWNER_NONE;
  }
  // Called after the queue lock has been released, so the woken side can take queue_sema without
  // waiting for this thread.
  if (wake) acm_com_wake_flush(owner);
  return added ? 0 : -1;
}

extern "C" int32_t tp_atiext_add_buffer_node_to_at_queue_ex(uint8_t channel_id,
                                                            uint8_t queue_bits, uint8_t flag,
                                                            uint8_t kind, uint8_t* data,
                                                            uint32_t offset, uint32_t length) {
  return add_checked("tp_atiext_add_buffer_node_to_at_queue_ex", channel_id, queue_bits, flag,
                     kind, data, offset, length);
}

extern "C" int32_t tp_atiext_add_buffer_node_to_at_queue(uint8_t channel_id, uint8_t queue_bits,
                                                         uint8_t* data, uint32_t length) {
  return add_checked("tp_atiext_add_buffer_node_to_at_queue", channel_id, queue_bits, 0,
                     ATIEXT_NODE_KIND_TEXT, data, 0, length);
}

// Hands the oldest node to the caller, who must pass it to dt_release_taken_node with the same
// channel and queue. Until then it still occupies a place in node_count, though its bytes have
// left byte_count. NULL means an empty queue, an invalid pair or a failed lock.
extern "C" atiext_buffer_node_t* dt_take_first_node_in_queue(uint8_t channel_id,
                                                             uint8_t queue_bit) {
  atiext_channel_t* ch = nullptr;
  atiext_queue_t* q = lookup(channel_id, queue_bit, &ch);
  if (q == nullptr) return nullptr;
  SemaLock lock(ch->queue_sema);
  if (!lock.held() || q->head == nullptr) return nullptr;
  atiext_buffer_node_t* node = q->head;
  unlink_node(q, node);
  return node;
}

// Second half of dt_take_first_node_in_queue: gives back the place in node_count and frees the
// node. Pass free_data as 0 when the buffer itself is to be kept; the caller then has to free it.
extern "C" void dt_release_taken_node(uint8_t channel_id, uint8_t queue_bit,
                                      atiext_buffer_node_t* node, int32_t free_data) {
  atiext_channel_t* ch = nullptr;
  atiext_queue_t* q = lookup(channel_id, queue_bit, &ch);
  if (q != nullptr) {
    SemaLock lock(ch->queue_sema);
    if (lock.held() && q->node_count > 0) q->node_count -= 1;
  }
  if (node == nullptr) return;
  if (free_data) free(node->data);
  free(node);
}

// Peeks without unlinking, so the queue still owns the node. The lock is dropped on return, and
// the pointer is valid only as long as nobody else deletes or takes that node.
extern "C" atiext_buffer_node_t* dt_get_first_node_in_queue(uint8_t channel_id,
                                                            uint8_t queue_bit) {
  atiext_channel_t* ch = nullptr;
  atiext_queue_t* q = lookup(channel_id, queue_bit, &ch);
  if (q == nullptr) return nullptr;
  SemaLock lock(ch->queue_sema);
  return lock.held() ? q->head : nullptr;
}

extern "C" atiext_buffer_node_t* dt_get_last_node_in_queue(uint8_t channel_id,
                                                           uint8_t queue_bit) {
  atiext_channel_t* ch = nullptr;
  atiext_queue_t* q = lookup(channel_id, queue_bit, &ch);
  if (q == nullptr) return nullptr;
  SemaLock lock(ch->queue_sema);
  return lock.held() ? q->tail : nullptr;
}

namespace {

// Unlinks node (the tail when node is NULL) under the queue lock, then frees it.
int32_t remove_node(uint8_t channel_id, uint8_t queue_bit, atiext_buffer_node_t* node) {
  atiext_channel_t* ch = nullptr;
  atiext_queue_t* q = lookup(channel_id, queue_bit, &ch);
  if (q == nullptr) return -1;
  {
    SemaLock lock(ch->queue_sema);
    if (!lock.held()) return -1;
    // The tail is picked inside the lock, so it cannot change between choosing and unlinking. In
    // an empty queue it is NULL, the membership test fails and the result is -1.
    if (node == nullptr) node = q->tail;
    bool member = false;
    // Walks the queue comparing addresses only, without reading through node. A node that was
    // already taken or belongs to another queue is refused before unlink_node could damage the
    // links.
    for (atiext_buffer_node_t* p = q->head; p != nullptr && !member; p = p->next) member = p == node;
    if (!member) return -1;
    unlink_node(q, node);
    // Lowered at once, unlike in dt_take_first_node_in_queue, because no later release follows.
    if (q->node_count > 0) q->node_count -= 1;
  }
  dt_free_buffer_node(node);
  return 0;
}

}  // namespace

// NULL is refused here because remove_node reads it as "the last node".
extern "C" int32_t dt_del_node_in_queue(uint8_t channel_id, uint8_t queue_bit,
                                        atiext_buffer_node_t* node) {
  return node != nullptr ? remove_node(channel_id, queue_bit, node) : -1;
}

extern "C" int32_t dt_del_last_node_in_queue(uint8_t channel_id, uint8_t queue_bit) {
  return remove_node(channel_id, queue_bit, nullptr);
}

extern "C" void dt_free_buffer_node(atiext_buffer_node_t* node) {
  if (node == nullptr) return;
  free(node->data);
  free(node);
}

// Empties each selected queue under its own short lock and frees the nodes outside it. If a lock
// fails, the queues handled before stay emptied and the remaining ones are left untouched.
extern "C" int32_t tp_atiext_free_all_node_in_queue(uint8_t channel_id, uint8_t queue_bits) {
  atiext_channel_t* ch = channel(channel_id);
  if (ch == nullptr) return -1;
  for (uint8_t bit : {ATIEXT_CHANNEL_UPLINK_QUEUE, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE,
                      ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE}) {
    if ((queue_bits & bit) == 0) continue;
    atiext_buffer_node_t* list = nullptr;
    {
      SemaLock lock(ch->queue_sema);
      if (!lock.held()) return -1;
      list = detach_all(queue_of(ch, bit));
    }
    free_list(list);
  }
  return 0;
}

// Has three results: 1 for empty, 0 for not empty, -1 for an invalid pair or a failed lock.
// Testing it as a plain boolean would count an error as empty.
extern "C" int32_t dt_queue_is_empty(uint8_t channel_id, uint8_t queue_bit) {
  atiext_channel_t* ch = nullptr;
  atiext_queue_t* q = lookup(channel_id, queue_bit, &ch);
  if (q == nullptr) return -1;
  SemaLock lock(ch->queue_sema);
  if (!lock.held()) return -1;
  return q->head == nullptr ? 1 : 0;
}

namespace {

// A byte position inside a node chain (index counted from the node's offset).
struct Pos {
  const atiext_buffer_node_t* node;
  uint32_t index;
};

// Moves p to the next node while it is past the end of its node. false at the chain's end.
bool normalise(Pos* p) {
  // A loop rather than a single step, so nodes of length 0 are skipped as well. Index 3 in a node
  // of length 3 becomes index 0 of the next node that has data.
  while (p->node != nullptr && p->index >= p->node->length) {
    p->node = p->node->next;
    p->index = 0;
  }
  return p->node != nullptr;
}

uint8_t byte_at(const Pos& p) { return p.node->data[p.node->offset + p.index]; }

}  // namespace

// Searches forward from the cursor across node borders. With nodes "ab" and "cd", text "bc" is
// found at the first node, index 1. No lock is taken, so the caller must make sure the chain does
// not change meanwhile. On failure found is left unwritten.
extern "C" int32_t dt_search_str_in_queue(const atiext_queue_cursor_t* cursor, const char* text,
                                          atiext_queue_cursor_t* found) {
  if (cursor == nullptr || cursor->node == nullptr || text == nullptr || found == nullptr ||
      text[0] == 0) {
    return -1;
  }
  size_t text_len = strlen(text);
  Pos start{cursor->node, cursor->index};
  // Every start position is tried, so overlapping matches ("aab" in "aaab") are found too.
  for (; normalise(&start); ++start.index) {
    // The comparison moves its own copy, so a mismatch falls back to the start position and
    // continues one byte further.
    Pos p = start;
    size_t k = 0;
    for (; k < text_len; ++k, ++p.index) {
      // Giving up at once is correct: if the bytes from this start are too few for the text, any
      // later start has fewer still.
      if (!normalise(&p)) return -1;  // the chain ends inside a possible match
      if (byte_at(p) != static_cast<uint8_t>(text[k])) break;
    }
    if (k == text_len) {
      found->node = const_cast<atiext_buffer_node_t*>(start.node);
      found->index = start.index;
      return 0;
    }
  }
  return -1;
}

// ---- URCs, phones, current channel -----------------------------------------------------------

extern "C" int32_t tp_atiext_send_urc(const char* text, uint32_t phone_id) {
  if (text == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: tp_atiext_send_urc() input parameter error!\n");
    return -1;
  }
  size_t len = strlen(text);
  int32_t result = -1;
  for (uint32_t i = 0; i < ATIEXT_CHANNEL_MAX; ++i) {
    atiext_channel_t& ch = g_atiext_channel[i];
    if (ch.phone_id != phone_id || ch.channel_stat != ATIEXT_CHANNEL_CMD_STATE ||
        ch.owner == ATIEXT_CHANNEL_OWNER_NONE || ch.urc_switch != 1) {
      continue;
    }
    // One copy per channel, terminator included, because it is handed to
    // atiext_acm_modem_response_cb and not freed here. If memory runs out, channels later in the
    // table are skipped.
    auto* copy = static_cast<uint8_t*>(malloc(len + 1));
    if (copy == nullptr) {
      TAVD_LOG("[ATIEXT][FLOW]: tp_atiext_send_urc() Malloc error!\n");
      return -1;
    }
    memcpy(copy, text, len + 1);
    result = atiext_acm_modem_response_cb(ch.channel_id, copy, static_cast<uint32_t>(len), 0);
  }
  return result;
}

extern "C" int32_t tp_atiext_get_current_phone_id(uint8_t channel_id, uint32_t* phone_id) {
  atiext_channel_t* ch = channel(channel_id);
  if (ch == nullptr || phone_id == nullptr) return -1;
  *phone_id = ch->phone_id;
  return 0;
}

extern "C" int32_t dt_amux_set_current_channel_id(uint8_t channel_id) {
  atiext_channel_t* ch = channel(channel_id);
  if (ch == nullptr) return -1;
  uint8_t owner = ch->owner;
  // Keeps owner within acm_com_info_st; a value at or above ACM_COM_MAX would index past the
  // array.
  if (owner >= ACM_COM_MAX) return -1;
  acm_com_info_st[owner].current_channel = channel_id;
  return 0;
}

// Takes no port argument: the port is derived from the calling thread, so the call only works from
// a thread that maps to a com index.
extern "C" int32_t dt_amux_get_current_channel_id(uint8_t* channel_id) {
  uint8_t index = acm_get_com_index_by_recv_thread();
  if (channel_id == nullptr || index == ACM_COM_INDEX_NONE) {
    TAVD_LOG("[ATIEXT][FLOW]: Find com index by corresponding thread id unsuccessfully!"
             "--Parameter is invalid!\n");
    return -1;
  }
  *channel_id = acm_com_info_st[index].current_channel;
  return 0;
}

// ---- ATIEXT message thread -------------------------------------------------------------------

extern "C" void sc_atiext_msg_recv_thread(void*) {
  tp_os_thread_signal_register();
  for (;;) {
    atiext_msg_st* msg = nullptr;
    // A failed receive ends the thread for good rather than looping on a broken queue.
    if (g_atiext_msg_queue_id < 0 ||
        tp_os_queue_receive(g_atiext_msg_queue_id, &msg, TP_OS_WAIT_FOREVER) != 0) {
      TAVD_LOG("[ATIEXT][FLOW]:sc_atiext_msg_recv_thread: msg_queue_id invalid\n");
      return;
    }
    if (msg == nullptr) continue;
    switch (msg->msg_id) {
      case MSG_ATIEXT_SEND_URC: {
        auto* urc = static_cast<atiext_msg_urc_st*>(msg->data);
        if (urc != nullptr) {
          tp_atiext_send_urc(urc->text, urc->phone_id);
          // The text is a separate allocation inside the payload, so it must be freed before
          // msg->data, which holds the pointer to it. tp_atiext_send_urc has made its own copies
          // by then.
          tp_os_mem_free(urc->text);
        }
        break;
      }
      case MSG_ATIEXT_AMUX_BAUD:
        if (msg->data != nullptr) {
          // Messages are handled one at a time, so those queued behind this one wait until the
          // sleep is over.
          tp_os_thread_sleep(1000);
          atiext_amux_comm_config(1, *static_cast<uint32_t*>(msg->data), 8, 0, 1);
        }
        break;
      default:  // channel features nothing in this system enables
        break;
    }
    // Whoever posts a message gives up both the message and its payload; they are freed here for
    // unknown ids too.
    tp_os_mem_free(msg->data);
    tp_os_mem_free(msg);
  }
}

// ---- PUB_ITC handler -------------------------------------------------------------------------

namespace {

void handle_state_ind(const uint8_t* data, uint32_t length) {
  if (length < sizeof(tel_msg_state_ind_st)) return;
  tel_msg_state_ind_st rec;
  // Copied into a local record because the byte buffer need not be aligned for the struct.
  memcpy(&rec, data, sizeof(rec));
  if (rec.phone_id >= TEL_PHONE_MAX) return;
  // The modem response callback is registered for a phone when it reports up, before the state is
  // passed on. tp_atiext_config_hls receives every valid state, not only this one.
  if (rec.state == TEL_STATE_UP) {
    tel_ati_cb_reg_req_st req{};
    req.phone_id = rec.phone_id;
    req.callback = atiext_acm_modem_response_cb;
    tel_ati_cb_reg(&req);
  }
  tp_atiext_config_hls(&rec);
}

void handle_urc_ind(const uint8_t* data, uint32_t length) {
  // Equality is refused too: at least one byte must follow the header, if only the terminator of
  // an empty text.
  if (length <= sizeof(tel_msg_urc_ind_st)) return;
  uint32_t phone_id;
  memcpy(&phone_id, data, sizeof(phone_id));
  const uint8_t* text = data + sizeof(tel_msg_urc_ind_st);
  uint32_t room = length - static_cast<uint32_t>(sizeof(tel_msg_urc_ind_st));
  // The search is bounded by the bytes after the header, so strlen-style reading cannot run beyond
  // the message.
  const void* end = memchr(text, 0, room);
  if (end == nullptr) return;  // not zero-terminated within the record
  uint32_t text_len = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - text);
  auto* copy = static_cast<uint8_t*>(malloc(text_len + 1));
  if (copy == nullptr) return;
  memcpy(copy, text, text_len + 1);
  // The length travels in 16 bits, so a longer text is capped: 70000 becomes 65535.
  uint16_t len16 = text_len > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(text_len);
  atiext_handle_aep_unsolited_com(phone_id, copy, &len16, 0);
  // The handler gets the length by pointer and may lower it. If a 20-byte text comes back as 12,
  // the zero at copy[12] makes tp_atiext_send_urc, which uses strlen, send only 12 bytes. A capped
  // text is cut the same way.
  if (len16 < text_len) copy[len16] = 0;
  // A negative result also occurs when no channel currently qualifies for URCs on this phone.
  if (tp_atiext_send_urc(reinterpret_cast<char*>(copy), phone_id) < 0) {
    TAVD_LOG("[ATIEXT][FLOW]: TPM_TPH_TELEPHONY_STATE_IND send urc error\n");
  }
  free(copy);
}

void handle_ceer_ind(const uint8_t* data, uint32_t length) {
  if (length < sizeof(tel_msg_ceer_ind_st)) return;
  tel_msg_ceer_ind_st rec;
  memcpy(&rec, data, sizeof(rec));
  atiext_channel_t* ch = channel(rec.channel_id);
  if (ch == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: TPM_TEL_COMMN_CEER_INFO_IND channel id error!\n");
    return;
  }
  if (rec.text_length == 0 || rec.reserved != 0) return;
  // The copy never reaches past the record's text field.
  uint32_t n = rec.text_length < TEL_CEER_TEXT_MAX ? rec.text_length : TEL_CEER_TEXT_MAX;
  auto* text = static_cast<char*>(malloc(n + 1));
  if (text == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: TPM_TEL_COMMN_CEER_INFO_IND malloc error!\n");
    return;
  }
  memcpy(text, rec.text, n);
  text[n] = 0;
  char* old = nullptr;
  {
    // Pointers are swapped under the channel's lock and the old text is freed after it, so the
    // lock is held only for the exchange. The channel owns the new text from here on.
    SemaLock lock(ch->queue_sema);
    if (!lock.held()) {
      free(text);
      return;
    }
    old = ch->last_ceer_text;
    ch->last_ceer_text = text;
  }
  free(old);
}

}  // namespace

// Checks the length of each record before using it, since the size comes from the sender. The
// result is 0 in every case, including null data and unknown ids, so it tells the caller nothing
// about success.
extern "C" int32_t atiext_pub_itc_msg_handler(uint32_t msg_id, void* data, uint32_t length) {
  if (data == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: TPM_TPH_TELEPHONY_STATE_IND input data_ptr is null\n");
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  switch (msg_id) {
    case TPM_TPH_TELEPHONY_STATE_IND:
      handle_state_ind(bytes, length);
      break;
    case TPM_TPH_URC_IND:
      handle_urc_ind(bytes, length);
      break;
    case MSG_ATIEXT_COM_CLOSE_REQ:
      if (length >= sizeof(acm_com_close_req_st)) {
        acm_com_close_req_st req;
        memcpy(&req, bytes, sizeof(req));
        tp_atiext_close_com(req.com_id);
      }
      break;
    case TPM_TEL_COMMN_CEER_INFO_IND:
      if (length < sizeof(tel_msg_ceer_ind_st)) {
        TAVD_LOG("[ATIEXT][FLOW]: TPM_TEL_COMMN_CEER_INFO_IND input data_ptr is null\n");
        break;
      }
      handle_ceer_ind(bytes, length);
      break;
    default:
      break;
  }
  return 0;
}
