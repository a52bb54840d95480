// tavd in server mode in a board: clients of "tavd" become socket COMs whose AT text reaches
// modem-sim, "tavd_ext" notices become URCs, the modem exception plug-in acts on modem text,
// and a second tavd in client mode joins through both sockets.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "bt_socket_util.h"

namespace {

using road_bt::LogWatch;
using road_bt::modem_logged;
using road_bt::sim_ctl;
using road_bt::Tty;
using namespace socket_bt;

constexpr size_t kSlots = 10;

class SocketServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    write_file("/data/tavd-server.cfg", "tty = /dev/TTYTAV01, 0\n");
    LogWatch log;
    start_service("tavd");
    ASSERT_TRUE(log.wait_for("socket_server_entry listen success", 60000));
    ASSERT_TRUE(log.wait_for("socket_server_ext_entry listen success", 60000));
  }

  void SetUp() override {
    ASSERT_TRUE(sim_ctl("faults-clear"));
    ASSERT_TRUE(sim_ctl("log clear"));
  }

  // A "tavd" client whose COM is set up on the modem side as socket<number>.
  int join(int number) {
    LogWatch log;
    int fd = connect_abstract("tavd");
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(log.wait_for("socket_server_entry socket_comid = "));
    EXPECT_NE(modem_logged("AT^DSCR=" + std::to_string(number) + ",1"), "");
    return fd;
  }

  static std::string ask(int fd, const std::string& cmd, const std::string& answer) {
    if (!send_all(fd, cmd)) return "send failed";
    std::string got = read_until(fd, answer);
    return got.find(answer) != std::string::npos ? "" : ::testing::PrintToString(got);
  }
};

TEST_F(SocketServer, ClientsBecomeSocketComsAndFreedSlotsAreReused) {
  int first = join(1);
  EXPECT_EQ(ask(first, "AT+CGMR\r", kVersion), "");
  int second = join(2);
  EXPECT_EQ(ask(second, "AT+CGMM\r", "\r\nKT-LTE-CPE\r\n\r\nOK\r\n"), "");
  EXPECT_EQ(ask(first, "AT+CGMR\r", kVersion), "");  // the first still works

  // socket1 goes away: its COM is closed and the next client takes its slot and name.
  LogWatch log;
  close(first);
  ASSERT_TRUE(log.wait_for("[ATIEXT][FLOW]: socket link disconnect !"));
  ASSERT_TRUE(log.wait_for("The com close successfully."));
  ASSERT_TRUE(sim_ctl("log clear"));
  int third = join(1);
  EXPECT_EQ(ask(third, "AT+CGMR\r", kVersion), "");
  const size_t mark = log_offset();
  close(second);
  close(third);
  EXPECT_TRUE(log_count_after(mark, "The com close successfully.", 2));
}

TEST_F(SocketServer, TenClientsAtMostAndOnlyTrustedPeers) {
  const size_t mark = log_offset();
  std::vector<int> clients;
  for (size_t i = 0; i < kSlots; ++i) {
    clients.push_back(connect_abstract("tavd"));
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_TRUE(log_count_after(mark, "socket_server_entry socket_comid = ", kSlots));
  // The eleventh is refused: its connection ends at once.
  int extra = connect_abstract("tavd");
  ASSERT_GE(extra, 0);
  bool closed = false;
  read_to_end(extra, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log_count_after(mark, "no free slot, client refused", 1));
  close(extra);
  const size_t closing = log_offset();
  for (int fd : clients) close(fd);
  EXPECT_TRUE(log_count_after(closing, "The com close successfully.", kSlots));

  // A peer that is neither root, system nor radio is refused on both sockets.
  for (const char* name : {"tavd", "tavd_ext"}) {
    const size_t before = log_offset();
    pid_t pid = fork();
    if (pid == 0) {
      if (setresgid(2000, 2000, 2000) != 0 || setresuid(2000, 2000, 2000) != 0) _exit(2);
      int fd = connect_abstract(name, 5000);
      if (fd < 0) _exit(3);
      bool ended = false;
      read_to_end(fd, &ended);
      _exit(ended ? 0 : 4);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " " << status;
    EXPECT_TRUE(log_count_after(before, "peer refused", 1)) << name;
  }
}

TEST_F(SocketServer, ExceptionNoticeOnTavdExtBecomesOneUrc) {
  Tty tty("/dev/TTYTAV01");
  ASSERT_TRUE(tty.ok());
  ASSERT_TRUE(tty.write_all("AT\r"));  // the client's channel exists from here on
  ASSERT_EQ(tty.expect("\r\nOK\r\n"), "");

  int ext = connect_abstract("tavd_ext");
  ASSERT_GE(ext, 0);
  LogWatch log;
  ASSERT_TRUE(send_all(ext, "notice ^DEXCPTINFO anywhere in the bytes"));
  EXPECT_TRUE(log.wait_for("socket_server_ext_read_entry get DEXCPTINFO"));
  EXPECT_EQ(tty.expect("\r\n^DEXCPTINFO: 0,5\r\n"), "");
  // The peer closing ends the reader and frees its slot.
  close(ext);
  EXPECT_TRUE(log.wait_for("socket_server_ext_read_entry read error"));
  EXPECT_TRUE(log.wait_for("socket_server_ext_read_entry i=0"));
}

TEST_F(SocketServer, ModemExceptionIndicationsReachTheModemAccessLibrary) {
  LogWatch log;
  // "^DEXCEPTINFO": handled once, afterwards only logged.
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DEXCEPTINFO: 1\\r\\n"));
  EXPECT_TRUE(log.wait_for("[AT-MODEM][FLOW]: aep_modem_parse_dexceptinfo!"));
  EXPECT_TRUE(sim_logged("mdm exception"));
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DEXCEPTINFO: 1\\r\\n"));
  EXPECT_TRUE(log.wait_for("[AEP_MODEM][FLOW]: DEXCEPTINFO has been resolved!"));
  EXPECT_EQ(count_of(sim_log(), "mdm exception"), 1u);

  // "^DEXCPTINFO": handled every time.
  ASSERT_TRUE(sim_ctl("log clear"));
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DEXCPTINFO: 0,5\\r\\n"));
  EXPECT_TRUE(sim_logged("mdm exception", 1));
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^DEXCPTINFO: 0,5\\r\\n"));
  EXPECT_TRUE(sim_logged("mdm exception", 2));
}

TEST_F(SocketServer, LucSetsTheUsimVoltageAndIsAcknowledged) {
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^LUC: 3,1\\r\\n"));
  EXPECT_TRUE(sim_logged("mdm usim-voltage=3,1"));
  EXPECT_TRUE(sim_logged("AT^LUC=3,1,1"));

  LogWatch log;
  ASSERT_TRUE(sim_ctl("log clear"));
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n^LUC: 300,1\\r\\n"));
  EXPECT_TRUE(log.wait_for("[AEP_MODEM][FLOW]: ^LUC parse error!"));
  const std::string after = sim_log();
  EXPECT_EQ(after.find("usim-voltage"), std::string::npos) << after;
  EXPECT_EQ(after.find("AT^LUC"), std::string::npos) << after;
}

// Next to last in this file: it stops the server instance.
TEST_F(SocketServer, ClientInstanceJoinsAndSeesTheServerGo) {
  write_file("/data/tavd-client.cfg", "tty = /dev/TTYCLI01, 0\n");
  LogWatch log;
  start_service("tavd-client");
  ASSERT_TRUE(log.wait_for("socket_client_ext_entry fdConnect=", 60000));
  ASSERT_TRUE(log.wait_for("socket_server_entry socket_comid = ", 60000));
  // Both instances set their ends of the channel up (socket1 on the server, client 1).
  EXPECT_TRUE(sim_logged("AT^DSCR=1,1", 2));

  // The server instance ends: the client's socket COM and its notice reader see the end.
  log.mark();
  property_set("ctl.stop", "tavd");
  EXPECT_TRUE(log.wait_for("[ATIEXT][FLOW]: socket link disconnect !"));
  EXPECT_TRUE(log.wait_for("socket_client_ext_entry read error"));
}

// After the test above: while the server instance is down, a process of another user takes
// both names; the new instance retries until they are free and then serves as before.
TEST_F(SocketServer, NamesTakenDuringARestartAreRetriedUntilFree) {
  property_set("ctl.stop", "tavd");
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  char state[PROPERTY_VALUE_MAX] = {};
  while (Clock::now() < deadline) {
    property_get("init.svc.tavd", state, "");
    if (strcmp(state, "stopped") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_STREQ(state, "stopped");
  Squatter squatter({"tavd", "tavd_ext"});
  ASSERT_TRUE(squatter.ready());
  LogWatch log;
  start_service("tavd");
  EXPECT_TRUE(log.wait_for("socket_server_entry socket 'tavd' not held, retry in", 60000));
  EXPECT_TRUE(log.wait_for("socket_server_ext_entry socket 'tavd_ext' not held, retry in", 60000));
  log.mark();
  ASSERT_TRUE(squatter.release());
  ASSERT_TRUE(log.wait_for("socket_server_entry listen success", 60000));
  ASSERT_TRUE(log.wait_for("socket_server_ext_entry listen success", 60000));
  int fd = connect_abstract("tavd");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "AT+CGMR\r", kVersion), "");
  close(fd);
}

}  // namespace
