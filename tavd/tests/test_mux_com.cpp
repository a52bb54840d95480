// A multiplexed COM end to end: the COM registry opens multiplexer instance 1 over the COM's
// own port, the COM's receive thread reads every DLC and the flush thread answers on the
// DLC the command came on; transparent until switched.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "tavd/mux.h"
#include "tavd_test_env.h"
#include "test_mux_peer.h"

namespace {

using mux_peer::Bytes;
using mux_peer::frame;
using mux_peer::text;

// Lives for the whole process: the COM's threads may still use it while the process exits.
mux_peer::Peer& peer() {
  static auto* p = new mux_peer::Peer;
  return *p;
}

int32_t port_open(const char*, int32_t* error) {
  *error = 0;
  return dup(peer().device_fd());
}
int32_t port_close(int32_t handle) { return close(handle); }
int32_t port_recv(int32_t handle, uint8_t* buffer, uint32_t offset, uint32_t* length_out,
                  int32_t timeout_ms) {
  *length_out = 0;
  pollfd p{handle, POLLIN, 0};
  // Woken like the device reads of the platform when the reading thread is deleted.
  if (tp_os_thread_poll(&p, 1, timeout_ms) <= 0) return 0;
  const ssize_t n = read(handle, buffer + offset, 3000);
  if (n <= 0) return 0;
  *length_out = static_cast<uint32_t>(n);
  return static_cast<int32_t>(n);
}
int32_t port_send(int32_t handle, const uint8_t* data, uint32_t offset, uint32_t length, int32_t) {
  return static_cast<int32_t>(write(handle, data + offset, length));
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(MuxCom, AtCommandsAnsweredOnTheirDlcs) {
  tavd_test_init();
  acm_port_oper_st ops{};
  strncpy(ops.name, "muxlink-test", sizeof(ops.name) - 1);
  ops.open = port_open;
  ops.close = port_close;
  ops.receive = port_recv;
  ops.send = port_send;
  ops.recv_buf_size = 3100;
  const uint32_t id = tp_atiext_register_com(&ops);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(tp_atiext_open_com(id, 1), 0);
  uint8_t index = 0;
  ASSERT_EQ(tp_atiext_get_com_index_by_com_id(id, &index), 0);
  acm_com_info_t& com = acm_com_info_st[index];
  ASSERT_TRUE(tavd_wait_for([&] { return com.com_status.load() == ATIEXT_COM_OPEN; }));
  EXPECT_EQ(com.mux_link_num.load(), 1);

  // transparent: the line and its answer pass unframed
  peer().send(text("AT\r"));
  EXPECT_TRUE(tavd_wait_for([] { return contains(peer().raw(), text("\r\nOK\r\n")); }));
  EXPECT_TRUE(peer().frames().empty());
  peer().clear();

  // switched, as a build that negotiates multiplexing would do, with the link up
  ASSERT_EQ(amux_set_mux_mode(1), 0);
  com.mux_link_up = 1;
  for (uint8_t address : {0x03, 0x07, 0x0B}) {
    peer().send(frame(address, 0x3F));
    EXPECT_TRUE(tavd_wait_for([&] { return peer().has({address, 0x73, {}}); }));
  }
  peer().send(frame(0x07, 0xEF, text("AT\r")));
  EXPECT_TRUE(tavd_wait_for([] { return peer().has({0x05, 0xEF, text("\r\nOK\r\n")}); }));
  peer().send(frame(0x0B, 0xEF, text("at\r")));
  EXPECT_TRUE(tavd_wait_for([] { return peer().has({0x09, 0xEF, text("\r\nOK\r\n")}); }));
  EXPECT_EQ(peer().bad_frames(), 0u);

  // A frame longer than the COM's read buffer (up to N1 octets are allowed): two lines of
  // 2000 octets on DLC 1, each answered OK only when it arrives whole, then a short one on
  // DLC 2.
  peer().clear();
  std::string lines;
  for (int i = 0; i < 2; ++i) lines += std::string(1997, '1') + "AT\r";
  peer().send(frame(0x07, 0xEF, text(lines)));
  peer().send(frame(0x0B, 0xEF, text("AT\r")));
  auto oks_on = [](uint8_t address) {
    std::string all;
    for (const auto& f : peer().frames()) {
      if (f.address == address) all.append(f.info.begin(), f.info.end());
    }
    size_t n = 0;
    for (size_t at = all.find("\r\nOK\r\n"); at != std::string::npos;
         at = all.find("\r\nOK\r\n", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(tavd_wait_for([&] { return oks_on(0x05) == 2 && oks_on(0x09) == 1; }))
      << oks_on(0x05) << " " << oks_on(0x09);
  EXPECT_EQ(peer().bad_frames(), 0u);

  EXPECT_EQ(tp_atiext_close_com(id), 0);
  EXPECT_EQ(amux_get_mux_mode(), 0);
  tp_atiext_unregister_com(id);
}

}  // namespace
