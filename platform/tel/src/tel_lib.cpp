// Per-phone telephony library. Built twice (TEL_LIB_PHONE 0 and 1) into two shared objects;
// each copy keeps its own state. Talks to the modem over one link connection per AT channel
// (channel 0 is the library's own command channel and carries unsolicited results).
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tav/msim_link.h"
#include "tel/tel_api.h"

#ifndef TEL_LIB_PHONE
#error "TEL_LIB_PHONE must be 0 or 1"
#endif

// Turns the exported tel_* calls into packets on msim link connections and hands back what the
// modem answers. A synchronous command registers a Pending entry, sends, and sleeps on cv until
// the reader thread has filled that entry; other answers go to the registered callback, and
// unsolicited results and call-end records go to the post entry. The shared Lib object keeps this
// state under mu, which is released before a callback or the post entry runs. Commands need a
// successful tel_init first, and tel_release clears the callback, so it must be registered again
// after the next tel_init.
#define TEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kPhone = TEL_LIB_PHONE;
constexpr int kInitWaitMs = 10000;
constexpr int kReconnectMs = 500;
constexpr uint32_t kMaxChannel = 255;
#if TEL_LIB_PHONE == 0
constexpr const char* kTag = "tav_TEL";
#else
constexpr const char* kTag = "tav_TEL1";
#endif

#define TEL_LOG(prio, ...) __android_log_print(prio, kTag, __VA_ARGS__)

// Shared by the conns map, the senders and the reader's snapshot. The descriptor closes when the
// last holder lets go, so its number cannot be reused while another thread still polls or sends on
// it.
struct Conn {
  int fd = -1;
  uint32_t channel = 0;
  ~Conn() {
    if (fd >= 0) close(fd);
  }
};

struct Pending {
  std::string data;
  bool done = false;
  int32_t result = 0;
};

struct Lib {
  std::mutex mu;
  std::condition_variable cv;  // a pending synchronous command finished
  bool inited = false;
  tel_msg_post_fn post = nullptr;
  tel_ati_rsp_cb_fn callback = nullptr;
  std::map<uint32_t, std::shared_ptr<Conn>> conns;                     // by channel
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<Pending>> pending;  // (channel, op)
  std::thread reader;
  std::atomic<bool> stop{false};
  int wake[2] = {-1, -1};
  // Starts at the clock's epoch, so the first reconnect after a hang-up is tried at once; a failed
  // try moves it forward.
  std::chrono::steady_clock::time_point next_reconnect{};
};

Lib& lib() {
  static Lib* l = new Lib();  // never destroyed: the reader may outlive static destruction
  return *l;
}

// One byte is enough to end the reader's poll. The pipe is non-blocking, so a full one cannot
// stall the caller, which holds mu, and a full pipe wakes the reader anyway.
void wake_reader(Lib& l) {
  if (l.wake[1] >= 0) {
    char c = 1;
    ssize_t n = write(l.wake[1], &c, 1);
    (void)n;
  }
}

// Fails every pending command of a channel (l.mu held).
void fail_pending_locked(Lib& l, uint32_t channel, int32_t result) {
  // Entries are marked here but erased by the sync_send that waits on them. One that is already
  // done keeps its result, so an answer completed just before the hang-up still counts.
  for (auto& kv : l.pending) {
    if (kv.first.first == channel && !kv.second->done) {
      kv.second->done = true;
      kv.second->result = result;
    }
  }
  l.cv.notify_all();
}

// Drops a channel's connection (l.mu held); the reader closes the descriptor.
void drop_conn_locked(Lib& l, uint32_t channel) {
  auto it = l.conns.find(channel);
  if (it == l.conns.end()) return;
  // Shutting down instead of closing makes the reader's poll return while its snapshot may still
  // hold the Conn. The reader then finds the map entry gone and skips its own clean-up.
  shutdown(it->second->fd, SHUT_RDWR);
  l.conns.erase(it);
  fail_pending_locked(l, channel, TEL_ERR_LINK);
}

// Returns the channel's connection, connecting when needed (l.mu held).
std::shared_ptr<Conn> conn_locked(Lib& l, uint32_t channel, int wait_ms, int32_t* error) {
  auto it = l.conns.find(channel);
  if (it != l.conns.end()) return it->second;
  int32_t hello = 0;
  int fd = msim::connect_modem(kPhone, channel, "tel", wait_ms, &hello);
  if (fd < 0) {
    *error = fd == -2 ? TEL_ERR_REFUSED : TEL_ERR_LINK;
    return nullptr;
  }
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->channel = channel;
  l.conns[channel] = c;
  // The reader polls a snapshot of the connections, so without this it would not watch the new one
  // until something else ended its wait.
  wake_reader(l);
  return c;
}

void post_message(Lib& l, uint32_t msg_id, std::vector<uint8_t>& data) {
  tel_msg_post_fn post;
  {
    // The pointer is copied under mu but called without it, so the post entry can call back into
    // the library without deadlocking on a non-recursive mutex. The data lives only for the
    // duration of the call.
    std::lock_guard<std::mutex> g(l.mu);
    post = l.post;
  }
  if (post == nullptr) {
    TEL_LOG(ANDROID_LOG_WARN, "no post entry: message 0x%x dropped", msg_id);
    return;
  }
  post(msg_id, data.data(), static_cast<uint32_t>(data.size()));
}

void deliver(Lib& l, uint32_t channel, const uint8_t* text, size_t length, uint8_t flag) {
  tel_ati_rsp_cb_fn cb;
  {
    std::lock_guard<std::mutex> g(l.mu);
    cb = l.callback;
  }
  if (cb == nullptr) {
    TEL_LOG(ANDROID_LOG_WARN, "no response callback: %zu bytes for channel %u dropped", length,
            channel);
    return;
  }
  // The callback owns this malloc'ed copy and has to free it. The added zero is not counted: a
  // 4-byte chunk takes 5 bytes and is reported as 4. A line flag passes null and length 0.
  uint8_t* copy = nullptr;
  if (text != nullptr) {
    copy = static_cast<uint8_t*>(malloc(length + 1));
    if (copy == nullptr) return;
    memcpy(copy, text, length);
    copy[length] = '\0';
  }
  cb(channel, copy, static_cast<uint32_t>(length), flag);
}

void handle_packet(Lib& l, uint32_t channel, const msim::Header& h,
                   const std::vector<uint8_t>& payload) {
  switch (h.type) {
    case msim::kAtRsp: {
      {
        std::lock_guard<std::mutex> g(l.mu);
        // An entry means that sync_send is still waiting, so chunks are collected until one
        // carries kFlagLast. Without an entry, as after tel_ati_data_send or when an answer comes
        // after its time-out, the text goes to the callback instead.
        auto it = l.pending.find({channel, h.op_id});
        if (it != l.pending.end()) {
          it->second->data.append(payload.begin(), payload.end());
          if (h.flags & msim::kFlagLast) {
            it->second->done = true;
            it->second->result = 0;
            l.cv.notify_all();
          }
          return;
        }
      }
      if (!payload.empty()) deliver(l, channel, payload.data(), payload.size(), 0);
      return;
    }
    case msim::kUrc: {
      // The extra zero byte ends the text and counts in the posted length: a 12-byte result is
      // posted as the head plus 13 bytes.
      std::vector<uint8_t> msg(sizeof(tel_msg_urc_ind_st) + payload.size() + 1, 0);
      tel_msg_urc_ind_st head{kPhone, 0};
      memcpy(msg.data(), &head, sizeof(head));
      memcpy(msg.data() + sizeof(head), payload.data(), payload.size());
      post_message(l, TEL_MSG_URC_IND, msg);
      return;
    }
    case msim::kLineFlag:
      // Zero is kept out because flag 0 marks a text answer, and larger values would be cut by the
      // cast: 0x103 would arrive as 3.
      if (h.result > 0 && h.result <= 0xFF) {
        deliver(l, h.channel, nullptr, 0, static_cast<uint8_t>(h.result));
      }
      return;
    case msim::kCeer: {
      tel_msg_ceer_ind_st rec{};
      rec.phone_id = kPhone;
      rec.channel_id = static_cast<uint8_t>(h.channel);
      // Text that fills the field has no terminating zero, so receivers must go by text_length.
      size_t n = payload.size() < sizeof(rec.text) ? payload.size() : sizeof(rec.text);
      memcpy(rec.text, payload.data(), n);
      rec.text_length = static_cast<uint16_t>(n);
      std::vector<uint8_t> msg(sizeof(rec));
      memcpy(msg.data(), &rec, sizeof(rec));
      post_message(l, TEL_MSG_CEER_INFO_IND, msg);
      return;
    }
    default:
      TEL_LOG(ANDROID_LOG_WARN, "unexpected packet type %u on channel %u", h.type, channel);
  }
}

void reader_main() {
  Lib& l = lib();
  std::vector<uint8_t> payload;
  while (!l.stop.load()) {
    std::vector<std::shared_ptr<Conn>> conns;
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> g(l.mu);
      // The command channel comes back by itself after the modem hung it up.
      if (l.inited && l.conns.count(0) == 0 &&
          std::chrono::steady_clock::now() >= l.next_reconnect) {
        int32_t err = 0;
        // The try is made with a wait of 0 because mu is held, and a longer one would hold up the
        // other calls.
        if (conn_locked(l, 0, 0, &err) == nullptr) {
          l.next_reconnect = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReconnectMs);
        }
      }
      for (auto& kv : l.conns) conns.push_back(kv.second);
      // Only a reconnect that is due needs a time-out; otherwise the wait lasts until a
      // packet, a hang-up or the wake pipe (new channel, stop) ends it.
      if (l.inited && l.conns.count(0) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              l.next_reconnect - std::chrono::steady_clock::now())
                              .count();
        // Right after a failed try, left is near 500 and poll sleeps about that long. Once the
        // time has passed it gives 0, so the loop comes round at once and tries again.
        timeout_ms = left <= 0 ? 0 : (left > kReconnectMs ? kReconnectMs : static_cast<int>(left));
      } else {
        timeout_ms = -1;
      }
    }
    std::vector<struct pollfd> fds;
    fds.push_back({l.wake[0], POLLIN, 0});
    for (auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
    int rc = poll(fds.data(), fds.size(), timeout_ms);
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(l.wake[0], buf, sizeof(buf)) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      const auto& c = conns[i - 1];
      for (;;) {
        msim::Header h{};
        int r = msim::recv_packet(c->fd, &h, &payload, 0);
        if (r == 0) break;
        if (r < 0) {
          std::lock_guard<std::mutex> g(l.mu);
          auto it = l.conns.find(c->channel);
          // The channel may have been dropped and opened again since the snapshot. Comparing the
          // objects keeps the old connection's hang-up from erasing the new one.
          if (it != l.conns.end() && it->second == c) {
            TEL_LOG(ANDROID_LOG_INFO, "modem closed channel %u", c->channel);
            l.conns.erase(it);
            fail_pending_locked(l, c->channel, TEL_ERR_LINK);
          }
          break;
        }
        handle_packet(l, c->channel, h, payload);
      }
    }
  }
}

// Reads phone_id through the common head, so a request struct checked here must begin with the
// fields of tel_req_head_st.
bool phone_ok(const void* req) {
  return req != nullptr && static_cast<const tel_req_head_st*>(req)->phone_id == kPhone;
}

// Synchronous command on a channel.
int32_t sync_send(uint32_t channel, uint16_t op_id, const char* command, uint32_t length,
                  uint32_t timeout_ms, tel_ati_sync_rsp_st* rsp) {
  if (command == nullptr || length == 0 || rsp == nullptr || rsp->buffer == nullptr ||
      rsp->size == 0 || channel > kMaxChannel || length > msim::kMaxPayload) {
    return TEL_ERR_PARAM;
  }
  rsp->buffer[0] = '\0';
  Lib& l = lib();
  std::unique_lock<std::mutex> lk(l.mu);
  if (!l.inited) return TEL_ERR_NOT_INIT;
  int32_t err = 0;
  auto c = conn_locked(l, channel, 0, &err);
  if (c == nullptr) return err;
  const std::pair<uint32_t, uint32_t> key{channel, op_id};
  if (l.pending.count(key) != 0) return TEL_ERR_PARAM;  // the same operation twice
  auto p = std::make_shared<Pending>();
  // mu stays held from here until the wait releases it, so the reader cannot finish the entry
  // before the wait begins and no wake-up is lost.
  l.pending[key] = p;
  msim::Header h{};
  h.type = msim::kAt;
  h.flags = msim::kFlagSync;
  h.phone = kPhone;
  h.channel = channel;
  h.op_id = op_id;
  int32_t result;
  if (!msim::send_packet(c->fd, h, command, length)) {
    result = TEL_ERR_LINK;
  } else {
    auto done = [&] { return p->done; };
    if (timeout_ms == TEL_TIMEOUT_FOREVER) {
      l.cv.wait(lk, done);
    } else {
      l.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), done);
    }
    // A hang-up also ends the wait, with TEL_ERR_LINK as the result. Chunks that came before a
    // time-out are discarded with the entry.
    result = p->done ? p->result : TEL_ERR_TIMEOUT;
  }
  l.pending.erase(key);
  if (result == 0) {
    // One byte is kept for the zero: a size of 8 takes at most 7 bytes of the answer.
    size_t n = p->data.size() < rsp->size - 1 ? p->data.size() : rsp->size - 1;
    memcpy(rsp->buffer, p->data.data(), n);
    rsp->buffer[n] = '\0';
  }
  return result;
}

}  // namespace

TEL_EXPORT int32_t tel_init(tel_init_req_st* req) {
  if (!phone_ok(req)) return TEL_ERR_PARAM;
  Lib& l = lib();
  std::lock_guard<std::mutex> g(l.mu);
  // A repeated call succeeds without connecting and keeps the first msg_post.
  if (l.inited) return 0;
  if (l.wake[0] < 0 && pipe2(l.wake, O_CLOEXEC | O_NONBLOCK) != 0) return TEL_ERR_FAIL;
  int32_t err = 0;
  if (conn_locked(l, 0, kInitWaitMs, &err) == nullptr) {
    TEL_LOG(ANDROID_LOG_ERROR, "phone %u: modem not reachable (%d)", kPhone, err);
    return err;
  }
  uint32_t list_len = 0;
  // The limit of 64 ends the count even on a circular list. The count is only logged, and the list
  // is not kept after the call.
  for (const tel_access_node_st* n = req->access_list; n != nullptr && list_len < 64; n = n->next) {
    list_len++;
  }
  TEL_LOG(ANDROID_LOG_INFO, "phone %u up: access list of %u, pri_flag %u", kPhone, list_len,
          req->pri_flag);
  l.post = req->msg_post;
  l.inited = true;
  l.stop.store(false);
  if (!l.reader.joinable()) l.reader = std::thread(reader_main);
  return 0;
}

TEL_EXPORT int32_t tel_release(tel_release_req_st* req) {
  if (!phone_ok(req)) return TEL_ERR_PARAM;
  Lib& l = lib();
  std::thread reader;
  {
    std::lock_guard<std::mutex> g(l.mu);
    // With inited false the reader no longer reconnects channel 0. Dropping the connections below
    // wakes waiting synchronous commands with TEL_ERR_LINK.
    l.inited = false;
    while (!l.conns.empty()) drop_conn_locked(l, l.conns.begin()->first);
    l.post = nullptr;
    l.callback = nullptr;
    l.stop.store(true);
    // The thread is moved out so that it can be joined after mu is released; the reader needs mu
    // to finish its pass.
    reader.swap(l.reader);
    wake_reader(l);
  }
  // Not from the reader itself (a callback calling release): it ends on the stop flag.
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();
    } else {
      reader.join();
    }
  }
  return 0;
}

TEL_EXPORT int32_t tel_state_query(tel_state_query_req_st* req, tel_state_query_rsp_st* rsp) {
  if (!phone_ok(req) || rsp == nullptr) return TEL_ERR_PARAM;
  Lib& l = lib();
  std::lock_guard<std::mutex> g(l.mu);
  // Reads as down between a hang-up of channel 0 and the reader's successful reconnect, although
  // the library stays initialised.
  rsp->state = (l.inited && l.conns.count(0) != 0) ? TEL_STATE_UP : TEL_STATE_DOWN;
  return 0;
}

TEL_EXPORT int32_t tel_ati_chl_open(tel_ati_chl_req_st* req) {
  if (!phone_ok(req) || req->channel_id == 0) return TEL_ERR_PARAM;
  Lib& l = lib();
  std::lock_guard<std::mutex> g(l.mu);
  if (!l.inited) return TEL_ERR_NOT_INIT;
  int32_t err = 0;
  return conn_locked(l, req->channel_id, 0, &err) != nullptr ? 0 : err;
}

TEL_EXPORT int32_t tel_ati_chl_close(tel_ati_chl_req_st* req) {
  if (!phone_ok(req) || req->channel_id == 0) return TEL_ERR_PARAM;
  Lib& l = lib();
  std::lock_guard<std::mutex> g(l.mu);
  drop_conn_locked(l, req->channel_id);
  wake_reader(l);
  return 0;
}

TEL_EXPORT int32_t tel_ati_cb_reg(tel_ati_cb_reg_req_st* req) {
  if (!phone_ok(req)) return TEL_ERR_PARAM;
  Lib& l = lib();
  std::lock_guard<std::mutex> g(l.mu);
  l.callback = req->callback;
  return 0;
}

TEL_EXPORT int32_t tel_ati_sync_cmd_send(tel_ati_sync_cmd_req_st* req, tel_ati_sync_rsp_st* rsp) {
  if (!phone_ok(req)) return TEL_ERR_PARAM;
  return sync_send(0, req->oper_id, req->command, req->length, req->timeout_ms, rsp);
}

TEL_EXPORT int32_t tel_ati_sync_cmd_send_on_spec_channel(tel_ati_sync_chl_cmd_req_st* req,
                                                        tel_ati_sync_rsp_st* rsp) {
  if (!phone_ok(req)) return TEL_ERR_PARAM;
  return sync_send(req->channel_id, req->oper_id, req->command, req->length, req->timeout_ms,
                   rsp);
}

TEL_EXPORT int32_t tel_ati_data_send(tel_ati_data_req_st* req) {
  if (!phone_ok(req) || req->data == nullptr || req->length == 0) return TEL_ERR_PARAM;
  Lib& l = lib();
  std::lock_guard<std::mutex> g(l.mu);
  if (!l.inited) return TEL_ERR_NOT_INIT;
  int32_t err = 0;
  auto c = conn_locked(l, req->channel_id, 0, &err);
  if (c == nullptr) return err;
  msim::Header h{};
  h.type = msim::kAt;
  h.phone = kPhone;
  h.channel = req->channel_id;
  h.op_id = req->oper_id;
  // Success means only that the packet was sent; no Pending entry exists, so the answer comes
  // through the callback.
  return msim::send_packet(c->fd, h, req->data, req->length) ? 0 : TEL_ERR_LINK;
}
