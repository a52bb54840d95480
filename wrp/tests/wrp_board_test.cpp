// kt-qsv-wrp in a board against modem-sim's log ports and its modem log side: the USB
// serial bridge with its log commands, modem-test mode, the hand-over from kt-elog, the TCP
// and UDP bridges on the LAN bridge's address, the restarts through kt-wrp-manager and the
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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <cutils/properties.h>

#include "board/board_rt.h"
#include "elog/elog_engine.h"
#include "msim_log_client.h"
#include "elog/elog_util.h"
#include "support/board_test.h"
#include "tavd/notify.h"

namespace {

using board_test::read_file;
using board_test::send_usb_uevent;
using board_test::wait_for;

const char kAgent[] = "/system/bin/kt-qsv-wrp";

bool sim_saw(const std::string& line) { return msim_log::saw(line); }

std::vector<pid_t> agent_pids() { return board_test::pids_of({kAgent}); }

std::string agent_log() {
  std::string out;
  board_test::run({"logcat", "-d", "kt-qsv-wrp:V", "*:S"}, &out);
  return out;
}
size_t count_in(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}
size_t agent_logged(const std::string& what) { return count_in(agent_log(), what); }

bool sim_ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/system/bin/sim-ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return board_test::run(argv) == 0;
}

// A bridge stands in for a network interface the board has (br0, rndis0, ykn40).
void make_bridge(const std::string& name, const std::string& cidr = "") {
  if (board_test::run({"ip", "link", "show", name}) != 0) {
    ASSERT_EQ(board_test::run({"ip", "link", "add", name, "type", "bridge"}), 0) << name;
  }
  if (!cidr.empty()) board_test::run({"ip", "addr", "replace", cidr, "dev", name});
  board_test::run({"ip", "link", "set", name, "up"});
}

std::string ip_addr_of(const std::string& dev) {
  std::string out;
  board_test::run({"ip", "addr", "show", "dev", dev}, &out);
  return out;
}

// The socket bridge listens on the LAN bridge's address.
const char kLanAddr[] = "192.168.1.1";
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
// The link is put back as it was when the pair goes: a test that stands in for one of
// modem-sim's devices must not leave its name pointing at a closed pair, whose number the
// next pseudo-terminal opened in the board takes.
struct Pty {
  int master = -1;
  std::string got;
  std::string link_, before_;
  explicit Pty(const std::string& link) : link_(link) {
    char was[256];
    const ssize_t n = readlink(link.c_str(), was, sizeof(was));
    if (n > 0 && static_cast<size_t>(n) < sizeof(was)) before_.assign(was, static_cast<size_t>(n));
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
  ~Pty() {
    close(master);
    if (before_.empty()) {
      unlink(link_.c_str());
      return;
    }
    const std::string tmp = link_ + ".was";
    unlink(tmp.c_str());
    EXPECT_EQ(symlink(before_.c_str(), tmp.c_str()), 0) << tmp;
    EXPECT_EQ(rename(tmp.c_str(), link_.c_str()), 0) << link_;
  }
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
    for (const char* name : {"kt-wrp-manager", "kt-qsv-wrp0", "kt-qsv-wrp1"}) {
      property_set("ctl.stop", name);
      EXPECT_TRUE(wait_for([&] { return board_test::prop(std::string("init.svc.") + name) != "running"; }));
    }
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
  // From then on the ending signals are ignored too.
  const size_t terms = agent_logged("receive signal: 15 - ");
  ASSERT_EQ(kill(agent_, SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] { return agent_logged("receive signal: 15 - ") > terms; }));
  pc.put("AT+COPS?\r");
  EXPECT_TRUE(modem.take("AT+COPS?\r")) << modem.got;
  EXPECT_EQ(waitpid(agent_, nullptr, WNOHANG), 0);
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
  const size_t intents_from = read_file("/data/board/intents").size();
  board_test::run({"setprop", "ctl.start", "kt-elog"});
  ASSERT_TRUE(wait_for([] { return sim_saw("hls 12227"); })) << msim_log::entries();
  ASSERT_EQ(elog_pids().size(), 1u);

  Pty pc("/dev/wrp-pc"), modem("/dev/wrp-modem");
  ASSERT_GT(start_usb(), 0);
  pc.put("AT^DDSET=1,0\r");
  EXPECT_TRUE(pc.take("\r\nOK\r\n")) << pc.got;
  EXPECT_TRUE(elog_pids().empty());
  EXPECT_TRUE(sim_saw("hls 12029")) << msim_log::entries();  // kt-elog released its capture
  // The notice reached kt-elog itself (the socket is only the fallback).
  std::string elog_log;
  board_test::run({"logcat", "-d", "kt-elog:V", "*:S"}, &elog_log);
  EXPECT_NE(elog_log.find("get pc-log start event"), std::string::npos) << elog_log;
  EXPECT_TRUE(wait_for([&] {
    return read_file("/data/board/intents").substr(intents_from).find("Status 103") != std::string::npos;
  })) << read_file("/data/board/intents");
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
    inet_pton(AF_INET, kLanAddr, &a.sin_addr);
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

// An hls message as the modem side writes it (elog-sim's layout).
std::string hls_msg(uint32_t id, const std::string& payload, uint32_t ts = 0) {
  std::string f(26, '\0');
  auto be = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
  };
  f += payload;
  f[0] = '\xF3';
  f[1] = '\x64';
  be(2, static_cast<uint32_t>(f.size() - 2), 2);
  f[5] = 0x02;
  be(8, static_cast<uint32_t>(f.size() - 8), 2);
  be(14, 13002, 4);
  be(18, id, 4);
  for (int i = 0; i < 4; ++i) f[22 + i] = static_cast<char>(ts >> (8 * i));
  return f;
}

void tcp_send(int s, const std::string& data) {
  ASSERT_EQ(send(s, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

TEST_F(WrpBoard, TcpBridgeServesItsChannelAndOnePcAfterAnother) {
  Sim sim;
  make_bridge("br0", std::string(kLanAddr) + "/24");
  agent_ = spawn({kAgent, "-k", "2", "-l", "1", "-t", "1", "-n", "6100"});
  int s = tcp_connect(6100);
  ASSERT_GE(s, 0);
  tcp_send(s, "AT\r");
  EXPECT_TRUE(tcp_take(s, "\r\nOK\r\n"));
  // Only the LAN bridge's address is served.
  {
    board::UniqueFd other(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_port = htons(6100);
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(other.get(), reinterpret_cast<sockaddr*>(&lo), sizeof(lo)), 0);
  }
  tcp_send(s, "AT+CGMR\r");
  EXPECT_TRUE(tcp_take(s, "\r\nERROR\r\n"));
  tcp_send(s, "AT^DDSET?\r");
  EXPECT_TRUE(tcp_take(s, "^DDSET:0,0\r\nOK\r\n"));
  // The first frame opens the hls channel by itself and reaches /dev/ykn10; after the access
  // request the modem's confirmation and its log frames reach the PC.
  tcp_send(s, hls_msg(12227, ""));
  EXPECT_TRUE(wait_for([] { return sim_saw("hls 12227"); })) << msim_log::entries();
  tcp_send(s, frame(ELOG_REQ_ACCESS));
  EXPECT_TRUE(tcp_take(s, kSimStamp));
  EXPECT_TRUE(sim_saw("hls 12227")) << msim_log::entries();

  // The PC's release request and the modem's confirmation close the channel (about 1 s
  // later): the next frame opens it again.
  const size_t opens = agent_logged("wrp_open_pc_log success.");
  tcp_send(s, frame(ELOG_REQ_RELEASE));
  EXPECT_TRUE(wait_for([] { return sim_saw("hls 12029"); })) << msim_log::entries();
  EXPECT_TRUE(wait_for([&] {
    tcp_send(s, frame(ELOG_REQ_ACCESS));
    return agent_logged("wrp_open_pc_log success.") > opens;
  })) << agent_log();
  EXPECT_TRUE(tcp_take(s, kSimStamp));

  // The PC leaves: the channel is released, and the next PC is served.
  msim_log::reset();
  close(s);
  EXPECT_TRUE(wait_for([] { return sim_saw("hls 12029"); })) << msim_log::entries();
  s = tcp_connect(6100);
  tcp_send(s, "AT^DDSET?\r");
  EXPECT_TRUE(tcp_take(s, "^DDSET:0,0\r\nOK\r\n"));
  tcp_send(s, "AT^DDSET=1,0\r");
  EXPECT_TRUE(tcp_take(s, "\r\nOK\r\n"));

  // A reset connection does not leave the service deaf.
  linger hard{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(s);
  s = tcp_connect(6100);
  tcp_send(s, "AT\r");
  EXPECT_TRUE(tcp_take(s, "\r\nOK\r\n"));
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
  inet_pton(AF_INET, kLanAddr, &a.sin_addr);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return s;
}

// Sends text to the agent until an answer holding want comes back to this socket.
bool udp_ask(int s, uint16_t port, const std::string& text, const std::string& want) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, kLanAddr, &to.sin_addr);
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
  make_bridge("br0", std::string(kLanAddr) + "/24");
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

TEST_F(WrpBoard, LogCommandsAnswerAndSwitchTheModemChannels) {
  // The channel devices of /system/etc/pc-log.cfg, held here; a close of an open channel
  // sends its release request there.
  Pty pf("/dev/ykn9"), hls("/dev/ykn10");
  Pty* dev[ELOG_CHANNELS] = {&pf, &hls, nullptr, nullptr, &pf};
  Pty pc("/dev/wrp-pc"), modem("/dev/wrp-modem");
  ASSERT_GT(start_usb(), 0);
  const struct {
    const char* at;
    const char* reply;
    int released;  // channel whose release request the command sends, or -1
  } cases[] = {
      {"AT^DDTS=?\r", "^DDTS: (1,3),(0,1),(0,1)\r\nOK\r\n", -1},
      // The phy channels open only with the modem's /dev/modem, which this board lacks;
      // their close needs none.
      {"AT^DDTS=3,1,1\r", "\r\nOK\r\n", -1},
      {"AT^DDTS?\r", "^DDTS:3,1,1\r\nOK\r\n", -1},
      {"AT^DDTS=2,1,0\r", "\r\nERROR\r\n", -1},
      {"AT^DDTS?\r", "^DDTS:3,1,1\r\nOK\r\n", -1},
      {"AT^DTRACE=?\r", "^DTRACE: (0,1),(0)\r\nOK\r\n", -1},
      {"AT^DTRACE=1,1\r", "\r\nERROR\r\n", -1},
      {"AT^DTRACE=1,0\r", "\r\nOK\r\n", -1},
      {"AT^DTRACE?\r", "^DTRACE:1,0\r\nOK\r\n", -1},
      {"AT^DTRACE=0,0\r", "\r\nOK\r\n", ELOG_PF},
      {"AT^DDSET=?\r", "^DDSET: (0,1),(0)\r\nOK\r\n", -1},
      {"AT^DDSET=1,0\r", "\r\nOK\r\n", -1},
      {"AT^DDSET?\r", "^DDSET:1,0\r\nOK\r\n", -1},
      {"AT^DDSET=0,0\r", "\r\nOK\r\n", ELOG_HLS},
      {"AT^DDSET?\r", "^DDSET:0,0\r\nOK\r\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    pc.got.clear();
    pc.put(c.at);
    EXPECT_TRUE(pc.take(c.reply)) << pc.got;
    EXPECT_TRUE(pc.got.empty()) << pc.got;  // nothing after the reply
    if (c.released >= 0) {
      uint8_t req[1152];
      int32_t n = elog_build_request(static_cast<uint32_t>(c.released), ELOG_REQ_RELEASE, req, sizeof(req));
      ASSERT_GT(n, 0);
      EXPECT_TRUE(dev[c.released]->take(std::string(reinterpret_cast<char*>(req), static_cast<size_t>(n))));
    }
  }
  // Lower case is not the agent's: it goes to the modem.
  pc.put("at^ddts?\r");
  EXPECT_TRUE(modem.take("at^ddts?\r")) << modem.got;
}

TEST_F(WrpBoard, UsbBridgeToAModemSimPortDropsModemOutputUntilThePcSpoke) {
  Pty pc("/dev/ttyGS3");
  agent_ = spawn({kAgent, "-p", "/dev/ttyGS3", "-m", "/dev/ttylogdata", "-a", "/dev/ykn1"});
  ASSERT_TRUE(wait_for([] { return agent_logged("device(/dev/ttylogdata) to Modem is valid") > 0; }));
  const size_t dropped = agent_logged("modem => pc, read empty data");
  ASSERT_TRUE(wait_for([&] {
    return sim_ctl({"send", "/dev/ttylogdata", "EARLY\\r\\n"}) &&
           agent_logged("modem => pc, read empty data") > dropped;
  }));
  pc.put("AT\r");
  EXPECT_TRUE(pc.take("\r\nOK\r\n")) << pc.got;
  ASSERT_TRUE(sim_ctl({"send", "/dev/ttylogdata", "LATE\\r\\n"}));
  EXPECT_TRUE(pc.take("LATE\r\n")) << pc.got;
  EXPECT_EQ(pc.got.find("EARLY"), std::string::npos);
}

TEST_F(WrpBoard, ModemDeviceChoiceAtStart) {
  // With the pots modem on, the log tty of the serial function count is served by /dev/ykn1;
  // a modem device that never appears ends the agent after ten tries.
  property_set("ro.sys.pots.modem", "1");
  mkdir("/sys/class/android_usb", 0755);
  mkdir("/sys/class/android_usb/f_serial", 0755);
  board_test::write_file("/sys/class/android_usb/f_serial/serial_port_num", "2\n");
  const struct {
    const char* modem;
    bool bridges;
  } cases[] = {
      {"/dev/ttylogdata1", true},   // not a modem-sim port: only the rename makes it work
      {"/dev/ttylogdata7", false},  // never appears
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modem);
    Pty pc("/dev/ttyGS4");
    agent_ = spawn({kAgent, "-p", "/dev/ttyGS4", "-m", c.modem, "-a", "/dev/ykn1"});
    int status = -1;
    if (c.bridges) {
      pc.put("AT\r");
      EXPECT_TRUE(pc.take("\r\nOK\r\n")) << pc.got;
      EXPECT_GT(agent_logged("ro.sys.pots.modem is on, change \"/dev/ttylogdata1\" to \"/dev/ykn1\""), 0u);
      kill(agent_, SIGTERM);
      EXPECT_EQ(waitpid(agent_, &status, 0), agent_);
    } else {
      EXPECT_TRUE(wait_for([&] { return waitpid(agent_, &status, WNOHANG) == agent_; }, 60000));
      EXPECT_EQ(agent_logged("device(/dev/ttylogdata7) to Modem is valid"), 0u);
    }
    agent_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Writes `out` into fd while reading what comes back from `in` until `want` bytes arrived.
std::string pump(int fd, const std::string& out, int in, size_t want) {
  std::string got;
  size_t off = 0;
  wait_for([&] {
    for (;;) {
      bool moved = false;
      if (off < out.size()) {
        ssize_t n = write(fd, out.data() + off, std::min<size_t>(4096, out.size() - off));
        if (n > 0) off += static_cast<size_t>(n), moved = true;
      }
      char b[8192];
      ssize_t r = read(in, b, sizeof(b));
      if (r > 0) got.append(b, static_cast<size_t>(r)), moved = true;
      if (got.size() >= want && off == out.size()) return true;
      if (!moved) return false;
    }
  }, 120000);
  return got;
}

TEST_F(WrpBoard, UsbBridgeCarriesAMegabyteEachWayIntact) {
  Pty pc("/dev/wrp-pc"), modem("/dev/wrp-modem");
  ASSERT_GT(start_usb(), 0);
  pc.put("ATE0\r");
  ASSERT_TRUE(modem.take("ATE0\r"));
  // No 'A' or 'a': no block can look like a command.
  std::string up(1 << 20, '\0'), down(1 << 20, '\0');
  for (size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<char>((i * 7 + i / 4093) % 251);
    if (up[i] == 'A' || up[i] == 'a') up[i] = 'B';
    down[i] = static_cast<char>((i * 13 + 5) % 256);
  }
  EXPECT_TRUE(pump(pc.master, up, modem.master, up.size()) == up);
  EXPECT_TRUE(pump(modem.master, down, pc.master, down.size()) == down);
}

TEST_F(WrpBoard, ModemTestModeFollowsTheDataCallReports) {
  property_set("persist.sys.modem.autotest", "1");
  make_bridge("ykn40");
  make_bridge("rndis0");
  unlink("/data/board/iptables");
  Pty pc("/dev/ttyGS5");
  agent_ = spawn({kAgent, "-p", "/dev/ttyGS5", "-m", "/dev/ttylogdata", "-a", "/dev/ykn1"});
  pc.put("AT\r");
  ASSERT_TRUE(pc.take("\r\nOK\r\n")) << pc.got;
  auto rules = [] { return read_file("/data/board/iptables"); };
  const std::string masq = "-t nat -A natctrl_nat_POSTROUTING -o ykn40 -j MASQUERADE\n";
  const std::string flush_fwd = "-F natctrl_FORWARD\n";
  const struct {
    const char* modem_text;  // written by modem-sim; empty: the PC sends AT+CFUN=0
    const char* addr;        // expected on ykn40 afterwards (empty: none)
    const char* rule;        // rule line recorded by then
    size_t rule_count;
  } steps[] = {
      // Other characters in the address: the link comes up without it.
      {"\\r\\n^DPPPI: 1,\"10.9.8.7;reboot\",\"10.9.8.1\",\"8.8.8.8\",\"8.8.4.4\"\\r\\n", "", masq.c_str(), 1},
      {"\\r\\n^DPPPI: 1,\"10.9.8.7\",\"10.9.8.1\",\"8.8.8.8\",\"8.8.4.4\"\\r\\n", "10.9.8.7/32", masq.c_str(), 2},
      {"\\r\\nPDN DEACT 1\\r\\n", "", flush_fwd.c_str(), 1},
      {"\\r\\n^DPPPI: 2,\"2001:db8::7\",\"2001:db8::1\",\"::\",\"::\"\\r\\n", "2001:db8::7/64", masq.c_str(), 3},
      {"", "", flush_fwd.c_str(), 2},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.modem_text);
    if (st.modem_text[0]) {
      ASSERT_TRUE(sim_ctl({"send", "/dev/ttylogdata", st.modem_text}));
    } else {
      pc.put("AT+CFUN=0\r");
    }
    EXPECT_TRUE(wait_for([&] { return count_in(rules(), st.rule) >= st.rule_count; })) << rules();
    const std::string shown = ip_addr_of("ykn40");
    if (st.addr[0]) EXPECT_NE(shown.find(std::string("inet") + (strchr(st.addr, ':') ? "6 " : " ") + st.addr), std::string::npos) << shown;
    else EXPECT_EQ(shown.find("10.9.8.7"), std::string::npos) << shown;
    EXPECT_NE(shown.find("UP"), std::string::npos) << shown;
  }
  EXPECT_EQ(rules().find("reboot"), std::string::npos);
  property_set("persist.sys.modem.autotest", "0");
}

// The supervisor and the agent instances of init, with PCs at /dev/ttyGS0 and /dev/ttyGS1.
struct Supervised {
  Pty pc0{"/dev/ttyGS0"}, pc1{"/dev/ttyGS1"};
  Supervised() {
    mkdir("/sys/class/android_usb", 0755);
    mkdir("/sys/class/android_usb/f_serial", 0755);
    board_test::write_file("/sys/class/android_usb/f_serial/serial_port_num", "2\n");
    property_set("ctl.start", "kt-wrp-manager");
    EXPECT_TRUE(wait_for([] { return send_usb_uevent("CONFIGURED") && both_running(); }, 60000));
  }
  static bool both_running() {
    return board_test::prop("init.svc.kt-qsv-wrp0") == "running" &&
           board_test::prop("init.svc.kt-qsv-wrp1") == "running";
  }
  static std::vector<pid_t> agents() { return board_test::pids_of({kAgent, "-k", "1"}); }
};

TEST_F(WrpBoard, ModemHangUpAndTavdRestartMakeTheSupervisorRestartTheAgents) {
  if (!send_usb_uevent("DISCONNECTED")) GTEST_SKIP() << "no uevent sending in this board";
  Supervised board;
  const struct {
    const char* what;
    std::function<void()> trigger;
  } cases[] = {
      {"modem-side hang-up", [] { sim_ctl({"hangup", "/dev/ttylogdata"}); }},
      {"tavd restart", [] { tav_process_notify_send_event(TAV_NOTIFY_EVENT_TAVD_RESTART, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    board.pc0.put("AT\r");
    ASSERT_TRUE(board.pc0.take("\r\nOK\r\n")) << board.pc0.got;
    const std::vector<pid_t> before = Supervised::agents();
    ASSERT_EQ(before.size(), 2u);
    const size_t restarts = count_in(board_test::read_file("/dev/log/main"), "restart_wrp end.");
    c.trigger();
    EXPECT_TRUE(wait_for([&] {
      return count_in(board_test::read_file("/dev/log/main"), "restart_wrp end.") > restarts;
    }, 60000));
    // New instances, none of the old ones left.
    EXPECT_TRUE(wait_for([&] {
      std::vector<pid_t> now = Supervised::agents();
      if (now.size() != 2u || !Supervised::both_running()) return false;
      for (pid_t p : now)
        if (std::find(before.begin(), before.end(), p) != before.end()) return false;
      return true;
    }, 60000));
  }
}

TEST_F(WrpBoard, AKtElogThatDoesNotGiveWayIsKilled) {
  // The collector service (restarted by init after an earlier test's tavd restart) is
  // stopped first, so the only kt-elog here is the test's own.
  board_test::run({"setprop", "ctl.stop", "kt-elog"});
  ASSERT_TRUE(wait_for([] {
    const std::string state = board_test::prop("init.svc.kt-elog");
    return state.empty() || state == "stopped";
  })) << board_test::prop("init.svc.kt-elog");
  ASSERT_TRUE(wait_for([] { return isProgramRunning("kt-elog") != 0; }));
  Sim sim;
  // A process named kt-elog that hears no notice and ignores SIGTERM.
  pid_t stuck = fork();
  if (stuck == 0) {
    prctl(PR_SET_NAME, "kt-elog");
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  ASSERT_TRUE(wait_for([] { return isProgramRunning("kt-elog") == 0; }));
  Pty pc("/dev/wrp-pc"), modem("/dev/wrp-modem");
  ASSERT_GT(start_usb(), 0);
  pc.put("AT^DDSET=1,0\r");
  EXPECT_TRUE(pc.take("\r\nOK\r\n")) << pc.got;
  int status = 0;
  EXPECT_EQ(waitpid(stuck, &status, 0), stuck);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_GT(agent_logged("kt-elog is still running, try_count:5."), 0u);
  // The channel opened after the kill is modem-sim's hls channel.
  pc.put(frame(ELOG_REQ_ACCESS));
  EXPECT_TRUE(pc.take(kSimStamp)) << pc.got.size();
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
