// Multiplexer instance over a socket pair against the modem-side peer: pass-through in
// transparent mode, and in multiplexed mode DLC set-up and release, AT text on several DLCs,
// the control channel and the close-down.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "tavd/mux.h"
#include "tavd_test_env.h"
#include "test_mux_peer.h"

namespace {

using mux_peer::Bytes;
using mux_peer::Frame;
using mux_peer::frame;
using mux_peer::text;

std::atomic<int> g_device_fd{-1};
std::mutex g_state_mutex;
std::vector<std::tuple<int, int, int>> g_states;  // (dlc, state, flag) of the state callback

int32_t dev_open(const char*) { return dup(g_device_fd.load()); }
int32_t dev_close(int32_t h) { return close(h); }
int32_t dev_read(int32_t h, uint8_t* buffer, uint32_t size, int32_t timeout_ms) {
  pollfd p{h, POLLIN, 0};
  // Woken like the device reads of the platform when the reading thread is deleted.
  if (tp_os_thread_poll(&p, 1, timeout_ms) <= 0) return 0;
  return static_cast<int32_t>(read(h, buffer, size));
}
// A closed gate holds every device write (the send thread blocks) until it opens.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_closed = false;
int g_gate_waiters = 0;

void set_gate(bool closed) {
  std::lock_guard<std::mutex> lock(g_gate_mutex);
  g_gate_closed = closed;
  g_gate_cv.notify_all();
}

int32_t dev_write(int32_t h, const uint8_t* data, uint32_t length, int32_t) {
  {
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    ++g_gate_waiters;
    g_gate_cv.wait(lock, [] { return !g_gate_closed; });
    --g_gate_waiters;
  }
  return static_cast<int32_t>(write(h, data, length));
}
int32_t dev_config(int32_t, uint32_t baud, uint32_t bits, uint32_t parity, uint32_t stop) {
  return baud == 115200 && bits == 8 && parity == 0 && stop == 1 ? 0 : -1;
}
int32_t state_cb(uint8_t dlc, uint8_t state, uint8_t flag) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_states.emplace_back(dlc, state, flag);
  return 0;
}
bool state_seen(int dlc, int state) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  for (const auto& s : g_states) {
    if (std::get<0>(s) == dlc && std::get<1>(s) == state && std::get<2>(s) == 0) return true;
  }
  return false;
}

class MuxInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    tavd_test_init();
    g_device_fd = peer_.device_fd();
    {
      std::lock_guard<std::mutex> lock(g_state_mutex);
      g_states.clear();
    }
    ASSERT_EQ(amux_register_open_comm_func(dev_open), 0);
    ASSERT_EQ(amux_register_close_comm_func(dev_close), 0);
    ASSERT_EQ(amux_register_read_comm_func(dev_read), 0);
    ASSERT_EQ(amux_register_write_comm_func(dev_write), 0);
    ASSERT_EQ(amux_register_config_comm_func(dev_config), 0);
    amux_set_read_buffer_len(3100);
    ASSERT_EQ(amux_register_state_notify_func(state_cb), 0);
    ASSERT_EQ(amux_initex("/dev/TTYMUXTEST"), 0);
  }
  void TearDown() override {
    set_gate(false);
    EXPECT_EQ(amux_exit(), 0);
  }

  // Reads one block (data or event) with a generous deadline.
  int32_t read_block(uint8_t* dlc, Bytes* data) {
    uint8_t buffer[3100];
    const int32_t rc = amux_read(0, dlc, buffer, sizeof(buffer), 20000);
    if (rc > 0) data->assign(buffer, buffer + rc);
    return rc;
  }
  // Reads data blocks of one DLC until `want` bytes came.
  Bytes read_bytes(uint8_t want_dlc, size_t want) {
    Bytes all;
    while (all.size() < want) {
      uint8_t dlc = 0xFF;
      Bytes data;
      const int32_t rc = read_block(&dlc, &data);
      if (rc == AMUX_READ_NONE || rc == AMUX_READ_TOO_SMALL) break;
      if (rc > 0 && dlc == want_dlc) all.insert(all.end(), data.begin(), data.end());
    }
    return all;
  }
  void expect_frame(const Frame& f) {
    EXPECT_TRUE(tavd_wait_for([&] { return peer_.has(f); }))
        << std::hex << int(f.address) << " " << int(f.control);
  }
  void establish(uint8_t dlc) {
    const uint8_t address = static_cast<uint8_t>((dlc << 2) | 3);
    peer_.send(frame(address, 0x3F));
    expect_frame({address, 0x73, {}});
    uint8_t got = 0xFF;
    Bytes data;
    EXPECT_EQ(read_block(&got, &data), AMUX_READ_DLC_OPENED);
    EXPECT_EQ(got, dlc);
  }
  // The stop of an instance (T2 exhausted) comes through the receive list, after at most a
  // few other blocks.
  bool stop_reported() {
    for (int i = 0; i < 5; ++i) {
      uint8_t dlc = 0xFF;
      Bytes data;
      if (read_block(&dlc, &data) == AMUX_READ_STOPPED) return true;
    }
    return false;
  }
  // A control message to DLC 0 (UIH, P set, command C/R 1 from the peer).
  void control(const Bytes& message) { peer_.send(frame(0x03, 0xFF, message)); }
  Frame reply(const Bytes& message) { return {0x03, 0xFF, message}; }

  mux_peer::Peer peer_;
};

TEST_F(MuxInstance, TransparentPassThroughAndRefusals) {
  Bytes data(7000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(amux_write(1, 1, data.data(), 10), -1);
  EXPECT_EQ(amux_write(0, 42, data.data(), 10), -1);
  EXPECT_EQ(amux_write(0, 1, data.data(), 0), -1);
  EXPECT_EQ(amux_write(0, 1, data.data(), static_cast<uint32_t>(data.size())), 0);
  EXPECT_TRUE(tavd_wait_for([&] { return peer_.raw().size() >= data.size(); }));
  EXPECT_EQ(peer_.raw(), data);

  // device bytes come back as DLC 0 data
  peer_.send(text(std::string(50, 'a')));
  peer_.send(text(std::string(50, 'b')));
  EXPECT_EQ(read_bytes(0, 100), text(std::string(50, 'a') + std::string(50, 'b')));

  // a block larger than the buffer comes in pieces of the buffer's size; no room at all is
  // refused and loses nothing
  peer_.send(text("0123456789ABCDEFGHIJ"));
  uint8_t dlc = 0xFF;
  uint8_t small[10];
  EXPECT_EQ(amux_read(0, &dlc, small, 0, 20000), AMUX_READ_TOO_SMALL);
  ASSERT_EQ(amux_read(0, &dlc, small, sizeof(small), 20000), 10);
  EXPECT_EQ(Bytes(small, small + 10), text("0123456789"));
  EXPECT_EQ(read_bytes(0, 10), text("ABCDEFGHIJ"));

  EXPECT_EQ(amux_read(1, &dlc, small, sizeof(small), 10), AMUX_READ_NONE);
  EXPECT_EQ(amux_initex("/dev/TTYMUXTEST"), -1);
  EXPECT_EQ(amux_register_open_comm_func(dev_open), -1);
  EXPECT_EQ(amux_link_control(1, 1, small), -1);  // nothing established while transparent
}

TEST_F(MuxInstance, AtTextOnSeveralDlcs) {
  ASSERT_EQ(amux_set_mux_mode(1), 0);
  establish(0);
  establish(1);
  establish(2);
  // a SABM with C/R 0 is ignored: the Test answer after it comes with no UA before it
  peer_.send(frame(0x0D, 0x3F));
  control({0x23, 0x01});
  expect_frame(reply({0x21, 0x01}));
  EXPECT_FALSE(peer_.has({0x0F, 0x73, {}}));
  EXPECT_FALSE(peer_.has({0x0D, 0x73, {}}));

  peer_.send(frame(0x07, 0xEF, text("AT\r")));
  peer_.send(frame(0x0B, 0xEF, text("ATI\r")));
  peer_.send(frame(0x17, 0xEF, text("AT+LOST\r")));  // DLC 5 not established: dropped
  peer_.send(frame(0x07, 0xEF, text("AT+BAD\r"), true));  // bad FCS: dropped
  peer_.send(frame(0x07, 0xEF, text("AT+CSQ\r")));
  EXPECT_EQ(read_bytes(1, 3), text("AT\r"));
  EXPECT_EQ(read_bytes(2, 4), text("ATI\r"));
  EXPECT_EQ(read_bytes(1, 7), text("AT+CSQ\r"));

  const Bytes ok = text("\r\nOK\r\n");
  EXPECT_EQ(amux_write(0, 1, ok.data(), 6), 0);
  const Bytes with_flag = {'\r', '\n', 0x7E, '\r', '\n'};
  EXPECT_EQ(amux_write(0, 2, with_flag.data(), 5), 0);
  expect_frame({0x05, 0xEF, ok});
  expect_frame({0x09, 0xEF, with_flag});
  EXPECT_EQ(peer_.bad_frames(), 0u);

  // DLC 0 takes only the switch-over answer, unframed
  const Bytes other = text("\r\nERROR\r\n");
  EXPECT_EQ(amux_write(0, 0, other.data(), static_cast<uint32_t>(other.size())), -1);
  peer_.clear();
  EXPECT_EQ(amux_write(0, 0, ok.data(), 6), 0);
  EXPECT_TRUE(tavd_wait_for([&] { return peer_.raw() == ok; }));

  // release: DISC of DLC 2 is answered UA and reported; a closed DLC gets DM
  peer_.send(frame(0x0B, 0x53));
  expect_frame({0x0B, 0x73, {}});
  uint8_t dlc = 0xFF;
  Bytes data;
  EXPECT_EQ(read_block(&dlc, &data), AMUX_READ_DLC_CLOSED);
  EXPECT_EQ(dlc, 2);
  peer_.send(frame(0x13, 0x53));
  expect_frame({0x13, 0x1F, {}});
  peer_.send(frame(0x0B, 0xEF, text("AT\r")));  // DLC 2 is gone: dropped
  peer_.send(frame(0x07, 0xEF, text("ATZ\r")));
  EXPECT_EQ(read_bytes(1, 4), text("ATZ\r"));
}

TEST_F(MuxInstance, LongFrameIsReadInPiecesInOrder) {
  ASSERT_EQ(amux_set_mux_mode(1), 0);
  establish(1);
  establish(2);
  Bytes long_info(4000);
  for (size_t i = 0; i < long_info.size(); ++i) long_info[i] = static_cast<uint8_t>(i * 7 + 1);
  peer_.send(frame(0x07, 0xEF, long_info));
  peer_.send(frame(0x0B, 0xEF, text("ATI\r")));
  peer_.send(frame(0x07, 0xEF, text("AT\r")));
  // Each piece fits the 3100-byte buffer; the frames come whole and in their order.
  EXPECT_EQ(read_bytes(1, long_info.size()), long_info);
  EXPECT_EQ(read_bytes(2, 4), text("ATI\r"));
  EXPECT_EQ(read_bytes(1, 3), text("AT\r"));
}

TEST_F(MuxInstance, FullFifoRefusesTheNextRecord) {
  ASSERT_EQ(amux_set_mux_mode(1), 0);
  establish(1);
  // The send thread blocks in its first device write; the FIFO of DLC 1 then takes 500
  // records and refuses the next with -1, losing none of those it took.
  set_gate(true);
  const Bytes first = text("first");
  ASSERT_EQ(amux_write(0, 1, first.data(), static_cast<uint32_t>(first.size())), 0);
  ASSERT_TRUE(tavd_wait_for([] {
    std::lock_guard<std::mutex> lock(g_gate_mutex);
    return g_gate_waiters == 1;
  }));
  int accepted = 0;
  int32_t rc = 0;
  while (accepted < 600) {
    const Bytes record = text("r" + std::to_string(accepted));
    rc = amux_write(0, 1, record.data(), static_cast<uint32_t>(record.size()));
    if (rc != 0) break;
    ++accepted;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(accepted, 500);
  set_gate(false);
  std::vector<Bytes> want{first};
  for (int i = 0; i < accepted; ++i) want.push_back(text("r" + std::to_string(i)));
  auto dlc1_infos = [&] {
    std::vector<Bytes> got;
    for (const auto& f : peer_.frames()) {
      if (f.address == 0x05 && f.control == 0xEF) got.push_back(f.info);
    }
    return got;
  };
  EXPECT_TRUE(tavd_wait_for([&] { return dlc1_infos().size() >= want.size(); }));
  EXPECT_EQ(dlc1_infos(), want);
  // Room again once the records went out.
  EXPECT_EQ(amux_write(0, 1, first.data(), static_cast<uint32_t>(first.size())), 0);
  expect_frame({0x05, 0xEF, first});
}

TEST_F(MuxInstance, OwnCommandsWithoutAnswerAreSentFiveTimes) {
  ASSERT_EQ(amux_set_mux_mode(1), 0);
  establish(0);
  establish(1);
  struct {
    const char* name;
    std::function<int32_t()> call;
    Bytes head;  // leading octets of the command's information
  } cases[] = {
      {"MSC", [] { return amux_msc_set(1, 0x8C); }, {0xE3, 0x05, 0x07}},
      {"SNC", [] { return amux_snc_set(1, 2); }, {0xD3, 0x07, 0x07, 0x03, 0x01}},
  };
  for (auto& c : cases) {
    auto sent = [&] {
      size_t n = 0;
      for (const auto& f : peer_.frames()) {
        n += f.address == 0x01 && f.control == 0xFF && f.info.size() >= c.head.size() &&
             std::equal(c.head.begin(), c.head.end(), f.info.begin());
      }
      return n;
    };
    peer_.clear();
    auto result = std::async(std::launch::async, c.call);
    EXPECT_EQ(result.get(), -1) << c.name;
    EXPECT_EQ(sent(), 5u) << c.name;
  }
  // The instance stays multiplexed and DLC 1 usable.
  peer_.send(frame(0x07, 0xEF, text("AT\r")));
  EXPECT_EQ(read_bytes(1, 3), text("AT\r"));
}

// A close-down the peer does not answer ends after its retries; the instance stops only when
// no DLC is open by then: DLCs the peer establishes meanwhile count, each DISC counts down.
// The peer puts the instance to sleep (PSC) for that time, so no retry runs out meanwhile;
// a write wakes it.
class MuxOpenCount : public MuxInstance {
 protected:
  // The peer establishes DLCs 1 and 2 during an unanswered close-down, then releases `disc`.
  void close_down_while_the_peer_releases(const std::vector<uint8_t>& disc, bool stops) {
    ASSERT_EQ(amux_set_mux_mode(1), 0);
    establish(0);
    auto close_down = std::async(std::launch::async, [] {
      uint8_t arg = 0;
      return amux_link_control(0, 2, &arg);
    });
    expect_frame({0x01, 0xFF, {0xC3, 0x01}});
    control({0x43, 0x01});
    expect_frame(reply({0x41, 0x01}));
    establish(1);
    establish(2);
    for (uint8_t dlc : disc) {
      const uint8_t address = static_cast<uint8_t>((dlc << 2) | 3);
      peer_.clear();
      peer_.send(frame(address, 0x53));
      expect_frame({address, 0x73, {}});
      uint8_t got = 0xFF;
      Bytes data;
      EXPECT_EQ(read_block(&got, &data), AMUX_READ_DLC_CLOSED);
      EXPECT_EQ(got, dlc);
    }
    const Bytes wake = text("wake");
    EXPECT_EQ(amux_write(0, 1, wake.data(), static_cast<uint32_t>(wake.size())), 0);
    const int32_t rc = close_down.get();
    if (stops) {
      EXPECT_TRUE(tavd_wait_for([] { return state_seen(0, AMUX_STATE_CLOSED); }));
      EXPECT_EQ(amux_get_mux_mode(), 0);
      EXPECT_TRUE(stop_reported());
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(amux_get_mux_mode(), 1);
      peer_.send(frame(0x07, 0xEF, text("AT\r")));
      EXPECT_EQ(read_bytes(1, 3), text("AT\r"));
    }
  }
};

TEST_F(MuxOpenCount, EveryDlcReleasedLetsTheCloseDownStop) {
  close_down_while_the_peer_releases({2, 1}, true);
}

TEST_F(MuxOpenCount, AnOpenDlcKeepsTheInstanceMultiplexed) {
  close_down_while_the_peer_releases({2}, false);
}

TEST_F(MuxInstance, ControlChannelAnswers) {
  ASSERT_EQ(amux_set_mux_mode(1), 0);
  establish(0);
  establish(1);
  // PN for DLC 1 with priority 0xFF: the stored priority 7, T1 44, N1 6142
  control({0x83, 0x11, 0x01, 0xE0, 0xFF, 0x0A, 0x00, 0x01, 0x03, 0x02});
  expect_frame(reply({0x81, 0x11, 0x01, 0xE0, 0x07, 44, 0xFE, 0x17, 0x00, 0x00}));
  // SNC of length 1 for DLC 3
  control({0xD3, 0x03, 0x0F});
  expect_frame(reply({0xD1, 0x03, 0x0F, 0x07, 0x7F}));
  // unknown type: NSC
  control({0x91, 0x01});
  expect_frame(reply({0x11, 0x03, 0x91}));
  // MSC without RTC switches DLC 1 to command mode
  control({0xE3, 0x05, 0x07, 0x89});
  expect_frame(reply({0xE1, 0x05, 0x07, 0x89}));
  EXPECT_TRUE(tavd_wait_for([] { return state_seen(1, AMUX_LINK_COMMAND); }));
  // MSC with a bad length is not answered; the Test answer after it arrives alone
  peer_.clear();
  control({0xE3, 0x09, 0x07, 0x8D, 0x01, 0x01});
  control({0x23, 0x01});
  expect_frame(reply({0x21, 0x01}));
  EXPECT_EQ(peer_.frames().size(), 1u);

  // own MSC: sent as a command, done when the peer answers
  auto msc = std::async(std::launch::async, [] { return amux_msc_set(1, 0x8C); });
  expect_frame({0x01, 0xFF, {0xE3, 0x05, 0x07, 0x8D}});
  control({0xE1, 0x05, 0x07, 0x8D});
  EXPECT_EQ(msc.get(), 0);
  EXPECT_EQ(amux_msc_set(0, 1), -1);
  EXPECT_EQ(amux_msc_set(5, 1), -1);  // not in use

  // link mode to data by SNC with the data service
  auto to_data = std::async(std::launch::async, [] {
    uint8_t mode = 0;
    return amux_link_control(1, 0, &mode);
  });
  expect_frame({0x01, 0xFF, {0xD3, 0x07, 0x07, 0x03, 0x01}});
  control({0xD1, 0x07, 0x07, 0x03, 0x01});
  EXPECT_EQ(to_data.get(), 0);

  // CLD from the peer: answered at once, every DLC released, back to transparent
  control({0xC3, 0x01});
  expect_frame(reply({0xC1, 0x01}));
  EXPECT_TRUE(tavd_wait_for([] { return state_seen(0, AMUX_STATE_CLOSED); }));
  EXPECT_EQ(amux_get_mux_mode(), 0);
  uint8_t dlc = 0xFF;
  Bytes data;
  EXPECT_EQ(read_block(&dlc, &data), AMUX_READ_DLC_CLOSED);
  EXPECT_EQ(dlc, 1);
}

TEST_F(MuxInstance, UnansweredCloseDownStopsAfterRetries) {
  ASSERT_EQ(amux_set_mux_mode(1), 0);
  establish(0);
  establish(1);
  uint8_t arg = 0;
  EXPECT_EQ(amux_link_control(1, 2, &arg), 0);
  const Frame cld{0x01, 0xFF, {0xC3, 0x01}};
  EXPECT_TRUE(tavd_wait_for([&] { return peer_.count(cld) == 5; }));
  EXPECT_TRUE(tavd_wait_for([] { return state_seen(0, AMUX_STATE_CLOSED); }));
  EXPECT_EQ(amux_get_mux_mode(), 0);
  EXPECT_TRUE(stop_reported());
  EXPECT_EQ(peer_.count(cld), 5u);
  EXPECT_EQ(amux_link_control(1, 2, &arg), -1);  // transparent again
}

TEST_F(MuxInstance, CloseDownAnswered) {
  ASSERT_EQ(amux_set_mux_mode(1), 0);
  establish(0);
  establish(3);
  auto close_down = std::async(std::launch::async, [] {
    uint8_t arg = 0;
    return amux_link_control(3, 2, &arg);
  });
  expect_frame({0x01, 0xFF, {0xC3, 0x01}});
  control({0xC1, 0x01});
  EXPECT_EQ(close_down.get(), 0);
  EXPECT_EQ(amux_get_mux_mode(), 0);
  // transparent again: bytes pass unframed
  peer_.send(text("AT\r"));
  EXPECT_EQ(read_bytes(0, 3), text("AT\r"));
}

}  // namespace
