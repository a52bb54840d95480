// Closing an AT pseudo-terminal COM while its client is attached and silent, in a board: the
// COM's receive thread blocks in its receive without any time-out, so the close must wake it.
// Both threads end by themselves on the closing flag (each logs it), the device closes only
// after that, and the client sees the hang-up.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bt_road_util.h"
#include "tav/tav.h"
#include "tavd/channel.h"
#include "tavd/com.h"

namespace {

using road_bt::Tty;

constexpr char kName[] = "/dev/TTYTAV42";

bool thread_ended(int32_t id) {
  tp_os_thread_info_st info{};
  return tp_os_thread_info_get(id, &info) != 0 || info.state == TP_OS_THREAD_ENDED;
}

// Lines of this program's log from offset on that hold text.
size_t own_log_lines(std::streamoff from, const std::string& text) {
  std::ifstream in("/dev/log/main", std::ios::binary);
  in.seekg(from);
  const std::string tag = std::string(program_invocation_short_name).substr(0, 15);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos && line.find(tag) != std::string::npos) ++n;
  }
  return n;
}

std::streamoff log_end() {
  std::ifstream in("/dev/log/main", std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

TEST(ComClose, ClosingAComWithASilentClientEndsItsThreads) {
  tp_os_log_init(0);
  tp_os_queue_init();
  tp_comm_init(1);
  ASSERT_EQ(tp_atiext_init(), 0);

  // Opened and closed twice: the second round shows the slot and the path come back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    acm_port_oper_st ops{};
    ASSERT_EQ(acm_pty_port_oper_get(kName, &ops), 0);
    const uint32_t id = tp_atiext_register_com(&ops);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(tp_atiext_open_com(id, 0), 0);
    uint8_t index = 0;
    ASSERT_EQ(tp_atiext_get_com_index_by_com_id(id, &index), 0);
    const int32_t recv_thread = acm_com_info_st[index].recv_thread_id;
    const int32_t flush_thread = acm_com_info_st[index].flush_thread_id;

    Tty client(kName);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.write_all("AT\r"));
    ASSERT_EQ(client.expect("\r\nOK\r\n"), "");
    // The client stays attached and sends nothing more: the receive thread is blocked.

    const std::streamoff mark = log_end();
    ASSERT_EQ(tp_atiext_close_com(id), 0);
    EXPECT_TRUE(thread_ended(recv_thread));
    EXPECT_TRUE(thread_ended(flush_thread));
    EXPECT_EQ(own_log_lines(mark, "[ATIEXT][FLOW]: COM is going to close"), 2u);
    EXPECT_EQ(own_log_lines(mark, "threads still running"), 0u);
    EXPECT_EQ(acm_com_info_st[index].com_status, ATIEXT_COM_CLOSE);
    EXPECT_NE(access(kName, F_OK), 0) << "the published link is gone";

    // The client sees the hang-up.
    struct pollfd p = {client.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, road_bt::kDeadlineMs), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  }
}

}  // namespace
