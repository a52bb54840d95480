// 27.010 multiplexer instances: device binding, threads, transmit FIFOs, the receive list,
// and the control channel of multiplexed mode. Two instances: "AMUX_MT" (link 1, log module
// 53) and "AMUX2_MT" (link 2, log module 52).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "mux_instance.h"
#include "tav/tav.h"
#include "tavd/at_log_mask.h"

namespace tavd_mux {

namespace {

constexpr uint8_t kDlcClosed = 1;
constexpr uint8_t kDlcEstablished = 4;
constexpr uint16_t kT1Ms = 300;
constexpr uint32_t kT2Ms = 750;
// Counts repeats after the first transmission: a command is sent at most 5 times, 750 ms apart, so
// it is given up after 3750 ms.
constexpr uint8_t kN2 = 4;
constexpr uint8_t kPnFrameType = 0;  // UIH
constexpr uint32_t kBaud = 115200;
constexpr uint32_t kDevicePieceMax = 3000;
constexpr uint32_t kDevicePieceUsb = 10240;
// Device reads block until bytes come: the read callbacks wait through the OS layer
// (tp_os_thread_poll and the waits of the port services), which a stop request (the thread's
// delete) wakes, so the receive task does not wake at idle.
constexpr int32_t kReadSliceMs = TP_OS_WAIT_FOREVER;
constexpr uint8_t kPendingNone = 0;
constexpr uint8_t kPendingMsc = 0xE3;
constexpr uint8_t kPendingSnc = 0xD3;
// A payload record is framed only when it is sent, according to the mode at that moment. A ready
// record already is a complete frame and is written unchanged, even after the mode has gone back
// to transparent.
constexpr uint8_t kKindPayload = 0;
constexpr uint8_t kKindReady = 1;
constexpr uint8_t kExpiryT2 = 1;

// Groups of eight DLCs share a value: DLC 0 to 7 get 7, DLC 8 to 15 get 15, and DLC 41 gets 40 + 7
// = 47.
uint8_t default_priority(uint8_t dlc) { return static_cast<uint8_t>((dlc & 0xF8) + 7); }

// The header and its octets share one allocation, with data pointing just past the header, so a
// single tp_os_mem_free releases both. The length is kept in 16 bits, which callers must respect.
// With length 0, data may be null.
tx_record_st* record_new(const uint8_t* data, uint32_t length, uint8_t kind, uint8_t cr) {
  auto* r = static_cast<tx_record_st*>(tp_os_mem_malloc(sizeof(tx_record_st) + length));
  tp_os_assert(r != nullptr);
  if (r == nullptr) return nullptr;
  r->length = static_cast<uint16_t>(length);
  r->kind = kind;
  r->cr = cr;
  r->data = reinterpret_cast<uint8_t*>(r + 1);
  if (length != 0) memcpy(r->data, data, length);
  return r;
}

tx_record_st* record_copy(const tx_record_st* r) {
  return r == nullptr ? nullptr : record_new(r->data, r->length, r->kind, r->cr);
}

}  // namespace

// ---- Log ---------------------------------------------------------------------------------

#define MUX_LOG(inst, level, fmt, ...) \
  tp_os_str_printf((inst)->module, (level), fmt, (inst)->name, ##__VA_ARGS__)

// ---- Transmit FIFOs ------------------------------------------------------------------------

static int32_t fifo_put(amux_inst_st* inst, uint8_t dlc, tx_record_st* r, bool overwrite) {
  tx_fifo_st& f = inst->fifo[dlc];
  {
    std::lock_guard<std::mutex> lock(f.lock);
    if (!f.full) {
      f.items[f.write] = r;
      f.write = static_cast<int16_t>((f.write + 1) % AMUX_FIFO_DEPTH);
      ++f.count;
      f.full = f.write == f.read;
      // Posted while the FIFO lock is held, so whoever takes the record out finds its count
      // already there and can collect it without waiting.
      tp_os_sema_put(inst->down_sema);
      return 0;
    }
    if (overwrite) {
      tp_os_mem_free(f.items[f.read]);
      // When the FIFO is full, read and write are the same slot, so storing here and moving both
      // indexes makes r the newest record. The number of records is unchanged, hence no semaphore
      // post.
      f.items[f.read] = r;
      f.write = static_cast<int16_t>((f.write + 1) % AMUX_FIFO_DEPTH);
      f.read = static_cast<int16_t>((f.read + 1) % AMUX_FIFO_DEPTH);
    } else {
      tp_os_mem_free(r);
    }
  }
  tp_os_str_printf(inst->module, TP_OS_LOG_ERROR, "fifo of dlc=%d full", dlc);
  return -1;
}

// Hands the record to the caller, who must free it and also take one count of down_sema, since
// that semaphore counts the queued records of all DLCs together. Returns null when the FIFO is
// empty.
static tx_record_st* fifo_get(amux_inst_st* inst, uint8_t dlc) {
  tx_fifo_st& f = inst->fifo[dlc];
  std::lock_guard<std::mutex> lock(f.lock);
  if (f.count == 0) return nullptr;
  tx_record_st* r = f.items[f.read];
  f.items[f.read] = nullptr;
  f.read = static_cast<int16_t>((f.read + 1) % AMUX_FIFO_DEPTH);
  --f.count;
  f.full = false;
  return r;
}

static int16_t fifo_count(amux_inst_st* inst, uint8_t dlc) {
  tx_fifo_st& f = inst->fifo[dlc];
  std::lock_guard<std::mutex> lock(f.lock);
  return f.count;
}

// Drops every record left in the FIFO, taking one count of the down-message semaphore each.
static void fifo_drain(amux_inst_st* inst, uint8_t dlc, bool take_counts) {
  while (tx_record_st* r = fifo_get(inst, dlc)) {
    tp_os_mem_free(r);
    // Callers that empty the semaphore themselves pass false here; otherwise the counts of the
    // dropped records would wake the send thread for nothing.
    if (take_counts) tp_os_sema_get(inst->down_sema, TP_OS_NO_WAIT);
  }
  tx_fifo_st& f = inst->fifo[dlc];
  std::lock_guard<std::mutex> lock(f.lock);
  f.read = f.write = 0;
  f.count = 0;
  f.full = false;
}

// ---- Device --------------------------------------------------------------------------------

static bool callbacks_registered(const amux_inst_st* inst) {
  return inst->cb_open != nullptr && inst->cb_close != nullptr && inst->cb_write != nullptr &&
         inst->cb_read != nullptr && inst->cb_config != nullptr;
}

// Registered callbacks take precedence over the port services. A negative result makes recv_task
// pause for 20 ms before it tries again.
static int32_t device_read(amux_inst_st* inst, uint8_t* buffer, uint32_t size) {
  const int32_t handle = inst->handle.load();
  if (handle < 0) return -1;
  if (inst->registered) return inst->cb_read(handle, buffer, size, kReadSliceMs);
  if (inst->kind == 1) return -1;  // a "USB" device needs the callbacks
  return tp_man_comm_recv(handle, buffer, size, 1);
}

// Writes a whole block under the write lock, in device-sized pieces. -> 0 or -1.
static int32_t device_write(amux_inst_st* inst, const uint8_t* data, uint32_t length) {
  // Both the send thread and direct writers such as send_now come through here. Holding the lock
  // for the whole block keeps one frame from being cut apart by another.
  std::lock_guard<std::mutex> lock(inst->write_mutex);
  const int32_t handle = inst->handle.load();
  if (handle < 0) return -1;
  // With a piece limit of 3000, a block of 7000 octets goes out as 3000, 3000 and 1000, provided
  // that each write is accepted in full.
  const uint32_t piece_max = inst->kind == 1 ? kDevicePieceUsb : kDevicePieceMax;
  uint32_t done = 0;
  while (done < length) {
    const uint32_t piece = length - done < piece_max ? length - done : piece_max;
    int32_t n;
    if (inst->registered) {
      n = inst->cb_write(handle, data + done, piece, TP_OS_WAIT_FOREVER);
    } else if (inst->kind == 1) {
      n = -1;
    } else {
      n = tp_man_comm_send(handle, data + done, piece, 1);
    }
    // A short write is fine, as the loop goes on from the octets accepted, but zero or an error
    // gives up the block, possibly with part of it already sent.
    if (n < 1) return -1;
    done += static_cast<uint32_t>(n) < piece ? static_cast<uint32_t>(n) : piece;
  }
  return 0;
}

static void device_close(amux_inst_st* inst, int32_t handle) {
  if (inst->registered) {
    inst->cb_close(handle);
  } else {
    tp_man_comm_close(handle);
  }
}

// ---- Receive list --------------------------------------------------------------------------

static void rx_append(amux_inst_st* inst, rx_node_st* node) {
  bool posted = true;
  {
    std::lock_guard<std::mutex> lock(inst->rx_mutex);
    rx_node_st* last = inst->rx_tail;
    if (last != nullptr && node->data != nullptr && last->data != nullptr &&
        last->dlc == node->dlc && last->length + node->length <= AMUX_RX_MERGE_MAX) {
      // Relies on the spare room that rx_node_new leaves behind short data, so AMUX_RX_MERGE_MAX
      // must not exceed that minimum capacity of 128 octets. It also relies on the unread octets
      // starting at last->data, which mux_read keeps true.
      memcpy(last->data + last->length, node->data, node->length);
      last->length = static_cast<uint16_t>(last->length + node->length);
      tp_os_mem_free(node);
      // The merged octets belong to a node that has already been counted, so rx_sema gets no
      // further post.
      posted = false;
    } else {
      node->next = nullptr;
      if (last == nullptr) {
        inst->rx_head = node;
      } else {
        last->next = node;
      }
      inst->rx_tail = node;
      ++inst->rx_count;
      // The limit counts nodes and not octets; past it the oldest node goes, so a reader that has
      // stopped reading loses old input first.
      if (inst->rx_count > AMUX_RX_LIST_MAX) {
        rx_node_st* old = inst->rx_head;
        inst->rx_head = old->next;
        --inst->rx_count;
        tp_os_str_printf(inst->module, TP_OS_LOG_ERROR, "discard data %d from rx list\n",
                         old->length);
        tp_os_mem_free(old);
        // the dropped node's count stays posted; amux_read finds the list short and waits on
        tp_os_sema_get(inst->rx_sema, TP_OS_NO_WAIT);
      }
    }
  }
  if (posted) tp_os_sema_put(inst->rx_sema);
}

// Allocates at least 128 octets for the data, even for a shorter block, so that rx_append can add
// later octets in place. A 10-octet block therefore has room for 118 more. The header and data are
// freed together.
static rx_node_st* rx_node_new(uint8_t link, uint8_t dlc, const uint8_t* data, uint16_t length) {
  const uint32_t capacity = length > 128 ? length : 128;
  auto* node = static_cast<rx_node_st*>(tp_os_mem_malloc(sizeof(rx_node_st) + capacity));
  if (node == nullptr) return nullptr;
  node->link = link;
  node->dlc = dlc;
  node->data = reinterpret_cast<uint8_t*>(node + 1);
  node->length = length;
  node->next = nullptr;
  memcpy(node->data, data, length);
  return node;
}

// Copies the data, so the caller may reuse its buffer at once. The dlc must already be below
// AMUX_DLC_MAX, since it indexes the records unchecked. A link byte of 0xFF refuses the block.
int32_t amux_forward(amux_inst_st* inst, uint8_t dlc, const uint8_t* data, uint16_t length) {
  const uint8_t link = inst->dlc[dlc].link_byte;
  if (link == 0xFF) {
    tp_os_str_printf(inst->module, TP_OS_LOG_ERROR, "forward err dlci=%d\n", dlc);
    return -1;
  }
  rx_node_st* node = rx_node_new(link, dlc, data, length);
  if (node == nullptr) {
    tp_os_str_printf(inst->module, TP_OS_LOG_ERROR, "forward malc err\n");
    return -1;
  }
  rx_append(inst, node);
  return 0;
}

static void rx_clear(amux_inst_st* inst) {
  std::lock_guard<std::mutex> lock(inst->rx_mutex);
  while (rx_node_st* n = inst->rx_head) {
    inst->rx_head = n->next;
    tp_os_mem_free(n);
  }
  inst->rx_tail = nullptr;
  inst->rx_count = 0;
  // The counts go together with the nodes; a count left over would wake a reader to an empty list.
  if (inst->rx_sema >= 0) {
    while (tp_os_sema_get(inst->rx_sema, TP_OS_NO_WAIT) == 0) {
    }
  }
}

// Delivers a state in one of two ways. Releases, establishments and the stop are queued in the
// receive list, so the reader gets them in order with the data; the other states call cb_state at
// once on the calling thread. Call it without dlc_mutex, as the callers here do, because that
// mutex is not recursive and the callback may come back into this instance.
int32_t amux_state_notify(amux_inst_st* inst, uint8_t state, uint8_t dlc) {
  MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][INFO]: amux_state_notify() dlci=%d, state=%d \n", dlc,
          state);
  if (state == AMUX_LINK_DATA || state == AMUX_LINK_COMMAND) {
    if (inst->cb_state != nullptr) inst->cb_state(dlc, state, 0);
    return 0;
  }
  if (state == AMUX_STATE_DLC_RELEASED || state == AMUX_STATE_DLC_ESTABLISHED ||
      state == AMUX_STATE_STOPPED) {
    auto* node = static_cast<rx_node_st*>(tp_os_mem_malloc(sizeof(rx_node_st)));
    if (node == nullptr) {
      tp_os_str_printf(inst->module, TP_OS_LOG_ERROR, "notify malc err1\n");
      return -1;
    }
    node->link = inst->dlc[dlc < AMUX_DLC_MAX ? dlc : 0].link_byte;
    node->dlc = dlc;
    // Null data marks a state node, and length then carries the state code instead of an octet
    // count; mux_read decodes it.
    node->data = nullptr;
    node->length = state;
    node->next = nullptr;
    rx_append(inst, node);
    return 0;
  }
  if (inst->cb_state != nullptr) inst->cb_state(0, state, 0);
  return 0;
}

// ---- DLC records and control frames ------------------------------------------------------

// Resets one DLC record (caller holds dlc_mutex).
void dlc_reset(amux_inst_st* inst, uint8_t dlc) {
  dlc_rec_st& d = inst->dlc[dlc];
  d.in_use = 0;
  d.state = kDlcClosed;
  d.conv_layer = 0;
  d.priority = default_priority(dlc);
  d.n1 = AMUX_N1;
  d.n2 = kN2;
  d.t1 = kT1Ms;
  d.t1_retry = 0;
  d.t2_retry = 0;
  tp_os_mem_free(d.held);
  d.held = nullptr;
  fifo_drain(inst, dlc, true);
}

// Frames a message (address from the DLC and C/R, UIH or another control) as a ready record.
static tx_record_st* frame_record(amux_inst_st* inst, uint8_t dlc, uint8_t cr, uint8_t control,
                                  const uint8_t* info, uint32_t length) {
  uint8_t out[64 + 2 * 16];
  // Control messages here are short; the longest, a PN reply, has 10 octets. The buffer allows two
  // places for each of 16 information octets and 64 more for the rest of the frame.
  if (length > 16) return nullptr;
  // The DLC number sits above the two low bits: DLC 5 gives 5 << 2 = 0x14 before the C/R and EA
  // bits are added.
  const uint8_t address = static_cast<uint8_t>((dlc << 2) | (cr ? AMUX_CR : 0) | AMUX_EA);
  const size_t n = fmux_frame_encode(inst->option, address, control, info, length, out, sizeof(out));
  if (n == 0) return nullptr;
  return record_new(out, static_cast<uint32_t>(n), kKindReady, cr);
}

// Queues a ready frame on the DLC's FIFO, losing the oldest record when it is full.
static int32_t queue_control(amux_inst_st* inst, uint8_t dlc, uint8_t cr, uint8_t control,
                             const uint8_t* info, uint32_t length, tx_record_st** held) {
  tx_record_st* r = frame_record(inst, dlc, cr, control, info, length);
  if (r == nullptr) return -1;
  // The copy is for T2 to repeat and must be made before fifo_put, which takes over the record. A
  // caller that passes held must hold dlc_mutex, because the earlier copy is freed here.
  if (held != nullptr) {
    tp_os_mem_free(*held);
    *held = record_copy(r);
  }
  return fifo_put(inst, dlc, r, true);
}

// Writes a DLC 0 message at once, outside the FIFOs.
static int32_t send_now(amux_inst_st* inst, uint8_t cr, const uint8_t* info, uint32_t length) {
  tx_record_st* r;
  {
    std::lock_guard<std::mutex> lock(inst->uih_assm_mutex);
    r = frame_record(inst, 0, cr, AMUX_CTRL_UIH | AMUX_PF, info, length);
  }
  if (r == nullptr) return -1;
  const int32_t rc = device_write(inst, r->data, r->length);
  tp_os_mem_free(r);
  return rc;
}

// May run on the receive thread in the middle of a decoder feed, so the decoder is not touched
// here; rx_reset asks recv_task to reset it once the feed has returned.
static void back_to_transparent(amux_inst_st* inst) {
  inst->mode = 0;
  inst->rx_reset = true;
}

// Releases every DLC 1 to 41 in use; `notify` sends notification 2 for each. Caller holds
// dlc_mutex; notifications are collected into `released`.
static uint8_t release_all(amux_inst_st* inst, uint8_t released[AMUX_DLC_MAX]) {
  uint8_t n = 0;
  for (uint8_t i = 1; i < AMUX_DLC_MAX; ++i) {
    if (inst->dlc[i].in_use == 0) continue;
    released[n++] = i;
    dlc_reset(inst, i);
  }
  inst->open_count = 0;
  return n;
}

// A closed DLC becomes established and is announced. The closed case leaves the record's
// parameters alone, so values agreed by an earlier PN exchange survive the SABM. A repeated SABM
// also gets UA but no second announcement, and a state outside these cases is refused with DM.
static void handle_sabm(amux_inst_st* inst, uint8_t dlc) {
  bool notify = false;
  uint8_t reply = AMUX_CTRL_UA | AMUX_PF;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    dlc_rec_st& d = inst->dlc[dlc];
    if (d.state == kDlcClosed) {
      d.state = kDlcEstablished;
      // DLC 0 carries control only, so it is neither marked in use nor counted; open_count covers
      // the user DLCs.
      if (dlc != 0) {
        d.in_use = 1;
        ++inst->open_count;
      }
      notify = true;
    } else if (d.state >= 3 && d.state <= 5) {
      // A repeated SABM restarts the DLC; it stays established and counted as open.
      const uint32_t in_use = d.in_use;
      dlc_reset(inst, dlc);
      // dlc_reset cleared in_use; restoring it keeps the DLC in step with open_count, which was
      // not lowered.
      d.in_use = in_use;
      d.state = kDlcEstablished;
    } else {
      reply = AMUX_CTRL_DM | AMUX_PF;
    }
  }
  // Queued after any reset, which would have drained it. C/R is 1 in replies and 0 in this
  // station's own commands, matching the responder's side of the link.
  queue_control(inst, dlc, 1, reply, nullptr, 0, nullptr);
  if (notify) amux_state_notify(inst, AMUX_STATE_DLC_ESTABLISHED, dlc);
}

// The peer closed DLC 0 or the whole multiplexer (CLD): everything is released.
static void close_all(amux_inst_st* inst, bool ua_on_dlc0, bool cld_reply) {
  uint8_t released[AMUX_DLC_MAX];
  uint8_t n;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    dlc_reset(inst, 0);
    // Must follow the reset of DLC 0, which empties this FIFO. The record is a ready frame, so it
    // still goes out framed although the mode is about to become transparent.
    if (ua_on_dlc0) queue_control(inst, 0, 1, AMUX_CTRL_UA | AMUX_PF, nullptr, 0, nullptr);
    n = release_all(inst, released);
  }
  // Written after dlc_mutex is released, so a slow device does not hold up others who need the DLC
  // records.
  if (cld_reply) {
    const uint8_t msg[2] = {AMUX_MSG_CLD, 0x01};
    send_now(inst, 1, msg, sizeof(msg));
  }
  // Only a CLD announces each user DLC by itself; after a DISC on DLC 0 the reader gets the
  // release of DLC 0 alone.
  if (cld_reply) {
    for (uint8_t i = 0; i < n; ++i) amux_state_notify(inst, AMUX_STATE_DLC_RELEASED, released[i]);
  }
  back_to_transparent(inst);
  amux_state_notify(inst, AMUX_STATE_DLC_RELEASED, 0);
  amux_state_notify(inst, AMUX_STATE_CLOSED, 0);
}

// A DISC on DLC 0 ends the whole multiplexer. For a user DLC, an established one is released with
// a notice and UA, while a closed one gets DM because there was nothing to disconnect.
static void handle_disc(amux_inst_st* inst, uint8_t dlc) {
  if (dlc == 0) {
    close_all(inst, true, false);
    return;
  }
  bool notify = false;
  uint8_t reply = AMUX_CTRL_DM | AMUX_PF;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    dlc_rec_st& d = inst->dlc[dlc];
    if (d.state == kDlcEstablished) {
      notify = true;
      dlc_reset(inst, dlc);
      if (inst->open_count > 0) --inst->open_count;
      reply = AMUX_CTRL_UA | AMUX_PF;
    } else if (d.state == 3) {
      dlc_reset(inst, dlc);
      reply = AMUX_CTRL_UA | AMUX_PF;
    } else if (d.state == 5) {
      dlc_reset(inst, dlc);
    }
  }
  if (notify) amux_state_notify(inst, AMUX_STATE_DLC_RELEASED, dlc);
  // The UA or DM has to come after dlc_reset, which drains this same FIFO.
  queue_control(inst, dlc, 1, reply, nullptr, 0, nullptr);
}

// Ends the wait in own_command, but only if the response is of the kind being waited for: a late
// MSC response does not complete an SNC. Clearing pending also makes a duplicate response harmless
// to the semaphore.
static void settle_pending(amux_inst_st* inst, uint8_t pending) {
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    tp_os_mem_free(inst->dlc[0].held);
    inst->dlc[0].held = nullptr;
    if (inst->pending == pending) {
      inst->pending = kPendingNone;
      release = true;
    }
  }
  if (release) tp_os_sema_put(inst->resp_sema);
}

// Answers the peer's MSC with the same signals, or passes a response on to the waiting
// own_command. The returned value is not used by control_message.
static int32_t fmux_msc_handle(amux_inst_st* inst, bool command, const uint8_t* v, uint8_t len) {
  if (len >= 4) {
    MUX_LOG(inst, TP_OS_LOG_ERROR,
            "[%s][ERROR]: fmux_msc_handle() length=%d is not correct(len<=3)\n", len);
    return -1;
  }
  if (!command) {
    settle_pending(inst, kPendingMsc);
    return 0;
  }
  if (len < 2) return -1;
  // The address octet holds the DLC above two flag bits, so 0x17 means DLC 5. Values up to 63 can
  // arrive, which is why the range is checked before a record is touched; the reply is sent either
  // way.
  const uint8_t dlc = static_cast<uint8_t>(v[0] >> 2);
  const uint8_t signals = v[1];
  // The length octet 0x05 is two value octets shifted left by one, with the low bit set: (2 << 1)
  // | 1.
  const uint8_t reply[4] = {AMUX_MSG_MSC, 0x05, static_cast<uint8_t>((dlc << 2) | 3),
                            static_cast<uint8_t>(signals | 1)};
  send_now(inst, 1, reply, sizeof(reply));
  if (dlc >= AMUX_DLC_MAX) return 0;
  bool to_command = false;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    inst->dlc[dlc].v24 = signals;
    // A clear 0x04 bit moves the DLC to command mode. The notice is repeated for each such MSC,
    // and a set bit does not bring the DLC back to data mode.
    if ((signals & 0x04) == 0) {
      inst->dlc[dlc].link_mode = 1;
      to_command = true;
    }
  }
  if (to_command) {
    MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][INFO]: fmux_msc_handle(),AMUX_LINK_COMMAND\n");
    amux_state_notify(inst, AMUX_LINK_COMMAND, dlc);
  }
  return 0;
}

static int32_t fmux_snc_handle(amux_inst_st* inst, bool command, const uint8_t* v, uint8_t len) {
  if (len != 1 && len != 3) {
    MUX_LOG(inst, TP_OS_LOG_ERROR,
            "[%s][ERROR]: fmux_snc_handle() length=%d is not correct(1 or 3)\n", len);
    return -1;
  }
  if (!command) {
    settle_pending(inst, kPendingSnc);
    return 0;
  }
  const uint8_t dlc = static_cast<uint8_t>(v[0] >> 2);
  uint8_t reply[5] = {AMUX_MSG_SNC, static_cast<uint8_t>((len << 1) | 1),
                      static_cast<uint8_t>((dlc << 2) | 3), 0x07, 0x7F};
  // The three-octet form carries the requested services, which are echoed; the one-octet form is a
  // query and changes no link mode.
  if (len == 3) {
    reply[3] = v[1];
    reply[4] = v[2];
  }
  queue_control(inst, 0, 1, AMUX_CTRL_UIH | AMUX_PF, reply, sizeof(reply), nullptr);
  if (len != 3 || dlc >= AMUX_DLC_MAX) return 0;
  int notify = -1;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    dlc_rec_st& d = inst->dlc[dlc];
    // The low bit of each octet is masked off before the test. Services 0x01, 0x01 on a DLC in
    // mode 0 switch it to mode 1 (command); 0x03 on a DLC in mode 1 switches it to mode 0 (data).
    // A request for the present mode gives no notice.
    if ((v[1] & 0xFE) == 0 && (v[2] & 0xFE) == 0 && d.link_mode == 0) {
      d.link_mode = 1;
      notify = AMUX_LINK_COMMAND;
    } else if ((v[1] & 0x02) != 0 && d.link_mode == 1) {
      d.link_mode = 0;
      notify = AMUX_LINK_DATA;
    }
  }
  if (notify == AMUX_LINK_COMMAND) {
    MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][INFO]: fmux_snc_handle(). AMUX_LINK_COMMAND\n");
  } else if (notify == AMUX_LINK_DATA) {
    MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][INFO]: fmux_snc_handle(). AMUX_LINK_DATA\n");
  }
  if (notify >= 0) amux_state_notify(inst, static_cast<uint8_t>(notify), dlc);
  return 0;
}

// Handles parameter negotiation. A response settles the peer's values and wakes the waiter; a
// command stores the convergence layer and priority and answers with the values in force. The
// peer's frame size is not taken over: the reply states this DLC's own N1.
static void fmux_pn_handle(amux_inst_st* inst, bool command, const uint8_t* v, uint8_t len) {
  if (len < 8) return;
  const uint8_t dlc = static_cast<uint8_t>(v[0] & 0x3F);
  if (dlc >= AMUX_DLC_MAX) return;
  if (!command) {
    {
      std::lock_guard<std::mutex> lock(inst->dlc_mutex);
      inst->dlc[dlc].conv_layer = static_cast<uint8_t>(v[1] >> 4);
      inst->dlc[dlc].priority = v[2];
      inst->dlc[dlc].state = kDlcClosed;
    }
    tp_os_sema_put(inst->resp_sema);
    tp_os_timer_stop(inst->t2_timer);
    return;
  }
  uint8_t reply[10];
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    dlc_rec_st& d = inst->dlc[dlc];
    d.conv_layer = static_cast<uint8_t>(v[1] >> 4);
    // A proposed priority of 0xFF keeps the current value, and the reply then tells the peer which
    // one that is.
    if (v[2] != 0xFF) d.priority = v[2];
    reply[0] = AMUX_MSG_PN;
    // Length octet 0x11 stands for the eight value octets that follow: (8 << 1) | 1 = 17.
    reply[1] = 0x11;
    reply[2] = dlc;
    reply[3] = static_cast<uint8_t>(kPnFrameType | (v[1] & 0xF0));
    reply[4] = d.priority;
    reply[5] = static_cast<uint8_t>(d.t1 & 0xFF);
    reply[6] = static_cast<uint8_t>(d.n1 & 0xFF);
    // N1 takes two octets, the low one first.
    reply[7] = static_cast<uint8_t>(d.n1 >> 8);
    reply[8] = 0;
    reply[9] = 0;
  }
  queue_control(inst, 0, 1, AMUX_CTRL_UIH | AMUX_PF, reply, sizeof(reply), nullptr);
}

// The peer has confirmed this station's CLD. Resetting DLC 0 frees the held copy and stopping T2
// ends the repeats. close_done must be set before close_sema is posted, because fmux_close_down
// reads it as soon as it wakes.
static void fmux_close_response(amux_inst_st* inst) {
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    dlc_reset(inst, 0);
    inst->close_done = 1;
  }
  tp_os_timer_stop(inst->t2_timer);
  back_to_transparent(inst);
  // T2 running out may reach the same point on the dispatch thread; the exchange lets just one of
  // the two post the semaphore, so its count cannot grow beyond one.
  if (inst->closing_down.exchange(false)) tp_os_sema_put(inst->close_sema);
  amux_state_notify(inst, AMUX_STATE_DLC_RELEASED, 0);
  amux_state_notify(inst, AMUX_STATE_CLOSED, 0);
}

// Splits a DLC 0 message into type, C/R bit, length and value. C/R set means a command from the
// peer; clear means a response to one of this station's own.
static void control_message(amux_inst_st* inst, const uint8_t* info, uint16_t length) {
  if (length < 2) return;
  const uint8_t type_octet = info[0];
  const bool command = (type_octet & AMUX_CR) != 0;
  const uint8_t type = static_cast<uint8_t>(type_octet & ~AMUX_CR);
  uint8_t len = static_cast<uint8_t>(info[1] >> 1);
  // a length beyond the octets received is cut to what is there
  if (len > length - 2) len = static_cast<uint8_t>(length - 2);
  const uint8_t* v = info + 2;
  switch (type) {
    case AMUX_MSG_PN: fmux_pn_handle(inst, command, v, len); break;
    case AMUX_MSG_MSC: fmux_msc_handle(inst, command, v, len); break;
    case AMUX_MSG_SNC: fmux_snc_handle(inst, command, v, len); break;
    case AMUX_MSG_PSC:
      if (command) {
        if (info[1] > 7) break;
        // While awake is 0, T2 is rearmed without counting a retry; the next mux_write sets it
        // back to 1.
        inst->awake = 0;
        const uint8_t reply[2] = {AMUX_MSG_PSC, 0x01};
        send_now(inst, 1, reply, sizeof(reply));
      } else {
        tp_os_timer_stop(inst->t2_timer);
      }
      break;
    case AMUX_MSG_CLD:
      if (command) {
        close_all(inst, false, true);
      } else {
        fmux_close_response(inst);
      }
      break;
    case AMUX_MSG_TEST:
      if (command) {
        const uint8_t reply[2] = {AMUX_MSG_TEST, 0x01};
        send_now(inst, 1, reply, sizeof(reply));
      } else {
        inst->test_flag = 0;
      }
      break;
    // Not answered, so that two stations cannot keep rejecting each other's messages.
    case AMUX_MSG_NSC: break;
    default: {
      // An unknown type is returned as it was received, C/R bit included, so that the peer can
      // tell which message was refused.
      const uint8_t reply[3] = {AMUX_MSG_NSC, 0x03, type_octet};
      queue_control(inst, 0, 1, AMUX_CTRL_UIH | AMUX_PF, reply, sizeof(reply), nullptr);
      break;
    }
  }
}

// One good frame from the decoder (receive thread).
void fmux_frame_handle(amux_inst_st* inst, const fmux_frame_st* frame) {
  // Checked for each frame, since an earlier frame of the same read may have closed the
  // multiplexer and the decoder goes on to the end of its input.
  if (inst->mode.load() != 1) return;
  const uint8_t dlc = static_cast<uint8_t>(frame->address >> 2);
  if (dlc >= AMUX_DLC_MAX) return;
  const bool cr = (frame->address & AMUX_CR) != 0;
  const bool pf = (frame->control & AMUX_PF) != 0;
  const uint8_t control = static_cast<uint8_t>(frame->control & ~AMUX_PF);
  if (frame->info_length == 0) {
    // SABM and DISC count only as commands with the poll bit set. Frames without information that
    // match neither are ignored, an empty UIH among them.
    if (control == AMUX_CTRL_SABM && cr && pf) handle_sabm(inst, dlc);
    if (control == AMUX_CTRL_DISC && cr && pf) handle_disc(inst, dlc);
    return;  // UA and DM settle own SABM and DISC, which this station does not send
  }
  if (control != AMUX_CTRL_UIH) return;
  if (dlc == 0) {
    control_message(inst, frame->info, frame->info_length);
    return;
  }
  // The flag is copied under the lock and the data forwarded outside it. Data for a DLC that has
  // not been opened is dropped without an answer.
  uint32_t in_use;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    in_use = inst->dlc[dlc].in_use;
  }
  if (in_use != 0) amux_forward(inst, dlc, frame->info, frame->info_length);
}

static void frame_sink(void* context, const fmux_frame_st* frame) {
  fmux_frame_handle(static_cast<amux_inst_st*>(context), frame);
}

// ---- Own control commands ----------------------------------------------------------------

// Sends an own DLC 0 command until its response arrives: the first time and N2 more. -> 0 or -1.
static int32_t own_command(amux_inst_st* inst, uint8_t pending, uint8_t dlc, uint8_t given,
                           uint8_t* msg, uint32_t length, bool merge_signals) {
  // Takes away counts left by a response that came after an earlier command had given up; one of
  // those would end this wait before the peer had answered.
  while (tp_os_sema_get(inst->resp_sema, TP_OS_NO_WAIT) == 0) {
  }
  for (uint8_t attempt = 0; attempt <= kN2; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(inst->dlc_mutex);
      if (merge_signals) {
        // An odd given value clears signals and an even one sets them. With 0x8D stored, 0xFB
        // clears bit 0x04 and gives 0x89; from 0x89, 0x04 sets it again and gives 0x8D. Doing this
        // again on a repeat changes nothing, so all attempts send the same signals.
        const uint8_t stored = inst->dlc[dlc].v24;
        const uint8_t signals =
            (given & 1) ? static_cast<uint8_t>(given & stored) : static_cast<uint8_t>(given | stored);
        msg[3] = static_cast<uint8_t>(signals | 1);
        inst->dlc[dlc].v24 = signals;
      }
      // Both steps stay under dlc_mutex, which settle_pending also takes: a fast response cannot
      // be handled before pending names its command.
      inst->pending = pending;
      queue_control(inst, 0, 0, AMUX_CTRL_UIH | AMUX_PF, msg, length, &inst->dlc[0].held);
    }
    if (tp_os_sema_get(inst->resp_sema, static_cast<int32_t>(kT2Ms)) == 0) return 0;
    // mux_exit clears initialised first, so a caller caught in here leaves after the current wait
    // instead of using up all attempts.
    if (!inst->initialised.load()) break;
  }
  std::lock_guard<std::mutex> lock(inst->dlc_mutex);
  if (inst->pending == pending) inst->pending = kPendingNone;
  tp_os_mem_free(inst->dlc[0].held);
  inst->dlc[0].held = nullptr;
  return -1;
}

static bool dlc_in_use(amux_inst_st* inst, uint8_t dlc) {
  std::lock_guard<std::mutex> lock(inst->dlc_mutex);
  return inst->dlc[dlc].in_use != 0;
}

int32_t mux_msc_set(amux_inst_st* inst, uint8_t dlc, uint8_t signals) {
  if (dlc < 1 || dlc >= AMUX_DLC_MAX) {
    MUX_LOG(inst, TP_OS_LOG_ERROR, "[%s][ERROR]: link_id=%d is not correct\n", dlc);
    return -1;
  }
  if (!inst->initialised.load() || !dlc_in_use(inst, dlc)) return -1;
  MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][INFO]: amux_msc_set link_id=%d, flag=%d\n", dlc, signals);
  // Zero is turned into 0x7F, which is odd and therefore masks the stored signals: just bit 0x80
  // is cleared, so 0x8D becomes 0x0D.
  if (signals == 0) signals = 0x7F;
  uint8_t msg[4] = {static_cast<uint8_t>(AMUX_MSG_MSC | AMUX_CR), 0x05,
                    static_cast<uint8_t>((dlc << 2) | 3), 0};
  return own_command(inst, kPendingMsc, dlc, signals, msg, sizeof(msg), true);
}

// Asks the peer for services 2 (data) or 0 (command); the values match what fmux_snc_handle reads.
// The local link_mode is not changed here: mux_link_control does that once the peer has answered.
int32_t mux_snc_set(amux_inst_st* inst, uint8_t dlc, uint8_t services) {
  if (dlc < 1 || dlc >= AMUX_DLC_MAX || (services != 0 && services != 2)) {
    MUX_LOG(inst, TP_OS_LOG_ERROR, "[%s][ERROR]: link_id=%d or flag=%d is not correct\n", dlc,
            services);
    return -1;
  }
  if (!inst->initialised.load() || !dlc_in_use(inst, dlc)) return -1;
  uint8_t msg[5] = {static_cast<uint8_t>(AMUX_MSG_SNC | AMUX_CR), 0x07,
                    static_cast<uint8_t>((dlc << 2) | 3), static_cast<uint8_t>(services | 1),
                    0x01};
  return own_command(inst, kPendingSnc, dlc, services, msg, sizeof(msg), false);
}

// Closes the multiplexer from this side and waits for the result. close_sema starts with count 1
// and has two roles: the first take keeps other callers out, and the second waits for
// fmux_close_response or t2_expiry to post it. The post at the end lets the next caller in.
int32_t fmux_close_down(amux_inst_st* inst) {
  if (inst->mode.load() != 1) return -1;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    uint8_t released[AMUX_DLC_MAX];
    // Needed before the wait as well as for the release itself: t2_expiry finishes the close only
    // when open_count is 0. No notices are sent for these DLCs.
    release_all(inst, released);
  }
  inst->rx_reset = true;
  if (tp_os_sema_get(inst->close_sema, TP_OS_WAIT_FOREVER) != 0) return -1;
  // Set before the CLD is queued, since its response could otherwise arrive while nobody is marked
  // as waiting and no semaphore would be posted.
  inst->closing_down = true;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    inst->close_done = 0;
    inst->dlc[0].t2_retry = 0;
    const uint8_t msg[2] = {static_cast<uint8_t>(AMUX_MSG_CLD | AMUX_CR), 0x01};
    queue_control(inst, 0, 0, AMUX_CTRL_UIH | AMUX_PF, msg, sizeof(msg), &inst->dlc[0].held);
  }
  tp_os_timer_restart(inst->t2_timer, kT2Ms);
  // Released by the CLD response or by T2 running out; bounded in case the instance stops.
  const int32_t got = tp_os_sema_get(inst->close_sema, static_cast<int32_t>(kT2Ms * (kN2 + 4)));
  inst->closing_down = false;
  tp_os_sema_put(inst->close_sema);
  if (got != 0) return -1;
  std::lock_guard<std::mutex> lock(inst->dlc_mutex);
  // close_done is also set when T2 runs out, so 0 means closed on this side and not necessarily
  // confirmed by the peer.
  return inst->close_done ? 0 : -1;
}

// Serves three requests on an established DLC: 1 sends signals, 0 changes the link mode and 2
// closes the whole multiplexer, not just this DLC. The first two need an argument. All of them
// block for the peer, so the receive thread must not call this.
int32_t mux_link_control(amux_inst_st* inst, uint8_t dlc, uint8_t control, uint8_t* argument) {
  if (dlc >= AMUX_DLC_MAX || !inst->initialised.load()) return -1;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    if (inst->dlc[dlc].state != kDlcEstablished) return -1;
  }
  switch (control) {
    case 1:
      return argument == nullptr ? -1 : mux_msc_set(inst, dlc, *argument);
    case 0: {
      if (argument == nullptr || *argument > 1) return -1;
      const uint8_t mode = *argument;
      // Mode 0 asks for services 2 and mode 1 for services 0. The mode is stored only after the
      // peer has answered, so a failure leaves link_mode as it was.
      if (mux_snc_set(inst, dlc, mode == 0 ? 2 : 0) != 0) return -1;
      std::lock_guard<std::mutex> lock(inst->dlc_mutex);
      inst->dlc[dlc].link_mode = mode;
      return 0;
    }
    case 2:
      return fmux_close_down(inst);
    default:
      return -1;
  }
}

// ---- Timers and the dispatch thread -------------------------------------------------------

static void t2_expired_cb(void* arg) {
  auto* inst = static_cast<amux_inst_st*>(arg);
  if (inst->awake.load() == 0) {
    tp_os_timer_restart(inst->t2_timer, kT2Ms);
    return;
  }
  const uint8_t item[4] = {kExpiryT2, 0, 0, 0};
  tp_os_queue_send(inst->dispatch_queue, item, TP_OS_NO_WAIT);
}

// Repeats the held command up to four times, then gives it up. A copy is queued and the held
// record kept, because the send thread frees what it sends. After the last try the multiplexer is
// closed locally if no user DLC is open; otherwise only the command is abandoned.
static void t2_expiry(amux_inst_st* inst) {
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    dlc_rec_st& d0 = inst->dlc[0];
    if (d0.t2_retry < kN2 && d0.held != nullptr) {
      fifo_put(inst, 0, record_copy(d0.held), true);
      ++d0.t2_retry;
      tp_os_timer_restart(inst->t2_timer, kT2Ms);
      return;
    }
    tp_os_mem_free(d0.held);
    d0.held = nullptr;
    d0.t2_retry = 0;
    if (inst->open_count == 0) {
      inst->close_done = 1;
      stop = true;
    }
  }
  if (!stop) return;
  back_to_transparent(inst);
  // Comes after close_done is set, as the woken fmux_close_down reads that flag for its result.
  if (inst->closing_down.exchange(false)) tp_os_sema_put(inst->close_sema);
  amux_state_notify(inst, AMUX_STATE_CLOSED, 0);
  amux_state_notify(inst, AMUX_STATE_STOPPED, 0);
}

static void dispatch_task(void* arg) {
  auto* inst = static_cast<amux_inst_st*>(arg);
  tp_os_thread_signal_register();
  while (inst->dispatch_running.load() && !tp_os_thread_stop_requested()) {
    uint8_t item[4];
    // A failed receive just returns to the loop condition, which is where a stop request is
    // noticed.
    if (tp_os_queue_receive(inst->dispatch_queue, item, TP_OS_WAIT_FOREVER) != 0) continue;
    if (item[0] == kExpiryT2) t2_expiry(inst);
  }
}

// ---- Send and receive threads ---------------------------------------------------------------

static void send_record(amux_inst_st* inst, uint8_t dlc, tx_record_st* r, uint8_t* frame,
                        size_t frame_capacity) {
  // The mode is read at sending time, so payload queued in one mode goes out in the form of the
  // mode now in force. The record is freed here whether or not the write succeeds.
  if (r->kind == kKindPayload && inst->mode.load() == 1) {
    const uint8_t address = static_cast<uint8_t>((dlc << 2) | (r->cr ? AMUX_CR : 0) | AMUX_EA);
    const uint8_t control = dlc == 0 ? (AMUX_CTRL_UIH | AMUX_PF) : AMUX_CTRL_UIH;
    const size_t n =
        fmux_frame_encode(inst->option, address, control, r->data, r->length, frame, frame_capacity);
    if (n != 0) device_write(inst, frame, static_cast<uint32_t>(n));
  } else {
    device_write(inst, r->data, r->length);
  }
  tp_os_mem_free(r);
}

static bool serve_one(amux_inst_st* inst, uint8_t dlc, uint8_t* frame, size_t capacity) {
  tx_record_st* r = fifo_get(inst, dlc);
  if (r == nullptr) return false;
  // Takes the count that belongs to the record just removed. False means that the FIFO was emptied
  // in between, for example by a dlc_reset on another thread.
  tp_os_sema_get(inst->down_sema, TP_OS_NO_WAIT);
  send_record(inst, dlc, r, frame, capacity);
  return true;
}

// Serves the user DLCs in turn, one record each per round, so a busy DLC cannot starve the others.
// Control records of DLC 0 get a chance before each of them and once more at the end, which bounds
// a reply's wait to about one user frame.
static void send_task(void* arg) {
  auto* inst = static_cast<amux_inst_st*>(arg);
  tp_os_thread_signal_register();
  const size_t capacity = fmux_frame_max(AMUX_WRITE_PIECE);
  auto* frame = static_cast<uint8_t*>(tp_os_mem_malloc(static_cast<uint32_t>(capacity)));
  tp_os_assert(frame != nullptr);
  if (frame == nullptr) return;
  while (inst->send_running.load() && !tp_os_thread_stop_requested()) {
    if (tp_os_sema_get(inst->down_sema, TP_OS_WAIT_FOREVER) != 0) continue;
    // The count is put back because this take only waits for work; serve_one collects one count
    // for each record it removes.
    tp_os_sema_put(inst->down_sema);
    if (!inst->send_running.load()) break;
    bool took = false;
    for (uint8_t dlc = 1; dlc < AMUX_DLC_MAX; ++dlc) {
      // one DLC 0 record before each DLC, while DLC 0 has any
      if (fifo_count(inst, 0) > 0 && serve_one(inst, 0, frame, capacity)) took = true;
      if (fifo_count(inst, dlc) > 0) {
        if (!serve_one(inst, dlc, frame, capacity)) break;
        took = true;
      }
    }
    if (fifo_count(inst, 0) > 0 && serve_one(inst, 0, frame, capacity)) took = true;
    // A count without a record is removed here, or the loop would keep waking at once with nothing
    // to send.
    if (!took) tp_os_sema_get(inst->down_sema, TP_OS_NO_WAIT);
  }
  tp_os_mem_free(frame);
}

static void recv_task(void* arg) {
  auto* inst = static_cast<amux_inst_st*>(arg);
  tp_os_thread_signal_register();
  // The buffer is always allocated 10 octets larger than the read size: 74 gives reads of 64 and
  // 3010 gives reads of 3000.
  const uint32_t size = inst->read_buffer_len - 10;
  while (inst->recv_running.load() && !tp_os_thread_stop_requested()) {
    const int32_t n = device_read(inst, inst->read_buffer, size);
    if (n <= 0) {
      if (n < 0) tp_os_thread_sleep(20);
      continue;
    }
    // In transparent mode the octets bypass the decoder and are handed to the reader as DLC 0.
    if (inst->mode.load() == 0) {
      amux_forward(inst, 0, inst->read_buffer, static_cast<uint16_t>(n));
      continue;
    }
    // The flag is tested on both sides of the feed: before it for a change of mode made by another
    // thread, and after it for a close found in the frames just decoded. Only this thread touches
    // the decoder while running, so it needs no lock.
    if (inst->rx_reset.exchange(false)) fmux_decoder_reset(&inst->decoder, inst->option);
    fmux_decoder_feed(&inst->decoder, inst->read_buffer, static_cast<size_t>(n), frame_sink, inst);
    if (inst->rx_reset.exchange(false)) fmux_decoder_reset(&inst->decoder, inst->option);
  }
}

// ---- Start and stop -------------------------------------------------------------------------

static void stop_thread(std::atomic<bool>& running, std::atomic<int32_t>& id) {
  running = false;
  const int32_t t = id.exchange(-1);
  if (t >= 0) tp_os_thread_delete(t);
}

// Also cleans up after a partly failed g_fmux_init, hence the checks for ids below 0. The order
// matters: the receive thread must be gone before its buffer is freed, and the timer before the
// queue it posts to. The semaphores are kept.
static void g_fmux_delete(amux_inst_st* inst) {
  stop_thread(inst->send_running, inst->send_thread);
  stop_thread(inst->recv_running, inst->recv_thread);
  tp_os_mem_free(inst->read_buffer);
  inst->read_buffer = nullptr;
  if (inst->t2_timer >= 0) tp_os_timer_delete(inst->t2_timer);
  inst->t2_timer = -1;
  stop_thread(inst->dispatch_running, inst->dispatch_thread);
  if (inst->dispatch_queue >= 0) tp_os_queue_delete(inst->dispatch_queue);
  inst->dispatch_queue = -1;
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    for (uint8_t i = 0; i < AMUX_DLC_MAX; ++i) {
      // No counts are taken here, because the loop after this block empties down_sema as a whole.
      fifo_drain(inst, i, false);
      tp_os_mem_free(inst->dlc[i].held);
      inst->dlc[i].held = nullptr;
    }
  }
  while (tp_os_sema_get(inst->down_sema, TP_OS_NO_WAIT) == 0) {
  }
  // The exchange makes later writes fail at once, and the lock lets a write already under way
  // finish before its device is closed.
  const int32_t handle = inst->handle.exchange(-1);
  if (handle >= 0) {
    std::lock_guard<std::mutex> lock(inst->write_mutex);
    device_close(inst, handle);
  }
  inst->mode = 0;
  rx_clear(inst);
}

static int32_t create_process_objects(amux_inst_st* inst) {
  // Semaphores are made once and kept for the life of the process, so that a caller racing
  // amux_exit never meets a deleted (or reused) id.
  if (inst->down_sema < 0) inst->down_sema = tp_os_sema_create("g_mux_down_msg_sema_id", 0);
  // Starts at 1 because it first serves as a mutex in fmux_close_down; the others start at 0 and
  // count events or records.
  if (inst->close_sema < 0) inst->close_sema = tp_os_sema_create("close_mutex", 1);
  if (inst->resp_sema < 0) inst->resp_sema = tp_os_sema_create("dlc0_info.dlc_mutex", 0);
  if (inst->rx_sema < 0) inst->rx_sema = tp_os_sema_create("cmd_cb_st.rx_sema", 0);
  return (inst->down_sema < 0 || inst->close_sema < 0 ||
          inst->resp_sema < 0 || inst->rx_sema < 0)
             ? -1
             : 0;
}

// Brings the instance up in transparent mode. Until the handle is stored, each failure undoes its
// own steps; from then on g_fmux_delete does the whole clean-up.
static int32_t g_fmux_init(amux_inst_st* inst) {
  inst->send_running = false;
  inst->recv_running = false;
  inst->dispatch_running = false;
  inst->send_thread = -1;
  inst->recv_thread = -1;
  inst->dispatch_thread = -1;
  inst->open_count = 0;
  inst->close_done = 0;
  inst->closing_down = false;
  inst->pending = kPendingNone;
  inst->mode = 0;
  inst->awake = 1;
  inst->rx_reset = false;
  fmux_decoder_reset(&inst->decoder, inst->option);
  if (inst->device[0] == '\0') snprintf(inst->device, sizeof(inst->device), "%s", "USB");
  // All five callbacks and a read size are required; with any of them absent, the port services
  // are used instead.
  inst->registered = callbacks_registered(inst) && inst->cb_read_len != 0;
  const bool usb = strcmp(inst->device, "USB") == 0;
  const bool uart = strcmp(inst->device, "UART") == 0 || strcmp(inst->device, "UARTA") == 0;
  if (inst->registered) {
    inst->read_buffer_len = inst->cb_read_len + 10;
    inst->kind = 0;
  } else {
    inst->read_buffer_len = usb ? 74 : 3010;
    inst->kind = usb ? 1 : (uart ? 2 : 0);
  }
  inst->read_buffer = static_cast<uint8_t*>(tp_os_mem_malloc(inst->read_buffer_len));
  if (inst->read_buffer == nullptr) return -1;
  const int32_t handle =
      inst->registered ? inst->cb_open(inst->device) : tp_man_comm_open(inst->device, 0);
  if (handle < 0) {
    MUX_LOG(inst, TP_OS_LOG_ERROR, "[%s][ERROR]: fmux_open_uart(%s).\n", inst->device);
    tp_os_mem_free(inst->read_buffer);
    inst->read_buffer = nullptr;
    return -1;
  }
  int32_t config = 0;
  if (inst->registered) {
    config = inst->cb_config(handle, kBaud, 8, 0, 1);
  } else if (uart) {
    config = tp_man_comm_setpara(handle, kBaud, 8, 0, 1);
  }
  if (config != 0) {
    device_close(inst, handle);
    tp_os_mem_free(inst->read_buffer);
    inst->read_buffer = nullptr;
    return -1;
  }
  inst->handle = handle;
  bool ok = create_process_objects(inst) == 0;
  // The semaphore outlives a stop, so old counts are removed before the new send thread can see
  // them.
  while (ok && tp_os_sema_get(inst->down_sema, TP_OS_NO_WAIT) == 0) {
  }
  {
    std::lock_guard<std::mutex> lock(inst->dlc_mutex);
    for (uint8_t i = 0; i < AMUX_DLC_MAX; ++i) {
      fifo_drain(inst, i, false);
      inst->dlc[i].held = nullptr;
      dlc_reset(inst, i);
      inst->dlc[i].v24 = 0;
      inst->dlc[i].link_byte = 0;
      inst->dlc[i].link_mode = 1;
    }
  }
  if (ok) {
    inst->dispatch_queue = tp_os_queue_create(inst->dispatch_name, 4, 100);
    inst->t2_timer = tp_os_timer_create("t2_timer", t2_expired_cb, inst, kT2Ms, 0);
    ok = inst->dispatch_queue >= 0 && inst->t2_timer >= 0;
  }
  if (ok) {
    // Each running flag is set before its thread is created, as the task tests it first and would
    // otherwise end at once.
    inst->send_running = true;
    inst->send_thread = tp_os_thread_create(inst->send_name, send_task, g_pf_task_pri_tbl[46],
                                            4096, inst);
    inst->recv_running = true;
    inst->recv_thread = tp_os_thread_create(inst->recv_name, recv_task, g_pf_task_pri_tbl[45],
                                            4096, inst);
    inst->dispatch_running = true;
    inst->dispatch_thread =
        tp_os_thread_create(inst->dispatch_task_name, dispatch_task, 72, 4096, inst);
    ok = inst->send_thread >= 0 && inst->recv_thread >= 0 && inst->dispatch_thread >= 0;
  }
  if (!ok) {
    g_fmux_delete(inst);
    MUX_LOG(inst, TP_OS_LOG_ERROR, "[%s][ERROR]: g_fmux_init failed.\n");
    return -1;
  }
  MUX_LOG(inst, TP_OS_LOG_FLOW, "[%s][FUNC]: Leave g_fmux_init()\n");
  return 0;
}

int32_t mux_initex(amux_inst_st* inst, const char* device_name) {
  MUX_LOG(inst, TP_OS_LOG_FLOW, "[%s][FUNC]: Enter amux_initex(%s)\n",
          device_name != nullptr ? device_name : "");
  std::lock_guard<std::mutex> lock(inst->init_exit_mutex);
  if (inst->initialised.load()) {
    MUX_LOG(inst, TP_OS_LOG_ERROR, "[%s][ERROR]: Amux has been inited.\n");
    return -1;
  }
  memset(inst->device, 0, sizeof(inst->device));
  // A name that does not fit is not cut short: device stays empty, and g_fmux_init then falls back
  // to "USB".
  if (device_name != nullptr && strlen(device_name) < sizeof(inst->device)) {
    snprintf(inst->device, sizeof(inst->device), "%s", device_name);
  }
  if (g_fmux_init(inst) != 0) {
    MUX_LOG(inst, TP_OS_LOG_ERROR, "[%s][ERROR]: g_fmux_init()\n");
    return -1;
  }
  // Set last, so writes and own commands are refused until the threads and the device are ready.
  inst->initialised = true;
  return 0;
}

int32_t mux_exit(amux_inst_st* inst) {
  std::lock_guard<std::mutex> lock(inst->init_exit_mutex);
  if (!inst->initialised.load()) {
    MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][SUCC]: Amux has exited.\n");
    return 0;
  }
  // Cleared before the tear-down, so new calls are refused while the threads and the device go
  // away. Calling this on a stopped instance returns 0.
  inst->initialised = false;
  g_fmux_delete(inst);
  memset(inst->device, 0, sizeof(inst->device));
  return 0;
}

// Queues the data for the send thread, so 0 means accepted and not yet sent. It is copied, and the
// caller keeps its buffer.
int32_t mux_write(amux_inst_st* inst, uint32_t context, uint8_t dlc, const uint8_t* data,
                  uint32_t length) {
  if (data == nullptr || length == 0 || !inst->initialised.load() || inst->handle.load() < 0 ||
      context != 0 || dlc >= AMUX_DLC_MAX) {
    return -1;
  }
  MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][INFO]: amux_write(),len=%d\n", length);
  // An echoed command line may carry a credential: the trace shows it masked.
  std::string masked;
  if (atiext_log_mask(data, length, &masked)) {
    tp_os_buf_output_ext(inst->module, TP_OS_LOG_FLOW, "trace_data", masked.data(),
                         static_cast<uint32_t>(masked.size()));
  } else {
    tp_os_buf_output_ext(inst->module, TP_OS_LOG_FLOW, "trace_data", data, length);
  }
  if (inst->mode.load() == 1 && dlc == 0) {
    // Only the switch-over answer passes on DLC 0, unframed.
    if (length == 6 && data[2] == 'O' && data[3] == 'K') {
      static const uint8_t kOk[] = {'\r', '\n', 'O', 'K', '\r', '\n'};
      // Goes straight to the device, because a payload record sent in this mode would be framed.
      return device_write(inst, kOk, sizeof(kOk));
    }
    return -1;
  }
  inst->awake = 1;
  // Two and a half pieces become three records. If the FIFO fills up halfway, the result is -1,
  // yet the pieces already queued are still sent; older data is never overwritten.
  for (uint32_t done = 0; done < length;) {
    const uint32_t piece = length - done < AMUX_WRITE_PIECE ? length - done : AMUX_WRITE_PIECE;
    tx_record_st* r = record_new(data + done, piece, kKindPayload, 0);
    const int32_t rc = r == nullptr ? -1 : fifo_put(inst, dlc, r, false);
    if (rc != 0) {
      MUX_LOG(inst, TP_OS_LOG_ERROR, "[%s][ERROR]: Amux_write() failed.ret=%d\n", rc);
      return -1;
    }
    done += piece;
  }
  return 0;
}

// Each count of rx_sema stands for one node. Returns an octet count for data or a code for a state
// change, with the DLC in dlc_out; AMUX_READ_NONE leaves dlc_out unset.
int32_t mux_read(amux_inst_st* inst, uint32_t context, uint8_t* dlc_out, uint8_t* buffer,
                 uint32_t size, int32_t timeout_ms) {
  if (context != 0 || dlc_out == nullptr || buffer == nullptr) return AMUX_READ_NONE;
  if (inst->rx_sema < 0) {  // never started, or between a stop and the next start
    // The pause keeps a caller that polls in a loop from spinning while there is no semaphore to
    // wait on.
    tp_os_thread_sleep(timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 20u);
    return AMUX_READ_NONE;
  }
  if (tp_os_sema_get(inst->rx_sema, timeout_ms) != 0) return AMUX_READ_NONE;
  rx_node_st* node;
  {
    std::lock_guard<std::mutex> lock(inst->rx_mutex);
    node = inst->rx_head;
    // The list may have been shortened or cleared after the count was posted, so an empty list is
    // a normal outcome here.
    if (node == nullptr) return AMUX_READ_NONE;
    if (node->data != nullptr && node->length > size) {
      if (size == 0) {
        tp_os_sema_put(inst->rx_sema);
        return AMUX_READ_TOO_SMALL;
      }
      // A block longer than the caller's buffer (a frame of up to N1 octets) is handed out
      // in pieces, in order: the rest stays at the head, counted once more.
      *dlc_out = node->dlc;
      memcpy(buffer, node->data, size);
      node->length = static_cast<uint16_t>(node->length - size);
      // Moving the rest to the front keeps data + length as the append position for rx_append. A
      // 300-octet node read with size 128 comes out as 128, 128 and 44 octets.
      memmove(node->data, node->data + size, node->length);
      tp_os_sema_put(inst->rx_sema);
      MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][INFO]: amux_read(),len=%d\n", static_cast<int>(size));
      return static_cast<int32_t>(size);
    }
    inst->rx_head = node->next;
    // Without this, rx_append would link the next node behind one that is about to be freed.
    if (inst->rx_head == nullptr) inst->rx_tail = nullptr;
    --inst->rx_count;
  }
  *dlc_out = node->dlc;
  int32_t result;
  if (node->data == nullptr) {
    MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][INFO]: amux_read(),Flag=%d\n", node->length);
    result = node->length == AMUX_STATE_DLC_RELEASED    ? AMUX_READ_DLC_CLOSED
             : node->length == AMUX_STATE_DLC_ESTABLISHED ? AMUX_READ_DLC_OPENED
                                                          : AMUX_READ_STOPPED;
  } else {
    memcpy(buffer, node->data, node->length);
    result = node->length;
    MUX_LOG(inst, TP_OS_LOG_INFO, "[%s][INFO]: amux_read(),len=%d\n", result);
  }
  tp_os_mem_free(node);
  return result;
}

int32_t mux_comm_config(amux_inst_st* inst, uint32_t baud, uint32_t data_bits, uint32_t parity,
                        uint32_t stop_bits) {
  // Held so that the device cannot be closed by mux_exit between reading the handle and using it.
  std::lock_guard<std::mutex> lock(inst->init_exit_mutex);
  const int32_t handle = inst->handle.load();
  if (inst->registered) {
    return inst->cb_config == nullptr ? -1 : inst->cb_config(handle, baud, data_bits, parity, stop_bits);
  }
  if (strcmp(inst->device, "UART") == 0) {
    return tp_man_comm_setpara(handle, baud, data_bits, parity, stop_bits);
  }
  return 0;
}

int32_t mux_set_mode(amux_inst_st* inst, uint8_t mode) {
  if (mode > 1 || !inst->initialised.load()) return -1;
  // Set before the mode, so when the receive thread first sees the new mode the decoder reset is
  // already pending and no octets of an old frame are mixed in.
  inst->rx_reset = true;
  inst->mode = mode;
  return 0;
}

// Link state is reached through the inst argument, so the two multiplexers run side by side with
// their own threads, FIFOs and locks; just the log module and the object names differ here.
amux_inst_st g_amux_mt(53, "AMUX_MT", "amux_dispatch_queue_mt", "amux_q_poll_task_mt",
                       "amux_recv_task_mt", "amux_dispatch_task_mt");
amux_inst_st g_amux2_mt(52, "AMUX2_MT", "amux2_dispatch_queue_mt", "amux2_q_poll_task_mt",
                        "amux2_recv_task_mt", "amux2_dispatch_task_mt");

}  // namespace tavd_mux
