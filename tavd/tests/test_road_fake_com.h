// A COM of tavd over a scripted in-process port, for tests of the AT road: the test feeds
// received bytes (or a link loss) and reads what the flush path wrote. The COM is
// registered and opened through the real registry, so its receive and flush threads are
// the daemon's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "tavd/channel.h"
#include "tavd/com.h"
#include "tavd/response.h"

namespace road_test {

struct FakePort {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> input;  // each entry is one read; "" stands for a link loss
  std::string output;
  bool blocked = false;  // writes wait while set (a client that stops reading)
  int blocked_writers = 0;
  int opens = 0;
};

// Lives for the whole process: the COM's threads still use it while the process exits.
inline FakePort& port() {
  static FakePort* p = new FakePort;
  return *p;
}

inline int32_t fake_open(const char*, int32_t* error) {
  std::lock_guard<std::mutex> lock(port().mu);
  ++port().opens;
  if (error != nullptr) *error = 0;
  return 7;
}

inline int32_t fake_close(int32_t) { return 0; }

inline int32_t fake_recv(int32_t, uint8_t* buffer, uint32_t offset, uint32_t* length_out,
                         int32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(port().mu);
  if (length_out != nullptr) *length_out = 0;
  if (!port().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [] { return !port().input.empty(); })) {
    return 0;
  }
  std::string chunk = port().input.front();
  port().input.pop_front();
  port().cv.notify_all();
  if (chunk.empty()) return -10;
  if (chunk.size() > 3000) {
    port().input.push_front(chunk.substr(3000));
    chunk.resize(3000);
  }
  memcpy(buffer + offset, chunk.data(), chunk.size());
  if (length_out != nullptr) *length_out = static_cast<uint32_t>(chunk.size());
  return static_cast<int32_t>(chunk.size());
}

inline int32_t fake_send(int32_t, const uint8_t* data, uint32_t offset, uint32_t length,
                         int32_t) {
  std::unique_lock<std::mutex> lock(port().mu);
  ++port().blocked_writers;
  port().cv.notify_all();
  port().cv.wait(lock, [] { return !port().blocked; });
  --port().blocked_writers;
  port().output.append(reinterpret_cast<const char*>(data) + offset, length);
  port().cv.notify_all();
  return static_cast<int32_t>(length);
}

inline void feed(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(port().mu);
  port().input.push_back(bytes);
  port().cv.notify_all();
}

inline void feed_link_loss() { feed(std::string()); }

// Writes wait while blocked is set (a client that stops reading).
inline void set_blocked(bool blocked) {
  std::lock_guard<std::mutex> lock(port().mu);
  port().blocked = blocked;
  port().cv.notify_all();
}

// Waits (generously) until a write waits on the blocked port.
inline bool wait_writer_blocked() {
  std::unique_lock<std::mutex> lock(port().mu);
  return port().cv.wait_for(lock, std::chrono::seconds(20),
                            [] { return port().blocked_writers > 0; });
}

// Waits (generously) until the receive thread has taken every fed read.
inline bool wait_input_taken() {
  std::unique_lock<std::mutex> lock(port().mu);
  return port().cv.wait_for(lock, std::chrono::seconds(20), [] { return port().input.empty(); });
}

// Waits (generously) until the port got at least `want` bytes, then takes them.
inline std::string take_output(size_t want) {
  std::unique_lock<std::mutex> lock(port().mu);
  port().cv.wait_for(lock, std::chrono::seconds(20), [&] { return port().output.size() >= want; });
  const size_t n = std::min(want, port().output.size());
  std::string out = port().output.substr(0, n);
  port().output.erase(0, n);
  return out;
}

// Where two texts first differ, shown briefly (long texts would flood the report).
inline std::string first_difference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return std::string();
  auto around = [i](const std::string& s) {
    const size_t from = i < 20 ? 0 : i - 20;
    return ::testing::PrintToString(s.substr(from, 60));
  };
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(want.size()) +
         ": got " + around(got) + ", want " + around(want);
}

// Expects exactly `text` as the next bytes written.
inline void expect_output(const std::string& text) {
  EXPECT_EQ(first_difference(take_output(text.size()), text), "");
}

// Opens the scripted COM (once per test process) and returns its index.
inline uint8_t open_fake_com() {
  static uint8_t index = [] {
    EXPECT_EQ(tp_atiext_init(), 0);
    acm_port_oper_st ops;
    memset(&ops, 0, sizeof(ops));
    strcpy(ops.name, "roadtest");
    ops.open = fake_open;
    ops.close = fake_close;
    ops.receive = fake_recv;
    ops.send = fake_send;
    ops.recv_buf_size = 3100;
    const uint32_t id = tp_atiext_register_com(&ops);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(tp_atiext_open_com(id, 0), 0);
    uint8_t idx = ACM_COM_INDEX_NONE;
    EXPECT_EQ(tp_atiext_get_com_index_by_com_id(id, &idx), 0);
    return idx;
  }();
  return index;
}

// The channel bound to the scripted COM (bound by its first received line).
inline uint8_t bound_channel(uint8_t com_index) {
  uint8_t channels[ATIEXT_CHANNEL_MAX];
  if (atiext_get_com_channels(com_index, channels) <= 0) return 0;
  return channels[0];
}

// Hands text to the modem response callback as the telephony library would.
inline int32_t modem_says(uint8_t channel_id, const std::string& text) {
  auto* copy = static_cast<uint8_t*>(malloc(text.size() + 1));
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return atiext_acm_modem_response_cb(channel_id, copy, static_cast<uint32_t>(text.size()), 0);
}

inline int32_t modem_flag(uint8_t channel_id, uint8_t flag) {
  return atiext_acm_modem_response_cb(channel_id, nullptr, 0, flag);
}

}  // namespace road_test
