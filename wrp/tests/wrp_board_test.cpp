// kt-qsv-wrp in a board against modem-sim's modem log side: the USB serial bridge with its
// log commands, the hand-over from kt-elog, the TCP bridge, the restart notice and the
// start-up checks.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <string.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "elog/elog_engine.h"
#include "msim_log_client.h"
#include "support/board_test.h"
#include "tavd/notify.h"

namespace {

using board_test::read_file;
using board_test::send_usb_uevent;
using board_test::wait_for;

const char kAgent[] = "/system/bin/kt-qsv-wrp";

bool sim_saw(const std::string& line) { return msim_log::saw(line); }

std::vector<pid_t> agent_pids() { return board_test::pids_of({kAgent}); }
std::vector<pid_t> elog_pids() { return board_test::pids_of({"/system/bin/kt-elog"}); }

pid_t spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Ends a child and reaps it.
void finish(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
}

struct Sim {
  Sim() { EXPECT_TRUE(msim_log::reset()); }
};

// One side of a pseudo-terminal pair held by the test; the other side is linked at `link`.
struct Pty {
  int master = -1;
  std::string got;
  explicit Pty(const std::string& link) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    termios t;
    int s = open(ptsname(master), O_RDWR | O_NOCTTY);
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    close(s);
    unlink(link.c_str());
    EXPECT_EQ(symlink(ptsname(master), link.c_str()), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() { close(master); }
  void put(const std::string& s) { ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void drain() {
    char b[4096];
    ssize_t n;
    while ((n = read(master, b, sizeof(b))) > 0) got.append(b, static_cast<size_t>(n));
  }
  // Waits until what arrived since the last take holds `want`; consumes up to its end.
  bool take(const std::string& want) {
    bool ok = wait_for([&] {
      drain();
      return got.find(want) != std::string::npos;
    });
    if (ok) got.erase(0, got.find(want) + want.size());
    return ok;
  }
};

std::string frame(int32_t type) {
  uint8_t buf[1152];
  int32_t n = elog_build_request(ELOG_HLS, type, buf, sizeof(buf));
  return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
}

// The hls access confirmation modem-sim answers with carries this time stamp.
const std::string kSimStamp = "\xD4\xC3\xB2\xA1";

class WrpBoard : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t p : agent_pids()) kill(p, SIGKILL);
    finish(agent_, SIGKILL);
    for (pid_t p : elog_pids()) kill(p, SIGTERM);
    EXPECT_TRUE(wait_for([] { return agent_pids().empty() && elog_pids().empty(); }));
  }
  pid_t start_usb() {
    agent_ = spawn({kAgent, "-p", "/dev/wrp-pc", "-m", "/dev/wrp-modem", "-a", "/dev/wrp-at"});
    return agent_;
  }
  pid_t agent_ = -1;
};

TEST_F(WrpBoard, UsbBridgeForwardsAtAndServesTheLogChannel) {
  Sim sim;
  Pty pc("/dev/wrp-pc"), modem("/dev/wrp-modem");
  ASSERT_GT(start_usb(), 0);
  // Log commands are answered by the agent; the rest goes to the modem and back.
  pc.put("AT^DDSET?\r");
  EXPECT_TRUE(pc.take("^DDSET:0,0\r\nOK\r\n")) << pc.got;
  pc.put("AT+CGMR\r");
  EXPECT_TRUE(modem.take("AT+CGMR\r")) << modem.got;
  modem.put("\r\nREV-1\r\n\r\nOK\r\n");
  EXPECT_TRUE(pc.take("\r\nREV-1\r\n\r\nOK\r\n")) << pc.got;
  pc.put("at^ddset?\r");  // lower case: not the agent's, the modem's
  EXPECT_TRUE(modem.take("at^ddset?\r")) << modem.got;

  // The hls channel opens; the PC tool's access request reaches the channel device, not the
  // modem's AT device, and the confirmation comes back to the PC.
  pc.put("AT^DDSET=1,0\r");
  EXPECT_TRUE(pc.take("\r\nOK\r\n")) << pc.got;
  pc.put("AT^DDSET?\r");
  EXPECT_TRUE(pc.take("^DDSET:1,0\r\nOK\r\n")) << pc.got;
  std::string access = frame(ELOG_REQ_ACCESS);
  ASSERT_FALSE(access.empty());
  pc.put(access);
  EXPECT_TRUE(wait_for([] { return sim_saw("hls 12026"); })) << msim_log::entries();
  EXPECT_TRUE(pc.take(kSimStamp)) << pc.got.size();
  modem.drain();
  EXPECT_EQ(modem.got.find(access), std::string::npos);

  // SIGUSR2 closes the channel with a release request; the bridge keeps forwarding.
  ASSERT_EQ(kill(agent_, SIGUSR2), 0);
  EXPECT_TRUE(wait_for([] { return sim_saw("hls 12029"); })) << msim_log::entries();
  pc.put("AT+CSQ\r");
  EXPECT_TRUE(modem.take("AT+CSQ\r")) << modem.got;
}

TEST_F(WrpBoard, UsbDisconnectReleasesTheChannelAndEndsTheAgent) {
  if (!send_usb_uevent("CONFIGURED")) GTEST_SKIP() << "no uevent sending in this board: " << strerror(errno);
  Sim sim;
  Pty pc("/dev/wrp-pc"), modem("/dev/wrp-modem");
  ASSERT_GT(start_usb(), 0);
  pc.put("AT^DDSET=1,0\r");
  ASSERT_TRUE(pc.take("\r\nOK\r\n")) << pc.got;
  pc.put(frame(ELOG_REQ_ACCESS));
  ASSERT_TRUE(pc.take(kSimStamp));
  EXPECT_TRUE(send_usb_uevent("CONFIGURED"));
  pc.put("AT^DDSET?\r");
  EXPECT_TRUE(pc.take("^DDSET:1,0\r\nOK\r\n")) << pc.got;
  int status = -1;
  EXPECT_TRUE(wait_for([&] {
    send_usb_uevent("DISCONNECTED");
    return waitpid(agent_, &status, WNOHANG) == agent_;
  }));
  agent_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(sim_saw("hls 12029")) << msim_log::entries();
}

TEST_F(WrpBoard, OpeningAChannelMakesKtElogHandItOver) {
  Sim sim;
  mkdir("/data/wrp-test", 0755);
  std::ofstream("/data/wrp-test/hls.flt") << "HEADER01FILTERDATA-HLS";
  std::ofstream("/data/wrp-test/kt-elog.cfg")
      << "elog.open.pf = 0\nelog.open.pfm = 0\nelog.open.hls = 1\nelog.open.l1 = 0\nelog.open.l2 = 0\n"
      << "elog.filter.hls = /data/wrp-test/hls.flt\nelog.log.path = /data\nelog.log.name = elog\n"
      << "elog.circle.size = 1\nelog.circle.files = 2\n";
  board_test::run({"setprop", "ctl.start", "kt-elog"});
  ASSERT_TRUE(wait_for([] { return sim_saw("hls 12227"); })) << msim_log::entries();
  ASSERT_EQ(elog_pids().size(), 1u);

  Pty pc("/dev/wrp-pc"), modem("/dev/wrp-modem");
  ASSERT_GT(start_usb(), 0);
  pc.put("AT^DDSET=1,0\r");
  EXPECT_TRUE(pc.take("\r\nOK\r\n")) << pc.got;
  EXPECT_TRUE(elog_pids().empty());
  EXPECT_TRUE(sim_saw("hls 12029")) << msim_log::entries();  // kt-elog released its capture
  pc.put(frame(ELOG_REQ_ACCESS));
  EXPECT_TRUE(pc.take(kSimStamp)) << pc.got.size();

  // An ending signal closes the channel and ends the agent.
  ASSERT_EQ(kill(agent_, SIGTERM), 0);
  int status = -1;
  EXPECT_EQ(waitpid(agent_, &status, 0), agent_);
  agent_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

int tcp_connect(uint16_t port) {
  int s = -1;
  wait_for([&] {
    if (s >= 0) close(s);
    s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  });
  return s;
}

bool tcp_take(int s, const std::string& want) {
  std::string got;
  return wait_for([&] {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char b[4096];
      ssize_t n = recv(s, b, sizeof(b), 0);
      if (n > 0) got.append(b, static_cast<size_t>(n));
    }
    return got.find(want) != std::string::npos;
  });
}

TEST_F(WrpBoard, TcpBridgeOpensTheChannelOfItsLinkAndAcceptsTheNextPc) {
  Sim sim;
  agent_ = spawn({kAgent, "-k", "2", "-l", "1", "-t", "1", "-n", "6100"});
  int s = tcp_connect(6100);
  ASSERT_GE(s, 0);
  ASSERT_EQ(send(s, "AT\r", 3, 0), 3);
  EXPECT_TRUE(tcp_take(s, "\r\nOK\r\n"));
  ASSERT_EQ(send(s, "AT+CGMR\r", 8, 0), 8);
  EXPECT_TRUE(tcp_take(s, "\r\nERROR\r\n"));
  // The first frame opens the hls channel by itself.
  std::string access = frame(ELOG_REQ_ACCESS);
  ASSERT_EQ(send(s, access.data(), access.size(), 0), static_cast<ssize_t>(access.size()));
  EXPECT_TRUE(tcp_take(s, kSimStamp));
  // The PC leaves: the channel is released, and the next PC is served.
  close(s);
  EXPECT_TRUE(wait_for([] { return sim_saw("hls 12029"); })) << msim_log::entries();
  s = tcp_connect(6100);
  ASSERT_EQ(send(s, "AT^DDSET?\r", 10, 0), 10);
  EXPECT_TRUE(tcp_take(s, "^DDSET:0,0\r\nOK\r\n"));
  close(s);
}

TEST_F(WrpBoard, TavdRestartNoticeEndsTheAgentAndPlogStartDoesNot) {
  // The devices show up after the agent started: it keeps trying and then bridges.
  unlink("/dev/wrp-pc");
  ASSERT_GT(start_usb(), 0);
  Pty pc("/dev/wrp-pc"), modem("/dev/wrp-modem");
  pc.put("AT^DDSET?\r");
  ASSERT_TRUE(pc.take("OK\r\n"));
  tav_process_notify_send_event(TAV_NOTIFY_EVENT_PLOG_START, nullptr);
  pc.put("AT^DDTS?\r");
  EXPECT_TRUE(pc.take("^DDTS:0,0,0\r\nOK\r\n"));
  ASSERT_EQ(waitpid(agent_, nullptr, WNOHANG), 0);
  // The listener is up once the bridge runs; send until the agent reacts.
  int status = -1;
  EXPECT_TRUE(wait_for([&] {
    tav_process_notify_send_event(TAV_NOTIFY_EVENT_TAVD_RESTART, nullptr);
    return waitpid(agent_, &status, WNOHANG) == agent_;
  }));
  agent_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

int udp_socket() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return s;
}

// Sends text to the agent until an answer holding want comes back to this socket.
bool udp_ask(int s, uint16_t port, const std::string& text, const std::string& want) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  return wait_for([&] {
    if (got.empty()) sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p{s, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      char b[4096];
      ssize_t n = recv(s, b, sizeof(b), 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    return got.find(want) != std::string::npos;
  });
}

TEST_F(WrpBoard, UdpBridgeAnswersWhicheverPcSentLast) {
  Sim sim;
  agent_ = spawn({kAgent, "-k", "2", "-l", "1", "-t", "0", "-n", "6200"});
  int a = udp_socket(), b = udp_socket();
  EXPECT_TRUE(udp_ask(a, 6200, "AT\r", "\r\nOK\r\n"));
  EXPECT_TRUE(udp_ask(b, 6200, "AT^DDSET=?\r", "^DDSET: (0,1),(0)\r\nOK\r\n"));
  // Channel data goes to the last sender too.
  std::string access = frame(ELOG_REQ_ACCESS);
  EXPECT_TRUE(udp_ask(a, 6200, access, kSimStamp));
  close(a);
  close(b);
}

TEST_F(WrpBoard, StartUpChecksEndTheAgentBeforeAnythingOpens) {
  const std::vector<std::vector<std::string>> cases = {
      {"-k", "2", "-n", "80"},                          // port outside 1024..65535
      {"-k", "2", "-l", "2", "-i", "10.0.300.1"},       // address component above 255
      {"-p", "/dev/wrp-pc", "-m", "/dev/wrp-modem"},    // USB mode without -a
      {"-h"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kAgent};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(board_test::run(argv, &out), 0) << args[0];
    if (args[0] == "-h") {
      EXPECT_NE(out.find("Usage: /system/bin/kt-qsv-wrp [OPTION]"), std::string::npos) << out;
    }
  }
}

}  // namespace
