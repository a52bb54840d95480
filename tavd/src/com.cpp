// COM registry: COM records, the fixed and dynamic slots, the COM kinds and their port
// operations, open and close, the modem's transfer COMs and the AT pseudo-terminals.
#include "tavd/com.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include "nv_access.h"
#include "tavd/distribution.h"
#include "tavd/mux.h"
#include "tavd/plugin.h"
#include "tavd/socket.h"
#include "tav/tav.h"
#include "tavd/channel.h"
#include "tavd/response.h"
#include "tavd/tel_proxy.h"
#include "sema_lock.h"
#include "tavd_log.h"

using tavd::SemaLock;

// Keeps the table of COMs and carries each one from registration through opening to release.
// Registering stores a set of port functions in a slot and yields an id; opening finds the slot by
// that id, moves its status from closed to opening and starts a receive and a flush thread, while
// device traffic goes through the stored functions. Closing runs in reverse: threads first, then
// channels, device and slot. The registry lock guards slot search and fill, and each COM's own
// semaphore guards its status changes, so the table must be initialised before anything is opened.
acm_com_info_t acm_com_info_st[ACM_COM_MAX];
pty_com_info_t pty_com_info[ACM_PTY_COM_MAX];
acm_amux_link_t acm_amux_link[ACM_AMUX_LINK_MAX];
// Entry n - 1 belongs to link n. Link numbers start at 1 so that 0 in mux_link_num can mean that
// the COM holds no link.
std::atomic<uint8_t> acm_amux_link_used[ACM_AMUX_LINK_MAX];

namespace {

// The position is the slot number and the bit in the NVRAM masks, so the order must not change.
// BRIDGE0 stands at position 9 and therefore has id 1 << 9 = 0x200.
const char* const kFixedNames[ACM_FIXED_COM_NUM] = {
    "UART", "USB",          "USB1", "USB2",  "USB3", "USB4",          "USB5",
    "USB6", "USB7",         "BRIDGE0", "/dev/bridge2", "NCM", "DPRAM", "UART1",
    "SPI",  "/dev/TTYTAV01", "SDIO_COMM"};

// A name that contains one of these words may live in a fixed slot only, and the match is by
// substring. "USB9" contains "USB" but equals no fixed name, so its registration is refused
// instead of falling through to a dynamic slot.
const char* const kFixedWords[] = {"UART", "USB", "NCM", "DPRAM", "BRIDGE", "bridge",
                                   "TTYTAV01", "SDIO_COMM"};

constexpr uint32_t kUsbSlot = 1;
constexpr int kStopPolls = 100;  // 20 ms apart: threads get 2 s to see the closing flag

// Slot search and fill of registration and release run under this lock (socket threads
// register while the pseudo-terminals do).
std::mutex g_registry_lock;
// Set by the first tp_atiext_acm_open_modem call; later calls see 1 and return without opening
// anything again.
std::atomic<uint32_t> g_modem_opened{0};

// Copies at most max_chars characters of src into dst (zero-filled, size bytes).
void copy_name(char* dst, size_t size, const char* src, size_t max_chars) {
  memset(dst, 0, size);
  // The limit of size - 1 keeps at least one zero byte at the end, and strnlen allows a source
  // without a terminator. size must be at least 1, or the subtraction wraps.
  size_t n = strnlen(src, max_chars < size - 1 ? max_chars : size - 1);
  memcpy(dst, src, n);
}

// Names that agree in their first ACM_COM_NAME_SIGNIFICANT characters count as the same COM, which
// matches what fill_slot stores.
bool same_name(const char* a, const char* b) {
  return strncmp(a, b, ACM_COM_NAME_SIGNIFICANT) == 0;
}

bool is_fixed_word_name(const char* name) {
  for (const char* w : kFixedWords) {
    if (strstr(name, w) != nullptr) return true;
  }
  return false;
}

int fixed_slot_of_name(const char* name) {
  for (uint32_t k = 0; k < ACM_FIXED_COM_NUM; ++k) {
    if (strcmp(name, kFixedNames[k]) == 0) return static_cast<int>(k);
  }
  return -1;
}

// Accepts ids with exactly one bit set in the fixed range: 0x200 gives slot 9, while 0 and 0x201
// give -1.
int fixed_slot_of_id(uint32_t id) {
  for (uint32_t k = 0; k < ACM_FIXED_COM_NUM; ++k) {
    if (id == (1u << k)) return static_cast<int>(k);
  }
  return -1;
}

// Fixed slots get a single bit and dynamic slots count up from the base, so the first dynamic slot
// has the id ACM_DYNAMIC_COM_ID_BASE itself.
uint32_t slot_id(uint32_t slot) {
  return slot < ACM_FIXED_COM_NUM ? (1u << slot) : ACM_DYNAMIC_COM_ID_BASE + (slot - ACM_DYNAMIC_COM_FIRST);
}

// Clears a slot's registration (caller holds g_registry_lock). The mux fields of a fixed slot
// may have been marked before registration; release clears them too.
void clear_slot(acm_com_info_t& c) {
  // An id of 0 marks the slot as free for every search. Status, receive buffer and both semaphores
  // are left alone here; release_slot and the table initialisation deal with those they need to
  // reset.
  c.com_id = 0;
  memset(c.name, 0, sizeof(c.name));
  c.port_oper = acm_port_oper_st{};
  c.mux_flag = 0;
  c.mux_link_up = 0;
  c.mux_link_num = 0;
  c.dev_handle = -1;
  c.closing_flag = 0;
  c.current_channel = 0;
  c.recv_buf_size = 0;
  c.recv_offset = 0;
  c.recv_thread_id = -1;
  c.flush_thread_id = -1;
}

// The caller holds g_registry_lock and has chosen the slot. The mux fields are not touched, so a
// mark set by tp_atiext_acm_open_modem before registration survives into open_and_start.
void fill_slot(acm_com_info_t& c, uint32_t slot, const char* name, const acm_port_oper_st* rec) {
  copy_name(c.name, sizeof(c.name), name, ACM_COM_NAME_SIGNIFICANT);
  c.port_oper = *rec;
  copy_name(c.port_oper.name, sizeof(c.port_oper.name), c.name, ACM_COM_NAME_SIGNIFICANT);
  c.recv_buf_size = rec->recv_buf_size;
  c.com_id = slot_id(slot);  // last: the slot counts as registered from here
}

// Reads the id and the mux flag from the record, so it has to run before clear_slot wipes them.
// Status 1 reports an open COM and 0 a closed one.
void post_status(const acm_com_info_t& c, uint8_t status) {
  acm_com_status_msg_st msg{};
  msg.com_id = c.com_id;
  msg.status = status;
  msg.mux_flag = c.mux_flag;
  tp_comm_channel_post_msg(0, MSG_ATIEXT_COM_STATUS_IND, &msg, sizeof(msg));
}

// A negative id stands for a thread that was not started, and a failed query counts as ended too.
// A COM that is registered but was not opened therefore passes as fully stopped.
bool thread_ended(int32_t id) {
  if (id < 0) return true;
  tp_os_thread_info_st info{};
  return tp_os_thread_info_get(id, &info) != 0 || info.state == TP_OS_THREAD_ENDED;
}

// Stops both COM threads: closing flag, flush semaphore posts and a wake-up of the receive
// thread from its blocking receive, then the cooperative delete that wakes any wait.
// -> true when both have ended (only then may the COM be freed).
bool stop_com_threads(acm_com_info_t& c, uint8_t index) {
  c.closing_flag = 1;
  // The wake-ups are repeated in each round because a thread may go back into a wait after one of
  // them. The loop leaves early once both threads have ended; otherwise it takes 100 x 20 ms = 2
  // s.
  for (int i = 0; i < kStopPolls; ++i) {
    if (thread_ended(c.recv_thread_id) && thread_ended(c.flush_thread_id)) break;
    acm_com_wake_flush(index);
    const int32_t recv = c.recv_thread_id.load();
    if (recv >= 0 && !thread_ended(recv)) tp_os_thread_wake(recv);
    tp_os_thread_sleep(20);
  }
  // Reached with a live thread only after the polling ran out. The result is then checked afresh,
  // since a delete does not by itself prove that the thread has ended.
  for (int32_t id : {c.recv_thread_id.load(), c.flush_thread_id.load()}) {
    if (id >= 0 && !thread_ended(id)) tp_os_thread_delete(id);
  }
  return thread_ended(c.recv_thread_id) && thread_ended(c.flush_thread_id);
}

// Releases a slot after its threads are stopped: thread records, registration, mux link,
// flush semaphore. The receive buffer is freed only when both threads have ended.
void release_slot(uint8_t index, bool threads_ended) {
  // Takes g_registry_lock itself at the end, and that mutex is not recursive, so callers must not
  // hold it.
  acm_com_info_t& c = acm_com_info_st[index];
  for (int32_t id : {c.recv_thread_id.load(), c.flush_thread_id.load()}) {
    if (id >= 0 && threads_ended) tp_os_thread_delete(id);
  }
  uint8_t link = c.mux_link_num;
  // Gives the link back for take_link: link 2 clears entry 1. This must come before clear_slot,
  // which resets mux_link_num to 0.
  if (link >= 1 && link <= ACM_AMUX_LINK_MAX) acm_amux_link_used[link - 1] = 0;
  // A thread that is still running may write into the buffer, so in that case the memory is given
  // up rather than freed.
  if (threads_ended) {
    free(c.recv_buffer);
  } else {
    TAVD_LOG("[ATIEXT][FLOW]: COM %d threads still running, buffer kept\n", index);
  }
  c.recv_buffer = nullptr;
  // The exchange takes the semaphore id out of the record before the delete, so acm_com_wake_flush
  // finds -1 from then on and the same id is not deleted twice.
  int32_t sema = c.flush_sema.exchange(-1);
  if (sema >= 0) tp_os_sema_delete(sema);
  c.com_status = ATIEXT_COM_CLOSE;
  std::lock_guard<std::mutex> lock(g_registry_lock);
  clear_slot(c);
}

// Prepares a registered COM whose status is already "opening" and starts its threads.
int32_t open_and_start(uint8_t index) {
  // On each failure the slot has already been released when -1 comes back, registration included,
  // so the COM's id is no longer valid. A return of 0 means that the threads were started; the
  // status becomes open only in acm_init_and_open_com.
  acm_com_info_t& c = acm_com_info_st[index];
  char thread_name[ACM_COM_NAME_LEN + 8];
  snprintf(thread_name, sizeof(thread_name), "%s%s", c.name, c.mux_flag ? "-AMUX" : "");
  // Must be set before the receive thread starts, because acm_init_and_open_com sizes the buffer
  // from it.
  c.recv_buf_size = c.mux_flag ? ACM_AMUX_RECV_BUF_SIZE : c.port_oper.recv_buf_size;
  c.recv_offset = 0;
  c.recv_buffer = nullptr;
  c.closing_flag = 0;

  char flush_name[sizeof(thread_name) + 8];
  snprintf(flush_name, sizeof(flush_name), "%s-FLUSH", thread_name);
  // Starts at count 0, so a wait on it blocks until acm_com_wake_flush posts. It is created ahead
  // of both threads so that a wake-up finds it from the start.
  int32_t sema = tp_os_sema_create(flush_name, 0);
  if (sema < 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Create flush_sema failure!\n");
    release_slot(index, true);
    return -1;
  }
  c.flush_sema = sema;

  int32_t recv = tp_os_thread_create(thread_name, acm_com_recv_thread, 0xC0, 0x2000, &c);
  if (recv < 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Create sema and thread failure!-tp_os_thread_create() failure\n");
    release_slot(index, true);
    return -1;
  }
  c.recv_thread_id = recv;

  // A terminal COM gets up to 10 x 5 ms = 50 ms for its device handle to appear, and the open goes
  // on even if none has. Other COMs are instead checked once for a receive thread that has already
  // ended, which counts as a failed open.
  if (strstr(c.name, "TTY") != nullptr || strstr(c.name, "tty") != nullptr) {
    for (int i = 0; i < 10 && c.dev_handle == -1; ++i) tp_os_thread_sleep(5);
  } else {
    TAVD_LOG("[ATIEXT][FLOW]: Thread 0x%x setup!\n", static_cast<unsigned>(recv));
    if (thread_ended(recv)) {
      TAVD_LOG("[ATIEXT][FLOW]: Create sema and thread failure!-the thread has completed!\n");
      c.closing_flag = 1;
      release_slot(index, true);
      return -1;
    }
  }

  int32_t flush = tp_os_thread_create(flush_name, acm_com_flush_thread, 0xC0, 0x1000, &c);
  if (flush < 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Create flush_sema thread failure!\n");
    // The receive thread is already running and may have opened the device, so it has to be
    // stopped first. The device is closed only if the thread has really ended, as it could still
    // be using the handle.
    bool ended = stop_com_threads(c, index);
    if (ended && c.dev_handle != -1 && c.port_oper.close != nullptr) {
      c.port_oper.close(c.dev_handle);
      c.dev_handle = -1;
    }
    release_slot(index, ended);
    return -1;
  }
  c.flush_thread_id = flush;
  tp_os_thread_sleep(5);
  return 0;
}

void register_modem_callbacks() {
  for (uint32_t phone = 0; phone < TEL_PHONE_MAX; ++phone) {
    tel_ati_cb_reg_req_st req{};
    req.phone_id = phone;
    req.callback = atiext_acm_modem_response_cb;
    tel_ati_cb_reg(&req);
  }
}

// Link number for a multiplexed COM: 1 if free, else 2, else 0.
uint8_t take_link() {
  std::lock_guard<std::mutex> lock(g_registry_lock);
  for (uint8_t i = 0; i < ACM_AMUX_LINK_MAX; ++i) {
    if (acm_amux_link_used[i] == 0) {
      acm_amux_link_used[i] = 1;
      return static_cast<uint8_t>(i + 1);
    }
  }
  return 0;
}

// Takes g_registry_lock, so it must not be called with that lock held. The lock is gone again on
// return, and the index does not keep the slot from being released.
int find_slot_by_name(const char* name) {
  std::lock_guard<std::mutex> lock(g_registry_lock);
  for (uint32_t i = 0; i < ACM_COM_MAX; ++i) {
    if (acm_com_info_st[i].com_id != 0 && same_name(acm_com_info_st[i].name, name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// ---- Pseudo-terminal operations ---------------------------------------------------------------
int32_t pty_open(const char* name, int32_t* error) { return tp_man_comm_pty_open(name, error); }
int32_t pty_close(int32_t handle) { return tp_man_comm_pty_close(handle); }
int32_t pty_recv(int32_t handle, uint8_t* buffer, uint32_t offset, uint32_t* length_out,
                 int32_t timeout_ms) {
  // Up to ACM_PTY_RECV_MAX bytes are requested whatever the offset, so the buffer needs that much
  // room after it.
  return tp_man_comm_pty_recv(handle, buffer + offset, ACM_PTY_RECV_MAX, length_out, timeout_ms);
}
int32_t pty_send(int32_t handle, const uint8_t* data, uint32_t offset, uint32_t length,
                 int32_t timeout_ms) {
  return tp_man_comm_pty_send(handle, data + offset, length, timeout_ms);
}

// ---- Device-port operations -------------------------------------------------------------------
int32_t dev_open(const char* name, int32_t* error) { return tp_dd_open(name, 0, error, 0); }
int32_t dev_close(int32_t handle) { return tp_dd_close(handle); }
int32_t dev_recv(int32_t handle, uint8_t* buffer, uint32_t offset, uint32_t* length_out,
                 int32_t timeout_ms) {
  // The request size does not shrink with the offset; the caller must leave
  // ACM_DEVICE_RECV_BUF_SIZE bytes free behind it.
  int32_t n = tp_dd_read(handle, buffer + offset, ACM_DEVICE_RECV_BUF_SIZE, timeout_ms);
  // An error also reports length 0, so a caller that looks only at the length does not read stale
  // data. The return value tells the two apart: 0 for nothing read, -1 for an error.
  if (length_out != nullptr) *length_out = n > 0 ? static_cast<uint32_t>(n) : 0;
  return n >= 0 ? n : -1;
}
int32_t dev_send(int32_t handle, const uint8_t* data, uint32_t offset, uint32_t length,
                 int32_t) {
  // Repeats partial writes until everything is out. With length 10 and writes of 4, 0 and 6, done
  // goes 4, 4, 10 and the result is 10. Four zero writes in a row give -1, and any progress resets
  // that count. After -1, part of the data may already have been written. The timeout argument is
  // ignored.
  uint32_t done = 0;
  int zero_writes = 0;
  while (done < length) {
    int32_t n = tp_dd_write(handle, data + offset + done, length - done);
    if (n < 0) return -1;
    if (n == 0) {
      if (++zero_writes >= 4) return -1;
      continue;
    }
    zero_writes = 0;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

// Multiplexer state callback of one link.
int32_t change_state(uint8_t link, uint8_t link_id, uint8_t state, uint8_t flag) {
  // link is fixed by the wrapper that was called and selects the COM; link_id is only logged.
  const bool two = link == 2;
  TAVD_LOG(two ? "[ATIEXT][FUNC]: atiext_acm_change_state_cb2(link_id=%d, state=%d, flag=%d)\n"
               : "[ATIEXT][FUNC]: atiext_acm_change_state_cb(link_id=%d, state=%d, flag=%d)\n",
           link_id, state, flag);
  uint8_t index = 0;
  for (uint8_t k = 0; k < ACM_FIXED_COM_NUM; ++k) {
    if (acm_com_info_st[k].mux_link_num == link) {
      index = k;
      break;
    }
  }
  uint8_t channels[ATIEXT_CHANNEL_MAX];
  int32_t n = atiext_get_com_channels(index, channels);
  // 0xFF reports the link as down. It is handled before the range check, which would reject it,
  // and succeeds even when the COM has no channels.
  if (state == 0xFF) {
    acm_com_info_st[index].mux_link_up = 0;
    for (int32_t i = 0; i < n; ++i) atiext_close_channel(channels[i]);
    return 0;
  }
  if (state != 0 && state != 1) {
    TAVD_LOG(two ? "[ATIEXT][FLOW]: Change state callback2 failed!-parameter error 2!\n"
                 : "[ATIEXT][FLOW]: Change state callback failed!-parameter error 2!\n");
    return -1;
  }
  // Without a channel, channels[0] would be read without having been filled in.
  if (n == 0) {
    TAVD_LOG(two ? "[ATIEXT][FLOW]: Change state callback2 failed!-parameter error!\n"
                 : "[ATIEXT][FLOW]: Change state callback failed!-parameter error!\n");
    return -1;
  }
  // State 0 puts the first channel into data state and state 1 into command state; the COM's other
  // channels keep theirs.
  uint8_t stat = state == 0 ? ATIEXT_CHANNEL_DATA_STATE : ATIEXT_CHANNEL_CMD_STATE;
  atiext_set_channel_stat(channels[0], stat);
  TAVD_LOG("[ATIEXT][GVAL]: g_atiext_channel[%d].channel_stat =%d\n", channels[0], stat);
  return 0;
}

}  // namespace

// ---- Registry -------------------------------------------------------------------------------

extern "C" int32_t atiext_acm_init_com_table(void) {
  // Overwrites buffers, semaphore ids and thread ids without freeing or stopping anything, so it
  // belongs before the first registration or open.
  std::lock_guard<std::mutex> lock(g_registry_lock);
  for (uint32_t i = 0; i < ACM_COM_MAX; ++i) {
    acm_com_info_t& c = acm_com_info_st[i];
    clear_slot(c);
    c.com_status = ATIEXT_COM_CLOSE;
    c.recv_buffer = nullptr;
    c.flush_sema = -1;
    char name[24];
    snprintf(name, sizeof(name), "ATIEXT_ACM_%u", static_cast<unsigned>(i));
    // A count of 1 makes it work as a mutex for the COM's status. It stays with the slot for good:
    // release_slot leaves it in place for the next COM registered there.
    c.com_sema = tp_os_sema_create(name, 1);
    if (c.com_sema < 0) return -1;
  }
  memset(pty_com_info, 0, sizeof(pty_com_info));
  for (auto& l : acm_amux_link) {
    memset(l.name, 0, sizeof(l.name));
    l.com_index = ACM_COM_INDEX_NONE;
    l.dev_handle = -1;
  }
  for (auto& used : acm_amux_link_used) used = 0;
  g_modem_opened = 0;
  return 0;
}

// Returns the COM's id, or 0 on failure. Registering a name that is already present returns the
// existing id and keeps the port functions stored first; the new ones are dropped.
extern "C" uint32_t tp_atiext_register_com(const acm_port_oper_st* port_oper) {
  if (!tp_atiext_is_inited()) {
    TAVD_LOG("[ATIEXT][FLOW]: atiext not inited\n");
    return 0;
  }
  if (port_oper == nullptr || port_oper->open == nullptr || port_oper->close == nullptr ||
      port_oper->receive == nullptr || port_oper->send == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: Register a COM unsuccessful!--input parameter not vaild.\n");
    return 0;
  }
  char name[ACM_COM_NAME_LEN];
  copy_name(name, sizeof(name), port_oper->name, ACM_COM_NAME_LEN - 1);

  std::lock_guard<std::mutex> lock(g_registry_lock);
  if (is_fixed_word_name(name)) {
    // Here the whole name must match, unlike the substring test above and the shortened comparison
    // in same_name.
    int slot = fixed_slot_of_name(name);
    if (slot < 0) {
      TAVD_LOG("[ATIEXT][FLOW]: Register a COM unsuccessful!--exceed the maxmum number of NVRAM "
               "COM supported.\n");
      return 0;
    }
    acm_com_info_t& c = acm_com_info_st[slot];
    if (c.com_id != 0 && same_name(c.name, name)) return c.com_id;
    fill_slot(c, static_cast<uint32_t>(slot), name, port_oper);
    return c.com_id;
  }
  // The scan runs on after finding a free slot, because the same name may sit further up. If the
  // first dynamic slot was released while the name is held by the second, the second one's id is
  // returned and no duplicate is made.
  int free_slot = -1;
  for (uint32_t n = ACM_DYNAMIC_COM_FIRST; n < ACM_COM_MAX; ++n) {
    acm_com_info_t& c = acm_com_info_st[n];
    if (c.com_id != 0 && same_name(c.name, name)) return c.com_id;
    if (free_slot < 0 && c.com_id == 0 && c.name[0] == 0) free_slot = static_cast<int>(n);
  }
  if (free_slot < 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Register a COM unsuccessful!--exceed the maxmum number of register "
             "COM supported.\n");
    return 0;
  }
  fill_slot(acm_com_info_st[free_slot], static_cast<uint32_t>(free_slot), name, port_oper);
  return acm_com_info_st[free_slot].com_id;
}

extern "C" int32_t tp_atiext_get_com_index_by_com_id(uint32_t com_id, uint8_t* index) {
  // Free slots have id 0, so a search for 0 would otherwise match the first of them.
  if (com_id == 0 || index == nullptr) return -1;
  for (uint32_t i = 0; i < ACM_COM_MAX; ++i) {
    if (acm_com_info_st[i].com_id == com_id) {
      *index = static_cast<uint8_t>(i);
      return 0;
    }
  }
  return -1;
}

// Supplies port functions for bridge and TTYTAV names only. Of the fixed names these are BRIDGE0,
// /dev/bridge2 and /dev/TTYTAV01; the others give -1 and have to be registered by a caller that
// brings its own functions. A name such as /dev/TTYTAV02 matches no fixed word and lands in a
// dynamic slot.
extern "C" int32_t acm_register_nvram_configed_com(const char* name) {
  if (name == nullptr) return -1;
  acm_port_oper_st rec{};
  int32_t ok = -1;
  if (strstr(name, "BRIDGE") != nullptr || strstr(name, "bridge") != nullptr) {
    ok = acm_device_port_oper_get(name, &rec);
  } else if (strstr(name, "TTYTAV") != nullptr) {
    ok = acm_pty_port_oper_get(name, &rec);
  }
  if (ok != 0) return -1;
  uint32_t id = tp_atiext_register_com(&rec);
  return id != 0 ? static_cast<int32_t>(id) : -1;
}

// Returns 0 when the threads were started, 1 when the COM is not closed (opening counts too), 2
// when no multiplexer link is free and -1 for other failures.
extern "C" int32_t tp_atiext_open_com(uint32_t com_id, uint32_t mux_flag) {
  if (com_id == ACM_COM_ID_USB) {
    TAVD_LOG("[ATIEXT][FLOW]: USB driver support multi endpoint.\n");
    return -1;
  }
  if (com_id <= ACM_COM_ID_FIXED_MAX) {
    int slot = fixed_slot_of_id(com_id);
    // The result is ignored on purpose: a name without built-in port functions fails here but may
    // have been registered earlier, and the lookup below decides.
    if (slot >= 0) acm_register_nvram_configed_com(kFixedNames[slot]);
  }
  uint8_t index = 0;
  if (tp_atiext_get_com_index_by_com_id(com_id, &index) != 0) {
    TAVD_LOG("[ATIEXT][FLOW]: The com open failed.\n");
    return -1;
  }
  acm_com_info_t& c = acm_com_info_st[index];
  {
    // Testing and setting the status under one lock lets a single caller through. The lock is
    // dropped before the threads start, because acm_init_and_open_com needs the same semaphore.
    SemaLock lock(c.com_sema);
    if (!lock.held()) return -1;
    if (c.com_status != ATIEXT_COM_CLOSE) {
      TAVD_LOG("[ATIEXT][FLOW]: The com has been opened.\n");
      return 1;
    }
    c.com_status = ATIEXT_COM_OPENING;
  }
  if (mux_flag) {
    uint8_t link = take_link();
    if (link == 0) {
      TAVD_LOG("[ATIEXT][FLOW]: Open com failure!--not allow to set mux\n");
      // The COM stays registered, so it can be opened again later, for instance without
      // multiplexing.
      c.com_status = ATIEXT_COM_CLOSE;
      return 2;
    }
    c.mux_link_num = link;
    c.mux_flag = 1;
  }
  register_modem_callbacks();
  if (open_and_start(index) != 0) {
    tp_atiext_unregister_com(com_id);
    return -1;
  }
  return 0;
}

extern "C" int32_t tp_atiext_close_com(uint32_t com_id) {
  if (com_id == ACM_COM_ID_USB) {
    TAVD_LOG("[ATIEXT][FLOW]: USB driver support multi endpoint.\n");
    return -1;
  }
  uint8_t index = 0;
  if (tp_atiext_get_com_index_by_com_id(com_id, &index) != 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Close com failure--the com doesn't esxit\n");
    return -1;
  }
  acm_com_info_t& c = acm_com_info_st[index];
  // Closing a closed COM counts as success and leaves its registration in place, whereas a real
  // close also releases the slot and ends the id.
  if (c.com_status == ATIEXT_COM_CLOSE) {
    TAVD_LOG("[ATIEXT][FLOW]: The com has been closed.\n");
    return 0;
  }
  int32_t self = tp_os_thread_self();
  // The COM's own threads cannot wait for themselves to end.
  if (self >= 0 && (self == c.recv_thread_id || self == c.flush_thread_id)) {
    TAVD_LOG("[ATIEXT][FLOW]: Close com failure--can not close the com in itself thread\n");
    return -1;
  }
  if (acm_close_and_release_com(index) != 0) return -1;
  TAVD_LOG("[ATIEXT][FLOW]: The com close successfully.\n");
  return 0;
}

extern "C" int32_t tp_atiext_unregister_com(uint32_t com_id) {
  if (com_id == 0) return -1;
  uint8_t index = 0;
  if (tp_atiext_get_com_index_by_com_id(com_id, &index) != 0) return -1;
  acm_com_info_t& c = acm_com_info_st[index];
  // A COM that is closed or still opening passes this check. In the second case threads may be
  // running, which is why their state is handed to release_slot to decide about the buffer.
  if (c.com_status == ATIEXT_COM_OPEN || c.com_status == ATIEXT_COM_LINK_LOST) {
    TAVD_LOG("[ATIEXT][FLOW]: Unregister a COM unsuccessful!--this com is not closed.\n");
    return -1;
  }
  release_slot(index, thread_ended(c.recv_thread_id) && thread_ended(c.flush_thread_id));
  return 0;
}

extern "C" int32_t tp_atiext_acm_open_modem(void) {
  if (g_modem_opened.exchange(1) != 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Modem has been opened.\n");
    return 0;
  }
  register_modem_callbacks();
  dt_extend_at_cmd_init();

  uint32_t mux_mask = 0;
  // An unreadable multiplexer mask means that no COM is multiplexed, while an unreadable transfer
  // mask below makes the call fail.
  if (tp_nvram_read(NVRAM_ADDR_MUX_COM_MASK, &mux_mask, 0) != 0) mux_mask = 0;
  // Links go out in slot order. With mask 0x600, BRIDGE0 gets link 1 and /dev/bridge2 link 2. With
  // 0x602 the USB bit takes link 1, BRIDGE0 gets link 2 and nothing is left for /dev/bridge2.
  for (uint32_t k = 0; k < ACM_FIXED_COM_NUM; ++k) {
    acm_com_info_t& c = acm_com_info_st[k];
    if ((mux_mask & (1u << k)) == 0 || c.com_status != ATIEXT_COM_CLOSE) continue;
    uint8_t link = take_link();
    if (link == 0) break;
    if (k == kUsbSlot) continue;  // uses up a link number without being marked
    c.mux_link_num = link;
    c.mux_flag = 1;
  }

  uint32_t open_mask = 0;
  if (tp_nvram_read(NVRAM_ADDR_TRANSFER_COM_MASK, &open_mask, 0) != 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Get transfer com from nvram failure\n");
    return -1;
  }
  // The marks from the loop above must be in place by now, as open_and_start reads them. Mask
  // 0x8200 (bits 9 and 15) opens BRIDGE0 and /dev/TTYTAV01; a bit whose name cannot be registered
  // here is skipped.
  for (uint32_t k = 0; k < ACM_FIXED_COM_NUM; ++k) {
    acm_com_info_t& c = acm_com_info_st[k];
    if ((open_mask & (1u << k)) == 0 || k == kUsbSlot || c.com_status != ATIEXT_COM_CLOSE) {
      continue;
    }
    int32_t id = acm_register_nvram_configed_com(kFixedNames[k]);
    if (id <= 0) continue;
    // A fixed name is registered in the slot of its own position, so k is the index and no lookup
    // is needed.
    uint8_t index = static_cast<uint8_t>(k);
    {
      SemaLock lock(c.com_sema);
      // The status is tested again because another thread may have opened the COM since the
      // unlocked test above.
      if (!lock.held() || c.com_status != ATIEXT_COM_CLOSE) continue;
      c.com_status = ATIEXT_COM_OPENING;
    }
    if (open_and_start(index) != 0) tp_atiext_unregister_com(static_cast<uint32_t>(id));
  }
  TAVD_LOG("[ATIEXT][FLOW]: Modem is opened.\n");
  return 0;
}

// ---- Per-index port calls --------------------------------------------------------------------

extern "C" int32_t acm_man_comm_open(const char* name) {
  if (name == nullptr) return -1;
  int slot = find_slot_by_name(name);
  if (slot < 0) return -1;
  acm_com_info_t& c = acm_com_info_st[slot];
  int32_t error = 0;
  int32_t handle = c.port_oper.open(c.name, &error);
  if (error != 0 || handle < 0) return -1;
  // open_and_start polls this field for terminal COMs, and the receive and write calls pass it to
  // the port functions.
  c.dev_handle = handle;
  return handle;
}

extern "C" int32_t acm_man_comm_close(const char* name, int32_t handle) {
  if (name == nullptr) return -1;
  int slot = find_slot_by_name(name);
  if (slot < 0) return -1;
  return acm_com_info_st[slot].port_oper.close(handle);
}

extern "C" int32_t acm_man_comm_receive(uint8_t index, uint8_t* buffer, uint32_t offset,
                                        uint32_t* length_out, int32_t timeout_ms) {
  // A released slot has null port functions, so a late call with its index fails here instead of
  // jumping through a null pointer.
  if (index >= ACM_COM_MAX || acm_com_info_st[index].port_oper.receive == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: acm_man_comm_receive com index %d error\n", index);
    return -1;
  }
  acm_com_info_t& c = acm_com_info_st[index];
  return c.port_oper.receive(c.dev_handle, buffer, offset, length_out, timeout_ms);
}

extern "C" int32_t acm_man_comm_write(uint8_t index, const uint8_t* data, uint32_t offset,
                                      uint32_t length, int32_t timeout_ms) {
  if (index >= ACM_COM_MAX || acm_com_info_st[index].port_oper.send == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: acm_man_comm_write com index %d error\n", index);
    return -1;
  }
  acm_com_info_t& c = acm_com_info_st[index];
  return c.port_oper.send(c.dev_handle, data, offset, length, timeout_ms);
}

// ---- Used by the COM's threads ---------------------------------------------------------------

extern "C" int32_t acm_init_and_open_com(uint8_t index) {
  if (index >= ACM_COM_MAX) return -1;
  acm_com_info_t& c = acm_com_info_st[index];
  // Held through the whole open, so the status cannot change under another holder of the semaphore
  // between the device open and the switch to open.
  SemaLock lock(c.com_sema);
  if (!lock.held()) return -1;
  if (!c.mux_flag) {
    if (acm_man_comm_open(c.name) == -1) {
      TAVD_LOG("[ATIEXT][FLOW]: Init and open com failure!-com open failure\n");
      return -1;
    }
  } else {
    uint8_t link = c.mux_link_num;
    if (link != 1 && link != 2) {
      TAVD_LOG("[ATIEXT][FLOW]: Init and open amux com unsuccessfully!--only support two amux "
               "coms\n");
      return -1;
    }
    if (atiext_amux_open(link, index) != 0) return -1;
  }
  // The extra zeroed byte leaves a terminator even after recv_buf_size bytes of data. The status
  // turns to open only once the buffer exists.
  c.recv_buffer = static_cast<uint8_t*>(calloc(1, c.recv_buf_size + c.recv_offset + 1));
  if (c.recv_buffer == nullptr) return -1;
  c.com_status = ATIEXT_COM_OPEN;
  post_status(c, 1);
  return 0;
}

extern "C" int32_t acm_close_and_release_com(uint8_t index) {
  if (index >= ACM_COM_MAX) return -1;
  acm_com_info_t& c = acm_com_info_st[index];
  // The threads are stopped before the COM lock is taken: the receive thread may itself be
  // waiting for that lock in its device open.
  bool ended = stop_com_threads(c, index);
  uint8_t channels[ATIEXT_CHANNEL_MAX];
  int32_t n = atiext_get_com_channels(index, channels);
  for (int32_t i = 0; i < n; ++i) atiext_close_channel(channels[i]);
  {
    SemaLock lock(c.com_sema);
    if (!c.mux_flag) {
      // The device is left open when a thread outlived the stop, since that thread may still be
      // using the handle; the record forgets the handle either way.
      if (ended && c.dev_handle != -1) c.port_oper.close(c.dev_handle);
      c.dev_handle = -1;
    } else {
      atiext_amux_close(c.mux_link_num);
    }
    c.com_status = ATIEXT_COM_CLOSE;
    TAVD_LOG("[ATIEXT][GVAL]: acm_com_info_st[%d].com_status = ATIEXT_COM_CLOSE\n", index);
    // Has to come before release_slot, which clears the id that the message carries.
    post_status(c, 0);
  }
  release_slot(index, ended);
  TAVD_LOG("[ATIEXT][FLOW]: Close and release com successfully!\n");
  return 0;
}

extern "C" uint8_t acm_get_com_index_by_record(const void* com_record) {
  // Turns the record pointer that the COM threads receive as their argument back into a slot
  // number: &acm_com_info_st[3] gives 3. Null and pointers outside the table give
  // ACM_COM_INDEX_NONE.
  const auto* p = static_cast<const acm_com_info_t*>(com_record);
  if (p < acm_com_info_st || p >= acm_com_info_st + ACM_COM_MAX) return ACM_COM_INDEX_NONE;
  return static_cast<uint8_t>(p - acm_com_info_st);
}

extern "C" uint8_t acm_get_com_index_by_recv_thread(void) {
  int32_t self = tp_os_thread_self();
  if (self < 0) return ACM_COM_INDEX_NONE;
  for (uint32_t i = 0; i < ACM_COM_MAX; ++i) {
    if (acm_com_info_st[i].com_id != 0 && acm_com_info_st[i].recv_thread_id == self) {
      return static_cast<uint8_t>(i);
    }
  }
  return ACM_COM_INDEX_NONE;
}

extern "C" void acm_com_wake_flush(uint8_t index) {
  if (index >= ACM_COM_MAX) return;
  int32_t sema = acm_com_info_st[index].flush_sema;
  // Posting only at count 0 keeps wake-ups from piling up: several calls before the flush thread
  // runs normally leave one post.
  if (sema >= 0 && tp_os_sema_count_get(sema) == 0) tp_os_sema_put(sema);
}

// ---- Port operation sets ---------------------------------------------------------------------

namespace {

int32_t fill_ops(const char* name, acm_port_open_fn open, acm_port_close_fn close,
                 acm_port_recv_fn receive, acm_port_send_fn send, uint32_t size,
                 acm_port_oper_st* out) {
  if (name == nullptr || out == nullptr) return -1;
  *out = acm_port_oper_st{{}, open, close, receive, send, size};
  copy_name(out->name, sizeof(out->name), name, ACM_COM_NAME_LEN - 1);
  return 0;
}

}  // namespace

extern "C" int32_t acm_pty_port_oper_get(const char* name, acm_port_oper_st* out) {
  return fill_ops(name, pty_open, pty_close, pty_recv, pty_send, ACM_PTY_RECV_BUF_SIZE, out);
}

extern "C" int32_t acm_device_port_oper_get(const char* name, acm_port_oper_st* out) {
  return fill_ops(name, dev_open, dev_close, dev_recv, dev_send, ACM_DEVICE_RECV_BUF_SIZE, out);
}

// ---- AT pseudo-terminals ---------------------------------------------------------------------

extern "C" int32_t tp_pty_init(void) {
  uint32_t count = kt_tav_cfg_st.tty_num;
  if (count > ACM_PTY_COM_MAX) count = ACM_PTY_COM_MAX;
  for (uint32_t i = 0; i < count; ++i) {
    const kt_tav_tty_cfg_t& tty = kt_tav_cfg_st.tty_info[i];
    char name[ACM_COM_NAME_LEN];
    copy_name(name, sizeof(name), tty.name, ACM_COM_NAME_LEN - 1);
    if (name[0] == 0) {
      TAVD_LOG("[ATIEXT][FLOW]: TTY name %d is empty.\n", i);
      continue;
    }
    struct stat st;
    int slot = find_slot_by_name(name);
    bool open_already = slot >= 0 && acm_com_info_st[slot].com_status != ATIEXT_COM_CLOSE;
    // lstat looks at the link itself, so a leftover mapping is found even when its target is gone.
    // It is removed before the open, but not while the COM is in use, as that would take the name
    // away from a live terminal.
    if (lstat(name, &st) == 0 && !open_already) {
      tp_man_pty_record_st rec;
      memset(&rec, 0, sizeof(rec));
      copy_name(rec.mapping_name, sizeof(rec.mapping_name), name, sizeof(rec.mapping_name) - 1);
      if (pty_close_single_expand(&rec) == -1) {
        TAVD_LOG("[ATIEXT][FLOW]: delete_pts_mapping TTY %s is fail!!!\n", name);
      }
    }
    acm_port_oper_st ops;
    acm_pty_port_oper_get(name, &ops);
    uint32_t id = tp_atiext_register_com(&ops);
    if (id == 0) {
      TAVD_LOG("[ATIEXT][FLOW]: pty register unsuccessfully.==>%d.\n", i);
      continue;
    }
    // The entry keeps the position of the configuration entry, so skipped terminals leave zeroed
    // gaps, which tp_pty_close_all passes over. It is filled before the open and stays even if
    // that fails.
    pty_com_info[i].com_id = id;
    copy_name(pty_com_info[i].name, sizeof(pty_com_info[i].name), name, ACM_COM_NAME_SIGNIFICANT);
    pty_com_info[i].mux_flag = tty.mux_flag;
    if (tp_atiext_open_com(id, tty.mux_flag) == -1) {
      TAVD_LOG("[ATIEXT][FLOW]: Open pty fail==>%d.\n", i);
    }
  }
  return 0;
}

extern "C" void tp_pty_close_all(void) {
  for (auto& entry : pty_com_info) {
    if (entry.com_id == 0) continue;
    uint8_t index = 0;
    if (tp_atiext_get_com_index_by_com_id(entry.com_id, &index) == 0) {
      acm_com_info_t& c = acm_com_info_st[index];
      // The exchange hands the handle to one caller only, so a close that comes later sees -1 and
      // does not close it twice. Threads, buffer and registration are not touched here.
      int32_t handle = c.dev_handle.exchange(-1);
      if (handle != -1 && c.port_oper.close != nullptr) c.port_oper.close(handle);
    }
    memset(&entry, 0, sizeof(entry));
  }
  tp_os_queue_finalize();
}

// ---- Multiplexer callbacks -------------------------------------------------------------------

extern "C" int32_t atiext_acm_change_state_cb(uint8_t link_id, uint8_t state, uint8_t flag) {
  return change_state(1, link_id, state, flag);
}

extern "C" int32_t atiext_acm_change_state_cb2(uint8_t link_id, uint8_t state, uint8_t flag) {
  return change_state(2, link_id, state, flag);
}
