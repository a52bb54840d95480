// The maintenance helpers inside a board: the OTA trigger and its service, the stop tool,
// and the UART relay between a bridge, a second "board" address and a pty standing
// in for the UART.
#include "support/board_test.h"

#include <arpa/inet.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using board_test::prop;
using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using board_test::wait_prop;

namespace {

const char kCommandFile[] = "/cache/recovery/command";
const char kPowerRecord[] = "/data/board/powerctl";

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void reset_ota_dir(const std::string& name) {
  run({"/bin/rm", "-rf", "/data/ota", kCommandFile});
  mkdir("/data/ota", 0755);
  mkdir("/cache/recovery", 0755);
  if (!name.empty()) write_text("/data/ota/" + name, "zip");
}

std::string expected_command(const std::string& path) {
  std::string rec = "--update_package=" + path;
  rec.resize(150, '\0');
  return rec + "\n";
}

class Helpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The 5 s wait after the reboot request is a fixed delay; keep it short here.
    setenv("BOARD_TIME_SCALE", "0.01", 1);
    // The image's build.prop names the same build functions; set them only where it does not.
    char functions[PROPERTY_VALUE_MAX] = {};
    property_get("ro.build.functions", functions, "");
    if (strcmp(functions, "A1") != 0) {
      ASSERT_EQ(property_set("ro.build.functions", "A1"), 0);
    }
  }
};

TEST_F(Helpers, OtaRefusesWrongOrMissingPackage) {
  // Each ends without a command file and without a reboot request.
  for (const char* name : {"A10_full.zip", "B1_full.zip", "A1full.zip", ""}) {
    reset_ota_dir(name);
    EXPECT_EQ(run({"/system/bin/kt_pkg_ota"}), 0) << name;
    EXPECT_EQ(access(kCommandFile, F_OK), -1) << name;
    EXPECT_EQ(read_file(kPowerRecord), "") << name;
  }
  // A name too long for the package path is not taken.
  reset_ota_dir("A1_" + std::string(200, 'x'));
  EXPECT_EQ(run({"/system/bin/kt_pkg_ota"}), 0);
  EXPECT_EQ(access(kCommandFile, F_OK), -1);
  EXPECT_EQ(read_file(kPowerRecord), "");
}

TEST_F(Helpers, OtaServiceWritesCommandAndRequestsRecovery) {
  reset_ota_dir("A1_full.zip");
  ASSERT_EQ(property_set("ctl.start", "installPackage"), 0);
  ASSERT_TRUE(wait_for([] { return read_file(kPowerRecord) == "reboot,recovery\n"; }));
  EXPECT_EQ(read_file(kCommandFile), expected_command("/data/ota/A1_full.zip"));
  EXPECT_EQ(prop("sys.powerctl"), "reboot,recovery");
}

TEST_F(Helpers, KillKqSignalsRecordedPidOnly) {
  // Pid 0, a bad file and no file send nothing: the test itself (same group) survives.
  for (const char* text : {"0\n", "junk", "-1\n"}) {
    write_text("/tmp/kt-qsv-kq.pid", text);
    EXPECT_EQ(run({"/system/bin/kill-kq"}), 0) << text;
  }
  unlink("/tmp/kt-qsv-kq.pid");
  EXPECT_EQ(run({"/system/bin/kill-kq"}), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  write_text("/tmp/kt-qsv-kq.pid", std::to_string(child) + "\n");
  EXPECT_EQ(run({"/system/bin/kill-kq"}), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR2);
}

// ---- UART relay -----------------------------------------------------------------------------

int udp_socket(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_to(int fd, const std::string& ip, int port, const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
            static_cast<ssize_t>(text.size()));
}

// Next datagram on fd within the deadline ("" when none).
std::string next_datagram(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, board_test::kDeadlineMs) <= 0) return "";
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Reads exactly n bytes from fd within the deadline.
std::string read_bytes(int fd, size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, board_test::kDeadlineMs) <= 0) break;
    char buf[2048];
    ssize_t r = read(fd, buf, std::min(sizeof(buf), n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

bool log_has(const std::string& text) { return read_file("/dev/log/main").find(text) != std::string::npos; }

bool ip(const std::string& args) {
  std::vector<std::string> argv = {"/sbin/ip"};
  if (access("/sbin/ip", X_OK) != 0) argv[0] = "/bin/ip";
  size_t pos = 0;
  while (pos < args.size()) {
    size_t end = args.find(' ', pos);
    if (end == std::string::npos) end = args.size();
    argv.push_back(args.substr(pos, end - pos));
    pos = end + 1;
  }
  return run(argv) == 0;
}

TEST_F(Helpers, UartRelayForwardsOwnBroadcastsAndFeedsUart) {
  // The UART: a raw pty linked where the board's UART node is.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);  // keeps the raw settings
  ASSERT_GE(slave, 0);
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  unlink("/dev/ttyS0");
  ASSERT_EQ(symlink(ptsname(master), "/dev/ttyS0"), 0);

  // Without a bridge the relay opens nothing.
  ASSERT_TRUE(ip("link set lo up"));
  ASSERT_EQ(property_set("ctl.start", "uartrelay"), 0);
  ASSERT_TRUE(wait_for([] { return log_has("uartrelay start"); }));
  int probe = udp_socket("0.0.0.0", 9527);
  EXPECT_GE(probe, 0);
  close(probe);

  // This board's bridge, and another board's address on its own interface.
  ASSERT_TRUE(ip("link add br0 type bridge"));
  ASSERT_TRUE(ip("addr add 192.168.1.5/24 broadcast 192.168.1.255 dev br0"));
  ASSERT_TRUE(ip("link set br0 up"));
  ASSERT_TRUE(ip("link add peer0 type bridge"));
  ASSERT_TRUE(ip("addr add 10.0.0.6/24 dev peer0"));
  ASSERT_TRUE(ip("link set peer0 up"));
  ASSERT_TRUE(wait_for([] { return log_has("recv_ip_data, open UART0_DEV uartfd:"); }));

  int peer_cmd = udp_socket("10.0.0.6", 9528);  // the other board's command port
  ASSERT_GE(peer_cmd, 0);
  int own = udp_socket("192.168.1.5", 0);
  int other = udp_socket("10.0.0.6", 0);
  ASSERT_GE(own, 0);
  ASSERT_GE(other, 0);

  // Dropped: another sender, bad target addresses, a command too long for the peer.
  send_to(other, "192.168.1.5", 9527, "10.0.0.6:from another board");
  for (const std::string& bad : {std::string("0.0.0.0:x"), std::string("255.255.255.255:x"),
                                 std::string("nohost:x"), std::string("10.0.0.6"),
                                 "10.0.0.6:" + std::string(1000, 'y')})
    send_to(own, "192.168.1.255", 9527, bad);
  // Taken: the own board's broadcast, up to the longest that fits.
  send_to(own, "192.168.1.255", 9527, "10.0.0.6:hello");
  EXPECT_EQ(next_datagram(peer_cmd), "AT^UARTSEND=\"10.0.0.6:hello\"\r\n");
  std::string longest = "10.0.0.6:" + std::string(999, 'z');
  send_to(own, "192.168.1.255", 9527, longest);
  EXPECT_EQ(next_datagram(peer_cmd), "AT^UARTSEND=\"" + longest + "\"\r\n");

  // What arrives on the command port goes to the UART byte for byte.
  send_to(other, "192.168.1.5", 9528, "hello world!");
  EXPECT_EQ(read_bytes(master, 12), "hello world!");
  // The own board as target: through both ports to its own UART.
  send_to(own, "192.168.1.255", 9527, "192.168.1.5:to uart");
  std::string line = "AT^UARTSEND=\"192.168.1.5:to uart\"\r\n";
  EXPECT_EQ(read_bytes(master, line.size()), line);

  // A new bridge address: the relay sets up again on it.
  ASSERT_TRUE(ip("addr flush dev br0"));
  ASSERT_TRUE(ip("addr add 192.168.1.7/24 broadcast 192.168.1.255 dev br0"));
  ASSERT_TRUE(wait_for([] { return log_has("uartrelay start local_ip:192.168.1.5"); }));
  ASSERT_TRUE(wait_for([] { return log_has("bind server ret =0, fd=") &&
                                   log_has("ip=192.168.1.7, port=9529"); }));
  int own7 = udp_socket("192.168.1.7", 0);
  ASSERT_GE(own7, 0);
  send_to(own7, "192.168.1.255", 9527, "10.0.0.6:new address");
  EXPECT_EQ(next_datagram(peer_cmd), "AT^UARTSEND=\"10.0.0.6:new address\"\r\n");
  EXPECT_EQ(prop("init.svc.uartrelay"), "running");

  for (int fd : {peer_cmd, own, other, own7, slave, master}) close(fd);
}

}  // namespace
