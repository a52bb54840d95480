// tavd in client mode in a board, with the test in the role of the server instance: the
// client retries until "tavd" and "tavd_ext" listen, carries AT text from its "tavd"
// connection to modem-sim and back, and on a modem exception sends the close-channel record
// and closes both connections.
#include <gtest/gtest.h>

#include <string>

#include "bt_socket_util.h"

namespace {

using road_bt::LogWatch;
using road_bt::modem_logged;
using road_bt::sim_ctl;
using namespace socket_bt;

TEST(SocketClient, JoinsLateServerCarriesAtTextAndClosesOnModemException) {
  write_file("/data/tavd-client.cfg", "tty = /dev/TTYCLI01, 0\n");
  LogWatch log;
  start_service("tavd");
  // Started before any server: both connections are retried.
  ASSERT_TRUE(log.wait_for("[ATIEXT][FLOW]Failed to get socket 'tavd'"));
  ASSERT_TRUE(log.wait_for("socket_client_ext_entry Failed to get socket 'tavd_ext'"));

  // A process of another user holding both names is never served: each connection to it is
  // closed before a byte is sent, and the client goes on retrying.
  {
    Squatter squatter({"tavd", "tavd_ext"});
    ASSERT_TRUE(squatter.ready());
    EXPECT_TRUE(log.wait_for("socket 'tavd' is served by an untrusted process, closed"));
    EXPECT_TRUE(log.wait_for("socket 'tavd_ext' is served by an untrusted process, closed"));
    long connections = 0;
    long bytes = -1;
    ASSERT_TRUE(squatter.release(&connections, &bytes));
    EXPECT_GE(connections, 2);
    EXPECT_EQ(bytes, 0);
  }

  int data_listen = listen_abstract("tavd");
  int ext_listen = listen_abstract("tavd_ext");
  ASSERT_GE(data_listen, 0);
  ASSERT_GE(ext_listen, 0);
  int data = accept_within(data_listen);
  int ext = accept_within(ext_listen);
  ASSERT_GE(data, 0);
  ASSERT_GE(ext, 0);
  EXPECT_TRUE(log.wait_for("[ATIEXT][FLOW]fdConnect="));
  EXPECT_TRUE(log.wait_for("socket_client_ext_entry fdConnect="));

  // The client's channel set-up reaches the modem before its first line is read.
  ASSERT_NE(modem_logged("AT^DSCR=1,1", kDeadlineMs), "");
  ASSERT_TRUE(send_all(data, "AT+CGMR\r"));
  std::string answer = read_until(data, kVersion);
  EXPECT_NE(answer.find(kVersion), std::string::npos) << ::testing::PrintToString(answer);
  EXPECT_NE(modem_logged(" data AT+CGMR"), "");

  // A modem exception: the close-channel record, then both connections end.
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DEXCPTINFO: 0,5\\r\\n"));
  bool closed = false;
  std::string rest = read_to_end(data, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(rest.find(kCloseChannel), std::string::npos) << ::testing::PrintToString(rest);
  bool ext_closed = false;
  read_to_end(ext, &ext_closed);
  EXPECT_TRUE(ext_closed);
  EXPECT_TRUE(log.wait_for("[GEN][FLOW]: tp_socket_send_close_channel_info"));
  EXPECT_TRUE(sim_logged("mdm exception"));
  close(data);
  close(ext);
  close(data_listen);
  close(ext_listen);
}

}  // namespace
