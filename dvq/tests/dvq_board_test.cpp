// kt-qsv-dvq in a board against tavd and modem-sim: the PC port (a pseudo-terminal standing in
// for the USB serial function) and the web-interface socket, end to end.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <ctype.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "dvq_test_pty.h"
#include "radiolink/at_channel.h"
#include "support/board_test.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDeadlineMs = 30000;

// Starts a program; time_scale, when given, scales its fixed delays (BOARD_TIME_SCALE).
pid_t start_program(const std::vector<std::string>& argv, const char* time_scale = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "BOARD_TIME_SCALE=", 17) != 0) env_text.push_back(*e);
  if (time_scale != nullptr) env_text.push_back(std::string("BOARD_TIME_SCALE=") + time_scale);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(&e[0]);
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  return pid;
}

std::string board_log() { return board_test::read_file("/dev/log/main"); }

// Waits until the board's log holds text.
bool wait_log(const std::string& text) {
  return board_test::wait_for([&] { return board_log().find(text) != std::string::npos; },
                              kDeadlineMs);
}

// Waits until the board's log, from offset on, holds text.
bool wait_log_after(size_t offset, const std::string& text) {
  return board_test::wait_for(
      [&] {
        const std::string log = board_log();
        return log.size() > offset && log.find(text, offset) != std::string::npos;
      },
      kDeadlineMs);
}

// What modem-sim received since the last clear.
std::string modem_log() {
  std::string out;
  board_test::run({"sim-ctl", "log"}, &out);
  return out;
}

// Waits for the child to end; its exit status, or -1 at the deadline.
int wait_exit(pid_t pid, int deadline_ms = kDeadlineMs) {
  int status = 0;
  const bool ended = board_test::wait_for(
      [&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline_ms);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads from fd until the collected text holds want (or the deadline passes).
std::string read_until(int fd, const std::string& want, int deadline_ms = kDeadlineMs) {
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(deadline_ms);
  while (got.find(want) == std::string::npos && Clock::now() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  return got;
}

bool write_all(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

class DvqBoard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(board_test::wait_for([] { return access("/dev/TTYTAV20", F_OK) == 0; },
                                     kDeadlineMs));
    ASSERT_TRUE(board_test::wait_for([] { return access("/dev/TTYTAV21", F_OK) == 0; },
                                     kDeadlineMs));
    // The module type is known, so start-up does not wait for it.
    ASSERT_EQ(board_test::run({"setprop", "ril.kt.ktmodule.device.type", "1"}), 0);
    mkdir("/data/etc", 0775);
  }
};

// The PC side of the relay: a pseudo-terminal whose other end the service opens with -p.
class PcPort {
 public:
  PcPort() {
    master_ = dvq_test_open_pty(&path_);
  }
  ~PcPort() {
    if (master_ >= 0) close(master_);
  }
  int fd() const { return master_; }
  const std::string& path() const { return path_; }
  // Sends a command and collects the answer up to want.
  std::string ask(const std::string& cmd, const std::string& want) {
    EXPECT_TRUE(write_all(master_, cmd));
    return read_until(master_, want);
  }

 private:
  int master_ = -1;
  std::string path_;
};

// Sends a thermal uevent (zero-separated strings) to the uevent multicast group.
bool send_uevent(const std::string& item) {
  std::string msg_with_nuls("change@/devices/virtual/thermal/thermal_zone0");
  msg_with_nuls.push_back('\0');
  msg_with_nuls += item;
  msg_with_nuls.push_back('\0');
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  const bool ok = sendto(fd, msg_with_nuls.data(), msg_with_nuls.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                  static_cast<ssize_t>(msg_with_nuls.size());
  close(fd);
  return ok;
}

std::string file_bytes(const char* path) { return board_test::read_file(path); }

TEST_F(DvqBoard, PcPortAnswersLocalCommandsAndRelaysTheRest) {
  PcPort pc;
  ASSERT_FALSE(pc.path().empty());
  const pid_t pid = start_program({"/system/bin/kt-qsv-dvq", "-p", pc.path(), "-m",
                                   "/dev/TTYTAV21", "-a", "/dev/TTYTAV20"});
  ASSERT_GT(pid, 0);
  const std::string build_id = board_test::prop("ro.build.display.kt.id");
  const std::string dgmr =
      "\r\n^DGMR:\"" + (build_id.empty() ? std::string("0") : build_id) + "\"\r\n\r\nOK\r\n";

  // A line split over two reads is joined; the lower-case form is a local command too.
  ASSERT_TRUE(write_all(pc.fd(), "AT^DGMR?"));
  EXPECT_EQ(pc.ask("\r", "OK\r\n"), dgmr);
  EXPECT_EQ(pc.ask("at^dgmr?\r", "OK\r\n"), dgmr);

  // Not local: passed to the modem through tavd; "A" then "T+CGMR\r" is one line.
  ASSERT_TRUE(wait_log("start to forward data between PC and Modem"));
  ASSERT_TRUE(wait_log("fxt_manager_handle_monitor_usb_loop: listening"));
  ASSERT_EQ(board_test::run({"sim-ctl", "log", "clear"}), 0);
  EXPECT_EQ(pc.ask("AT^DGMR?\r", "OK\r\n"), dgmr);
  ASSERT_TRUE(write_all(pc.fd(), "A"));
  const std::string cgmr = pc.ask("T+CGMR\r", "OK\r\n");
  EXPECT_NE(cgmr.find("KTLTE_MSIM_V1.0.0"), std::string::npos) << cgmr;
  std::string traffic = modem_log();
  EXPECT_NE(traffic.find("AT+CGMR"), std::string::npos) << traffic;
  // The local answers before it never reached the modem.
  EXPECT_EQ(traffic.find("DGMR"), std::string::npos) << traffic;

  // Lines that are not local, or rows that pass them on, reach the modem (which knows none).
  for (const char* line : {"At^DGMR?\r", "AT^DGMR\r", "AT^ELCH=1\r", "AT^UARTSEND?\r"}) {
    EXPECT_EQ(pc.ask(line, "ERROR\r\n"), "\r\nERROR\r\n") << line;
    // modem-sim logs the command name in upper case.
    std::string sent(line, strlen(line) - 1);
    for (char& c : sent) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(modem_log().find(sent), std::string::npos) << sent;
  }
  // Fixed replies byte for byte, the longest one included.
  const std::string baud =
      "\r\n^BAUDCFG: (UART0,UART1), "
      "(1200,4800,9600,115200,19200,38400,57600,230400,460800,500000,921600)\r\n\r\nOK\r\n";
  ASSERT_EQ(baud.size(), 104u);
  EXPECT_EQ(pc.ask("AT^BAUDCFG=?\r", "OK\r\n"), baud);
  EXPECT_EQ(pc.ask("AT^DFGMR?\r", "OK\r\n"),
            "\r\n^DFGMR:\"" + board_test::prop("ro.build.functions") + "\"\r\n\r\nOK\r\n");
  EXPECT_EQ(pc.ask("AT^POWERCTL?\r", "\r\n+CME ERROR: 100\r\n"), "\r\n+CME ERROR: 100\r\n");

  // A PIN sent through the relay reaches the modem but no log line.
  EXPECT_EQ(pc.ask("AT+CPIN=\"1234\"\r", "ERROR\r\n"), "\r\nERROR\r\n");
  ASSERT_TRUE(board_test::wait_for([] { return modem_log().find("AT+CPIN=") != std::string::npos; },
                                   kDeadlineMs));
  const std::string log = board_log();
  EXPECT_EQ(log.find("1234\""), std::string::npos);
  EXPECT_EQ(log.find("=\"1234"), std::string::npos);
  EXPECT_EQ(log.find("=1234"), std::string::npos);

  // Network settings: the bridge address file holds exactly 32 bytes.
  EXPECT_EQ(pc.ask("AT^NETIFCFG=2,\"192.168.1.1\",\"255.255.255.0\"\r", "\r\n"), "\r\nOK\r\n");
  const std::string bridge = file_bytes("/data/etc/bridge_ip");
  EXPECT_EQ(bridge, std::string("192.168.1.1") + std::string(21, '\0'));
  EXPECT_TRUE(board_test::wait_prop("persist.dvq.bridge.ip.netmask", "255.255.255.0"));
  EXPECT_EQ(pc.ask("AT^NETIFCFG?\r", "OK\r\n"), "\r\n^NETIFCFG: 2,\"192.168.1.1\"\r\n\r\nOK\r\n");
  EXPECT_EQ(pc.ask("AT^NETIFCFG=2,\"192.168.1.0\",\"255.255.255.0\"\r", "\r\n+CME ERROR: 103\r\n"),
            "\r\n+CME ERROR: 103\r\n");

  EXPECT_EQ(pc.ask("AT^DHDRSET=\"192.168.1.2:192.168.1.254\"\r", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(board_test::prop("persist.sys.dhcp.iprange"), "192.168.1.2:192.168.1.254");
  EXPECT_EQ(pc.ask("AT^DHDRSET?\r", "OK\r\n"),
            "\r\n^DHDRSET: 192.168.1.2:192.168.1.254\r\n\r\nOK\r\n");
  EXPECT_EQ(pc.ask("AT^MACCFG=1,\"00:1A:2B:3C:4D:5E\"\r", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(pc.ask("AT^MACCFG?\r", " \r\n"), "1,\"00:1A:2B:3C:4D:5E\" \r\n");
  EXPECT_EQ(pc.ask("AT^IPCTL=1\r", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(board_test::prop("persist.kt.son.ip.str"), "ipv6");

  // Event-log switch: the file holds the native integer 1, both queries report it.
  EXPECT_EQ(pc.ask("AT^ELFUN=1\r", "\r\n"), "\r\nOK\r\n");
  const int32_t one = 1;
  EXPECT_EQ(file_bytes("/data/etc/elogcfg.txt"),
            std::string(reinterpret_cast<const char*>(&one), sizeof(one)));
  EXPECT_EQ(pc.ask("AT^ELFUN?\r", "OK\r\n"), "\r\n^ELFUN: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(pc.ask("AT^RMTCTL?\r", "OK\r\n"), "\r\n^RMTCTL: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(pc.ask("AT^TEMPCTL=0\r", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(pc.ask("AT^TEMPCTL?\r", "OK\r\n"), "\r\n^TEMPCTL: 0\r\n\r\nOK\r\n");
  // A UART text with a valid address is acknowledged before it is sent.
  EXPECT_EQ(pc.ask("AT^UARTSEND=\"192.168.1.5:hello\"\r", "\r\n"), "\r\nOK\r\n");

  // Local rows that pass a line on: the modem answers (it knows none of these commands).
  for (const char* line : {"AT^APSLEEP=1\r", "AT^RECOVSET=0\r", "AT^KTMFUN=3\r", "AT^DGMR\r"})
    EXPECT_EQ(pc.ask(line, "ERROR\r\n"), "\r\nERROR\r\n") << line;

  // Thermal alarms from kernel uevents: below 126 or garbled nothing, from 126 on the text
  // alone (no line ends) to the PC; the first bytes the PC reads are the alarm's.
  // One at a time: the socket's small receive buffer holds little more than one message.
  for (const char* item : {"THERMAL=125", "THERMAL=hot", "THERMAL=126"}) {
    const size_t offset = board_log().size();
    ASSERT_TRUE(send_uevent(item));
    ASSERT_TRUE(wait_log_after(offset, std::string("uevent:[") + item + "]")) << item;
  }
  EXPECT_EQ(read_until(pc.fd(), "^THERMAL:126"), "^THERMAL:126");

  // An ending signal stops the relay; the process ends with status 0.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(DvqBoard, MissingDevicesEndStartUp) {
  // No options: the check finds three empty paths and the process ends with status 0.
  const pid_t pid = start_program({"/system/bin/kt-qsv-dvq"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  // A link kind other than the serial device is refused.
  const pid_t kind = start_program({"/system/bin/kt-qsv-dvq", "-k", "2", "-p", "/dev/null", "-m",
                                    "/dev/null", "-a", "/dev/null"});
  ASSERT_GT(kind, 0);
  EXPECT_EQ(wait_exit(kind), 0);
}

// Reads exactly n bytes (fewer at the deadline).
std::string read_n(int fd, size_t n) {
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (got.size() < n && Clock::now() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const size_t want = n - got.size() < sizeof(buf) ? n - got.size() : sizeof(buf);
    const ssize_t r = read(fd, buf, want);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// The modem side of the relay held by the test: a pseudo-terminal under a link of its own, so
// it can hang up and come back under the same name.
class ModemSide {
 public:
  explicit ModemSide(std::string link) : link_(std::move(link)) { create(); }
  ~ModemSide() {
    if (master_ >= 0) close(master_);
    unlink(link_.c_str());
  }
  void hang_up() {
    close(master_);
    master_ = -1;
    unlink(link_.c_str());
  }
  void create() {
    std::string slave;
    master_ = dvq_test_open_pty(&slave);
    unlink(link_.c_str());
    EXPECT_EQ(symlink(slave.c_str(), link_.c_str()), 0);
  }
  int fd() const { return master_; }
  const std::string& path() const { return link_; }

 private:
  std::string link_;
  int master_ = -1;
};

TEST_F(DvqBoard, RelayWithATestHeldModemSide) {
  PcPort pc;
  ModemSide modem("/dev/dvqtest_modem");
  const size_t offset = board_log().size();
  const pid_t pid = start_program({"/system/bin/kt-qsv-dvq", "-p", pc.path(), "-m",
                                   modem.path(), "-a", "/dev/TTYTAV20"},
                                  "0.1");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_log_after(offset, "device(/dev/dvqtest_modem) to Modem is valid"));
  ASSERT_TRUE(wait_log_after(offset, "start to forward data from Modem to PC"));

  // Modem output before the PC's first chunk is dropped.
  ASSERT_TRUE(write_all(modem.fd(), "\r\nEARLY\r\n"));
  ASSERT_TRUE(wait_log_after(offset, "modem => pc, read empty data"));
  ASSERT_TRUE(write_all(pc.fd(), "AT+X\r"));
  EXPECT_EQ(read_until(modem.fd(), "AT+X\r"), "AT+X\r");
  ASSERT_TRUE(write_all(modem.fd(), "\r\nLATE\r\n"));
  EXPECT_EQ(read_until(pc.fd(), "LATE\r\n"), "\r\nLATE\r\n");

  // An "AT" text without a carriage return goes out as one line of its first 1024 bytes; the
  // rest is dropped and nothing stays held, so the next line follows at once.
  const std::string long_line = "AT" + std::string(1098, 'x');
  ASSERT_TRUE(write_all(pc.fd(), long_line));
  EXPECT_EQ(read_n(modem.fd(), 1024), long_line.substr(0, 1024));
  ASSERT_TRUE(write_all(pc.fd(), "AT+Y\r"));
  EXPECT_EQ(read_until(modem.fd(), "AT+Y\r"), "AT+Y\r");

  // The modem side hangs up and comes back within the reopen window: the relay resumes.
  modem.hang_up();
  modem.create();
  ASSERT_TRUE(wait_log_after(offset, "reopen dev(/dev/dvqtest_modem) ok"));
  ASSERT_TRUE(write_all(pc.fd(), "AT+Z\r"));
  EXPECT_EQ(read_until(modem.fd(), "AT+Z\r"), "AT+Z\r");

  // It hangs up for good: after the (scaled) reopen window the process ends with 0.
  modem.hang_up();
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_TRUE(wait_log_after(offset, "reopen dev(/dev/dvqtest_modem) failure. timeout(15 seconds)"));
}

TEST_F(DvqBoard, PcHangUpEndsTheRelay) {
  auto pc = std::make_unique<PcPort>();
  ModemSide modem("/dev/dvqtest_modem2");
  const size_t offset = board_log().size();
  const pid_t pid = start_program({"/system/bin/kt-qsv-dvq", "-p", pc->path(), "-m",
                                   modem.path(), "-a", "/dev/TTYTAV20"},
                                  "0.1");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_log_after(offset, "device(/dev/dvqtest_modem2) to Modem is valid"));
  ASSERT_TRUE(wait_log_after(offset, "start to forward data from PC to Modem"));
  pc.reset();
  EXPECT_EQ(wait_exit(pid), 0);
}

// Serial attributes of the PC port as the service left them, read from the port itself.
struct PortAttrs {
  speed_t speed;
  bool raw;  // IXON, ICRNL, INLCR, OPOST and every local flag cleared
};
PortAttrs port_attrs(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  tcgetattr(fd, &tio);
  close(fd);
  const bool raw = (tio.c_iflag & (IXON | ICRNL | INLCR)) == 0 && (tio.c_oflag & OPOST) == 0 &&
                   tio.c_lflag == 0;
  return {cfgetospeed(&tio), raw};
}

// Sets the cooked attributes a fresh terminal has, at 9600.
void make_cooked(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  tcgetattr(fd, &tio);
  tio.c_iflag |= IXON | ICRNL | INLCR;
  tio.c_oflag |= OPOST;
  tio.c_lflag |= ICANON | ECHO | ISIG;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tcsetattr(fd, TCSANOW, &tio);
  close(fd);
}

TEST_F(DvqBoard, UartModeSpeedAndSerialFlags) {
  const char* gpio = "/sys/devices/a0590000.kt3150_led_gpio/kt3150_gpio_state";
  const std::string saved = board_test::read_file(gpio);
  board_test::write_file(gpio, "1");
  ASSERT_EQ(board_test::run({"setprop", "persist.sys.uart0.ctl", "1"}), 0);
  struct Case {
    const char* rate;
    speed_t speed;
  };
  const Case cases[] = {{"921600", B921600}, {"1234", B115200}, {"57600", B57600}};
  for (const Case& c : cases) {
    ASSERT_EQ(board_test::run({"setprop", "persist.sys.baud.rate", c.rate}), 0);
    // The board UART: a pseudo-terminal linked at its name.
    std::string slave;
    const int master = dvq_test_open_pty(&slave);
    ASSERT_GE(master, 0);
    unlink("/dev/ttyS0");
    ASSERT_EQ(symlink(slave.c_str(), "/dev/ttyS0"), 0);
    make_cooked("/dev/ttyS0");
    ModemSide modem("/dev/dvqtest_uart_modem");
    const size_t offset = board_log().size();
    // The -p path is replaced by the UART's.
    const pid_t pid = start_program({"/system/bin/kt-qsv-dvq", "-p", "/dev/ttyGS7", "-m",
                                     modem.path(), "-a", "/dev/TTYTAV20"},
                                    "0.1");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_log_after(offset, "at cmd channel convert to uart"));
    ASSERT_TRUE(wait_log_after(offset, "device(/dev/ttyS0) to PC is valid")) << c.rate;
    const PortAttrs attrs = port_attrs("/dev/ttyS0");
    EXPECT_EQ(attrs.speed, c.speed) << c.rate;
    EXPECT_TRUE(attrs.raw) << c.rate;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    close(master);
    unlink("/dev/ttyS0");
  }
  board_test::write_file(gpio, saved);
  ASSERT_EQ(board_test::run({"setprop", "persist.sys.uart0.ctl", "0"}), 0);

  // Not in UART mode: the -p port, at 115200 whatever the rate setting says.
  PcPort pc;
  make_cooked(pc.path());
  ModemSide modem("/dev/dvqtest_uart_modem");
  const size_t offset = board_log().size();
  const pid_t pid = start_program({"/system/bin/kt-qsv-dvq", "-p", pc.path(), "-m",
                                   modem.path(), "-a", "/dev/TTYTAV20"},
                                  "0.1");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_log_after(offset, "at cmd channel used by vcom, do nothing"));
  ASSERT_TRUE(wait_log_after(offset, "device(" + pc.path() + ") to PC is valid"));
  const PortAttrs attrs = port_attrs(pc.path());
  EXPECT_EQ(attrs.speed, static_cast<speed_t>(B115200));
  EXPECT_TRUE(attrs.raw);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(DvqBoard, PotsModemSubstitution) {
  ASSERT_EQ(board_test::run({"setprop", "ro.sys.pots.modem", "1"}), 0);
  mkdir("/sys/class/android_usb/f_serial", 0755);
  board_test::write_file("/sys/class/android_usb/f_serial/serial_port_num", "3");
  struct Case {
    const char* modem;
    std::string line;
  };
  const Case cases[] = {
      {"/dev/ttylogdata2", "ro.sys.pots.modem is on, change \"/dev/ttylogdata2\" to \"/dev/ykn1\""},
      {"/dev/ttylogdata0", "<-> /dev/ttylogdata0"},
  };
  for (const Case& c : cases) {
    PcPort pc;
    const size_t offset = board_log().size();
    // Neither modem device exists: after its (scaled) tries the process ends with 0.
    const pid_t pid = start_program(
        {"/system/bin/kt-qsv-dvq", "-p", pc.path(), "-m", c.modem, "-a", "/dev/TTYTAV20"}, "0.1");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0) << c.modem;
    EXPECT_TRUE(wait_log_after(offset, c.line)) << c.modem;
  }
}

int connect_web() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/tmp/apcmd_socket_server");
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<pid_t> web_instances() {
  return board_test::pids_of({"/system/bin/kt-qsv-dvq", "DvqForBoa"});
}

// Connects to the web instance init runs, as soon as it listens.
int connect_web_when_ready() {
  int fd = -1;
  board_test::wait_for([&] { return (fd = connect_web()) >= 0; }, kDeadlineMs);
  return fd;
}

TEST_F(DvqBoard, WebSocketServesOneClientAndAgainAfterARestart) {
  ASSERT_TRUE(board_test::wait_for([] { return web_instances().size() == 1; }, kDeadlineMs));
  ASSERT_TRUE(board_test::wait_for(
      [] { return access("/tmp/apcmd_socket_server", F_OK) == 0; }, kDeadlineMs));
  struct stat st{};
  ASSERT_EQ(stat("/tmp/apcmd_socket_server", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // A client of another user that gets past the file mode is refused by its credentials:
  // closed unanswered, and it does not take the one client slot.
  ASSERT_EQ(chmod("/tmp/apcmd_socket_server", 0666), 0);
  const pid_t stranger = fork();
  if (stranger == 0) {
    if (setgid(2000) != 0 || setuid(2000) != 0) _exit(2);
    // The server may close before the write: a broken pipe is a refusal, not a death.
    signal(SIGPIPE, SIG_IGN);
    const int s = connect_web();
    if (s < 0) _exit(3);
    write_all(s, "AT^TEMPCTL=?\r");
    _exit(read_until(s, "OK\r\n").empty() ? 0 : 1);
  }
  ASSERT_GT(stranger, 0);
  EXPECT_EQ(wait_exit(stranger), 0);
  ASSERT_EQ(chmod("/tmp/apcmd_socket_server", 0660), 0);
  int fd = connect_web_when_ready();
  ASSERT_GE(fd, 0);

  const std::string dgmr = "\r\n^DGMR:\"" + board_test::prop("ro.build.display.kt.id") +
                           "\"\r\n\r\nOK\r\n";
  ASSERT_TRUE(write_all(fd, "AT^DGMR?\r"));
  EXPECT_EQ(read_until(fd, "OK\r\n"), dgmr);
  // Not a local command: the 16 bytes of the text and its zero.
  const std::string not_found("AP_AT_NOT_FOUND\0", 16);
  ASSERT_TRUE(write_all(fd, "AT^XYZ?\r"));
  EXPECT_EQ(read_until(fd, not_found), not_found);
  // A row that only passes lines on draws nothing: once it has been handled, the next
  // command's answer is the first thing read.
  auto handled = [] {
    const std::string log = board_log();
    size_t count = 0;
    for (size_t at = 0; (at = log.find("receive 8 bytes from PC", at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  const size_t before = handled();
  ASSERT_TRUE(write_all(fd, "AT^ELCH\r"));
  ASSERT_TRUE(board_test::wait_for([&] { return handled() > before; }, kDeadlineMs));
  ASSERT_TRUE(write_all(fd, "AT^KTMFUN=0\r"));
  // The AT channel is not open in web mode.
  EXPECT_EQ(read_until(fd, "\r\n+CME ERROR: 100\r\n"), "\r\n+CME ERROR: 100\r\n");
  close(fd);

  // Killed outright, the instance leaves its socket file behind; init's restart serves again.
  const pid_t old = web_instances().at(0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  ASSERT_TRUE(board_test::wait_for(
      [old] {
        const std::vector<pid_t> now = web_instances();
        return now.size() == 1 && now[0] != old;
      },
      kDeadlineMs));
  fd = connect_web_when_ready();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, "AT^DGMR?\r"));
  EXPECT_EQ(read_until(fd, "OK\r\n"), dgmr);
  close(fd);
}

// A relay instance on a PC port of its own, for the settings commands; fixed delays scaled.
class Relay {
 public:
  Relay() {
    const size_t offset = board_log().size();
    pid_ = start_program({"/system/bin/kt-qsv-dvq", "-p", pc_.path(), "-m", "/dev/TTYTAV21",
                          "-a", "/dev/TTYTAV20"},
                         "0.05");
    EXPECT_GT(pid_, 0);
    ready_ = wait_log_after(offset, "device(" + pc_.path() + ") to PC is valid") &&
             wait_log_after(offset, "start to forward data between PC and Modem");
  }
  ~Relay() {
    kill(pid_, SIGTERM);
    wait_exit(pid_);
  }
  bool ready() const { return ready_; }
  std::string ask(const std::string& cmd, const std::string& want, int deadline_ms = kDeadlineMs) {
    EXPECT_TRUE(write_all(pc_.fd(), cmd));
    return read_until(pc_.fd(), want, deadline_ms);
  }

 private:
  PcPort pc_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

const std::string kOk = "\r\nOK\r\n";
const std::string kCme100 = "\r\n+CME ERROR: 100\r\n";

// br0's IPv4 address as text, or empty.
std::string bridge_address() {
  std::string out;
  board_test::run({"ip", "-4", "-o", "addr", "show", "br0"}, &out);
  const size_t inet = out.find("inet ");
  if (inet == std::string::npos) return "";
  const size_t from = inet + 5;
  return out.substr(from, out.find('/', from) - from);
}

// The radio event daemon's stand-in (see the test's init.rc), or -1.
pid_t radiowatch_pid() {
  const std::vector<pid_t> pids = board_test::pids_of({"/bin/sleep", "100001"});
  return pids.empty() ? -1 : pids[0];
}

TEST_F(DvqBoard, NetworkSettingsFiles) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  // A pre-filled interface file: type 1 changes only the leading type and record 1's address.
  std::string before(140, '\0');
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(1 + i % 200);
  board_test::write_file("/data/etc/netipcfg.txt", before);
  ASSERT_EQ(chmod("/data/etc/netipcfg.txt", 0640), 0);
  ASSERT_TRUE(board_test::wait_for([] { return radiowatch_pid() > 0; }, kDeadlineMs));
  const pid_t radiowatch = radiowatch_pid();
  EXPECT_EQ(relay.ask("AT^NETIFCFG=1,\"10.1.2.3\"\r", "\r\n"), kOk);
  // The radio event daemon is restarted after the change.
  ASSERT_TRUE(board_test::wait_for(
      [radiowatch] { return radiowatch_pid() > 0 && radiowatch_pid() != radiowatch; },
      kDeadlineMs));
  std::string expect = before;
  const int32_t one = 1;
  memcpy(&expect[0], &one, 4);
  const std::string address = std::string("10.1.2.3") + std::string(24, '\0');
  memcpy(&expect[4 + 68 + 4], address.data(), 32);
  EXPECT_EQ(board_test::read_file("/data/etc/netipcfg.txt"), expect);
  struct stat st{};
  ASSERT_EQ(stat("/data/etc/netipcfg.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  struct Case {
    const char* line;
    std::string reply;
  };
  const Case refused[] = {
      {"AT^NETIFCFG=5,\"10.1.2.4\"\r", kCme100},  // no record of that type
      {"AT^NETIFCFG=0,\"10.1.2.3333333333333333333333333\"\r", kCme100},  // 32 characters
      {"AT^NETIFCFG=0,\"0.0.0.0\"\r", "\r\n+CME ERROR: 101\r\n"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(relay.ask(c.line, c.reply), c.reply) << c.line;
    EXPECT_EQ(board_test::read_file("/data/etc/netipcfg.txt"), expect) << c.line;
  }

  // A bridge file that cannot be replaced: CME 100, the radio daemon is not restarted.
  const pid_t restarted = radiowatch_pid();
  const std::string saved = board_test::read_file("/data/etc/bridge_ip");
  ASSERT_EQ(unlink("/data/etc/bridge_ip"), 0);
  ASSERT_EQ(mkdir("/data/etc/bridge_ip", 0755), 0);
  EXPECT_EQ(relay.ask("AT^NETIFCFG=2,\"192.168.1.1\",\"255.255.255.0\"\r", kCme100), kCme100);
  EXPECT_EQ(relay.ask("AT^NETIFCFG=2,\"192.168.1.1\"\r", kCme100), kCme100);
  EXPECT_EQ(relay.ask("AT^TEMPCTL=?\r", "OK\r\n"), "\r\n^TEMPCTL: (0,1)\r\n\r\nOK\r\n");
  EXPECT_EQ(radiowatch_pid(), restarted);
  ASSERT_EQ(rmdir("/data/etc/bridge_ip"), 0);
  board_test::write_file("/data/etc/bridge_ip", saved);
}

TEST_F(DvqBoard, LogSwitchesAndTheUploadServer) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  // A switch file that cannot be written: CME 100 either way.
  unlink("/data/etc/elogcfg.txt");
  ASSERT_EQ(mkdir("/data/etc/elogcfg.txt", 0755), 0);
  EXPECT_EQ(relay.ask("AT^ELFUN=1\r", kCme100), kCme100);
  EXPECT_EQ(relay.ask("AT^ELFUN=0\r", kCme100), kCme100);
  ASSERT_EQ(rmdir("/data/etc/elogcfg.txt"), 0);

  // The upload server faces the LAN bridge only, port 210; a second start only answers OK;
  // the stop ends the server.
  ASSERT_TRUE(board_test::wait_for([] { return !bridge_address().empty(); }, kDeadlineMs));
  const std::string bridge = bridge_address();
  const size_t offset = board_log().size();
  EXPECT_EQ(relay.ask("AT^ELCFGUL=1\r", "\r\n"), kOk);
  EXPECT_TRUE(wait_log_after(offset, "listening on " + bridge + ":210"));
  EXPECT_EQ(board_log().find("listening on 0.0.0.0", offset), std::string::npos);
  EXPECT_EQ(relay.ask("AT^ELCFGUL=1\r", "\r\n"), kOk);
  EXPECT_EQ(relay.ask("AT^ELCFGUL?\r", "OK\r\n"), "\r\n^ELCFGUL: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(board_test::pids_of({"busybox_ftp"}).size(), 1u);
  EXPECT_EQ(relay.ask("AT^ELCFGUL=0\r", "\r\n"), kOk);
  EXPECT_TRUE(board_test::pids_of({"busybox_ftp"}).empty());
  EXPECT_EQ(relay.ask("AT^ELCFGUL?\r", "OK\r\n"), "\r\n^ELCFGUL: 0\r\n\r\nOK\r\n");

  // System log services: the console levels and the service list follow the switch.
  EXPECT_EQ(relay.ask("AT^APLFUN=1\r", "\r\n"), kOk);
  EXPECT_EQ(board_test::read_file("/proc/sys/kernel/printk").substr(0, 7), "7 4 1 7");
  EXPECT_EQ(board_test::prop("persist.sys.install.kt.log"),
            "/data/local/log,I1,3,5120,I2,5,8192,I3,5,20480,I4,5,5120,I5,5,5120,I6,5,5120");
  EXPECT_EQ(relay.ask("AT^APLFUN=0\r", "\r\n"), kOk);
  EXPECT_EQ(board_test::read_file("/proc/sys/kernel/printk").substr(0, 7), "3 3 1 3");
  EXPECT_EQ(board_test::prop("persist.sys.install.kt.log"),
            "/data/local/log,I1,0,0,I2,0,0,I3,0,0,I4,0,0,I5,0,0,I6,0,0");
  // No reply at all: once handled, the next command's answer is the first thing read.
  const size_t before_tempctl = board_log().size();
  EXPECT_EQ(relay.ask("AT^TEMPCTL=2\r", "", 0), "");
  ASSERT_TRUE(wait_log_after(before_tempctl, "Handle AT^TEMPCTL= command!"));
  EXPECT_EQ(relay.ask("AT^RMTCTL=5,\"hello\"\r", "\r\n"), kOk);
}

// The board's power requests (sys.powerctl and reboot), one a line.
std::string power_requests() { return board_test::read_file("/data/board/powerctl"); }

TEST_F(DvqBoard, SystemAndPowerCommands) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  // Modem off, then the board's shutdown request.
  ASSERT_EQ(board_test::run({"sim-ctl", "log", "clear"}), 0);
  EXPECT_EQ(relay.ask("AT^KTMFUN=0\r", "\r\n"), kOk);
  EXPECT_NE(modem_log().find("AT+CFUN=0"), std::string::npos);
  EXPECT_TRUE(board_test::wait_for(
      [] { return power_requests().find("shutdown") != std::string::npos; }, kDeadlineMs));
  // The modem refuses: CME 100 and no request.
  ASSERT_EQ(board_test::run({"sim-ctl", "set", "AT+CFUN=0 => \\r\\nERROR\\r\\n"}), 0);
  const std::string requests = power_requests();
  EXPECT_EQ(relay.ask("AT^KTMFUN=0\r", kCme100), kCme100);
  ASSERT_EQ(board_test::run({"sim-ctl", "unset", "AT+CFUN=0"}), 0);
  EXPECT_EQ(relay.ask("AT^KTMFUN=2\r", "\r\n"), kOk);
  EXPECT_TRUE(board_test::wait_for(
      [] { return power_requests().find("pshutdown") != std::string::npos; }, kDeadlineMs));
  EXPECT_EQ(relay.ask("AT^POWERCTL=1\r", "\r\n"), kOk);
  EXPECT_TRUE(board_test::wait_for(
      [] { return power_requests().find("reboot,normal") != std::string::npos; }, kDeadlineMs));

  // The time set is the time read back (plus the little that passed).
  EXPECT_EQ(relay.ask("AT^DTSET=1700000000,0,60,0\r", "\r\n"), kOk);
  const std::string now = relay.ask("AT^DTSET?\r", "OK\r\n");
  long sec = 0, usec = 0, west = -1, dst = -1;
  ASSERT_EQ(sscanf(now.c_str(), "\r\n^DTSET: %ld,%ld,%ld,%ld", &sec, &usec, &west, &dst), 4) << now;
  EXPECT_GE(sec, 1700000000L);
  EXPECT_LT(sec, 1700000000L + 600);
  EXPECT_EQ(west, 60);

  // A recovery step that fails answers CME 100 and the board runs on.
  const std::string saved = board_test::read_file("/data/etc/bridge_ip");
  ASSERT_EQ(unlink("/data/etc/bridge_ip"), 0);
  ASSERT_EQ(mkdir("/data/etc/bridge_ip", 0755), 0);
  board_test::write_file("/data/etc/bridge_ip/inside", "x");
  EXPECT_EQ(relay.ask("AT^RECOVSET=1\r", kCme100), kCme100);
  EXPECT_EQ(power_requests().find("reboot\n"), std::string::npos);
  EXPECT_EQ(relay.ask("AT^TEMPCTL=?\r", "OK\r\n"), "\r\n^TEMPCTL: (0,1)\r\n\r\nOK\r\n");
  unlink("/data/etc/bridge_ip/inside");
  rmdir("/data/etc/bridge_ip");
  board_test::write_file("/data/etc/bridge_ip", saved);

  // Recovery start: the NV backup is asked for, the installer started.
  EXPECT_EQ(relay.ask("AT^RCVR=1\r", "\r\n"), kOk);
  EXPECT_EQ(relay.ask("AT^RCVR?\r", "OK\r\n"), "\r\n^RCVR: 1\r\n\r\nOK\r\n");
  EXPECT_NE(board_test::read_file("/data/board/radiolink-requests").find("son_backups_nvram_data"),
            std::string::npos);
  EXPECT_EQ(relay.ask("AT^RCVR=0\r", kCme100), kCme100);
}

// A board answering OTA broadcast requests on port 5566: first a short datagram and one with
// another head (both to be skipped), then the answer with the given value.
class OtaResponder {
 public:
  explicit OtaResponder(const std::string& value) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5566);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    thread_ = std::thread([this, value] {
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, kDeadlineMs) <= 0) return;
      const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      request_.assign(buf, static_cast<size_t>(n));
      std::string answer(1104, '\0');
      memcpy(&answer[4], "InBroadcast", 12);
      memcpy(&answer[80], value.data(), value.size());
      std::string wrong_head = answer;
      memcpy(&wrong_head[4], "OutBroadcas", 12);
      std::string shorter = answer.substr(0, 100);
      for (const std::string* d : {&shorter, &wrong_head, &answer})
        sendto(fd_, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
  }
  ~OtaResponder() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // The request as received (once the responder has answered).
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

TEST_F(DvqBoard, OtaQueryOfABoardOnTheLan) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  ASSERT_TRUE(board_test::wait_for([] { return !bridge_address().empty(); }, kDeadlineMs));
  const std::string bridge = bridge_address();
  {
    OtaResponder responder("BUILD123");
    EXPECT_EQ(relay.ask("AT^DAMR=0,\"" + bridge + "\"\r", "OK\r\n"),
              "\r\n^DAMR:\"BUILD123\"\r\n\r\nOK\r\n");
    // The request, byte for byte.
    std::string expect(1104, '\0');
    memcpy(&expect[4], "InBroadcast", 12);
    memcpy(&expect[16], bridge.data(), bridge.size());
    memcpy(&expect[48], bridge.data(), bridge.size());
    memcpy(&expect[80], "OTA_UDP_DAMR", 12);
    EXPECT_EQ(responder.request(), expect);
  }
  // A target that does not fit the record's field.
  EXPECT_EQ(relay.ask("AT^DAMR=0,\"" + std::string(32, '1') + "\"\r", kCme100), kCme100);
  // Nobody answers: eleven attempts of 3 s each, then CME 100.
  const size_t offset = board_log().size();
  EXPECT_EQ(relay.ask("AT^DAMR=0,\"" + bridge + "\"\r", kCme100, 120000), kCme100);
  EXPECT_TRUE(wait_log_after(offset, "called dvq_ota_send_to_socket times(10)"));
  EXPECT_TRUE(wait_log_after(offset, "dvq_ota_send_to_socket, error ret(-118)"));
}

// A board UART: a pseudo-terminal linked at its name.
class Uart {
 public:
  explicit Uart(const char* name) : name_(name) {
    std::string slave;
    master_ = dvq_test_open_pty(&slave);
    unlink(name_);
    EXPECT_EQ(symlink(slave.c_str(), name_), 0);
  }
  ~Uart() {
    close(master_);
    unlink(name_);
  }
  int fd() const { return master_; }
  speed_t speed() const { return port_attrs(name_).speed; }

 private:
  const char* name_;
  int master_ = -1;
};

TEST_F(DvqBoard, UartSpeedsAndTheUartText) {
  Uart uart0("/dev/ttyS0");
  Uart uart1("/dev/ttyS1");
  Relay relay;
  ASSERT_TRUE(relay.ready());
  EXPECT_EQ(relay.ask("AT^BAUDCFG=\"UART1\",\"57600\"\r", "\r\n"), kOk);
  EXPECT_EQ(uart1.speed(), static_cast<speed_t>(B57600));
  EXPECT_EQ(board_test::prop("persist.sys.uart1.ctl"), "1");
  EXPECT_EQ(board_test::prop("persist.sys.baud.rate"), "57600");
  // A rate not in the table: the line runs at 115200, the text is kept as given.
  EXPECT_EQ(relay.ask("AT^BAUDCFG=\"UART0\",\"12345\"\r", "\r\n"), kOk);
  EXPECT_EQ(uart0.speed(), static_cast<speed_t>(B115200));
  EXPECT_EQ(board_test::prop("persist.sys.baud.rate"), "12345");
  const std::string rows = relay.ask("AT^BAUDCFG?\r", "OK\r\n");
  EXPECT_NE(rows.find("\"UART1\""), std::string::npos) << rows;
  EXPECT_NE(rows.find("57600"), std::string::npos) << rows;
  EXPECT_NE(rows.find("115200"), std::string::npos) << rows;

  // The UART relay takes the text from the broadcast and writes it to its UART.
  ASSERT_TRUE(board_test::wait_for([] { return !bridge_address().empty(); }, kDeadlineMs));
  const std::string bridge = bridge_address();
  const size_t offset = board_log().size();
  ASSERT_EQ(board_test::run({"setprop", "ctl.start", "uartrelay"}), 0);
  ASSERT_TRUE(wait_log_after(offset, "uartrelay start"));
  const std::string text = bridge + ":to uart";
  // The relay binds its sockets once it has seen the bridge: repeat until the text arrives.
  std::string got;
  ASSERT_TRUE(board_test::wait_for(
      [&] {
        if (relay.ask("AT^UARTSEND=\"" + text + "\"\r", "\r\n") != kOk) return false;
        got = read_until(uart0.fd(), "\r\n", 1000);
        return !got.empty();
      },
      kDeadlineMs));
  EXPECT_EQ(got, "AT^UARTSEND=\"" + text + "\"\r\n");
  // Too short: no reply (once handled, the next answer comes first); a bad address: CME 101.
  const size_t short_offset = board_log().size();
  EXPECT_EQ(relay.ask("AT^UARTSEND=\"1.2.3.4\"\r", "", 0), "");
  ASSERT_TRUE(wait_log_after(short_offset, "dvq_at_uartsend_set, DVQ_AT_NOT_FINISHED"));
  EXPECT_EQ(relay.ask("AT^UARTSEND=\"300.1.1.1:x\"\r", "\r\n+CME ERROR: 101\r\n"),
            "\r\n+CME ERROR: 101\r\n");
}

TEST_F(DvqBoard, BridgeMac) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  ASSERT_TRUE(board_test::wait_for([] { return !bridge_address().empty(); }, kDeadlineMs));
  EXPECT_EQ(relay.ask("AT^MACCFG=1,\"00:1a:2b:3c:4d:5e\"\r", "\r\n+CME ERROR: 101\r\n"),
            "\r\n+CME ERROR: 101\r\n");
  EXPECT_EQ(relay.ask("AT^MACCFG=1,\"00:1A:2B:3C:4D:5E\"\r", "\r\n"), kOk);
  EXPECT_EQ(board_test::prop("persist.sys.bridge.mac"), "1,00:1A:2B:3C:4D:5E");
  EXPECT_EQ(relay.ask("AT^MACCFG?\r", " \r\n"), "1,\"00:1A:2B:3C:4D:5E\" \r\n");
  // Type 0: the bridge's own hardware address.
  EXPECT_EQ(relay.ask("AT^MACCFG=0\r", "\r\n"), kOk);
  std::string mac = board_test::read_file("/sys/class/net/br0/address");
  std::string out;
  board_test::run({"ip", "-o", "link", "show", "br0"}, &out);
  const size_t ether = out.find("link/ether ");
  ASSERT_NE(ether, std::string::npos) << out;
  mac = out.substr(ether + 11, 17);
  for (char& c : mac) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(relay.ask("AT^MACCFG?\r", " \r\n"), "0,\"" + mac + "\" \r\n");
}

bool rndis_in_bridge() {
  std::string out;
  board_test::run({"ip", "-o", "link", "show", "rndis0"}, &out);
  return out.find("master br0") != std::string::npos;
}

TEST_F(DvqBoard, UsbNetworkPortInAndOutOfTheBridge) {
  ASSERT_TRUE(board_test::wait_for([] { return !bridge_address().empty(); }, kDeadlineMs));
  // The USB network port: one end of a veth pair, in the bridge as at boot.
  ASSERT_EQ(board_test::run({"ip", "link", "add", "rndis0", "type", "veth", "peer", "name",
                             "rndis0p"}),
            0);
  ASSERT_EQ(board_test::run({"ip", "link", "set", "rndis0", "master", "br0"}), 0);
  ASSERT_TRUE(rndis_in_bridge());
  Relay relay;
  ASSERT_TRUE(relay.ready());
  // Already up (the default): nothing is run.
  size_t offset = board_log().size();
  EXPECT_EQ(relay.ask("AT^RNDISCTL=up\r", "\r\n"), kOk);
  EXPECT_TRUE(wait_log_after(offset, "rndis_state is already:[up], no need set."));
  EXPECT_EQ(board_log().find("rndis operation cmd", offset), std::string::npos);
  // Another word: refused, nothing run, the setting kept.
  offset = board_log().size();
  EXPECT_EQ(relay.ask("AT^RNDISCTL=sideways\r", kCme100), kCme100);
  EXPECT_EQ(board_log().find("rndis operation cmd", offset), std::string::npos);
  EXPECT_EQ(board_test::prop("persist.dvq.rndis.ctrl"), "");
  EXPECT_TRUE(rndis_in_bridge());

  // busybox brctl works through /sys/class/net, which the board's own /sys does not have.
  if (access("/sys/class/net", F_OK) != 0) {
    board_test::run({"ip", "link", "del", "rndis0"});
    GTEST_SKIP() << "no /sys/class/net in this board: busybox brctl cannot run";
  }
  EXPECT_EQ(relay.ask("AT^RNDISCTL=down\r", "\r\n"), kOk);
  EXPECT_FALSE(rndis_in_bridge());
  EXPECT_EQ(board_test::prop("persist.dvq.rndis.ctrl"), "down");
  EXPECT_EQ(relay.ask("AT^RNDISCTL=UP\r", "\r\n"), kOk);
  EXPECT_TRUE(rndis_in_bridge());
  EXPECT_EQ(board_test::prop("persist.dvq.rndis.ctrl"), "up");
  EXPECT_EQ(relay.ask("AT^RNDISCTL?\r", "OK\r\n"), "\r\n^RNDISCTL: up\r\n\r\nOK\r\n");
  board_test::run({"ip", "link", "del", "rndis0"});
}

// The AT channel on tavd's own terminal: every one of many commands is answered, in both
// ways of reading (a reader thread, or the caller under the lock file).
TEST_F(DvqBoard, AtChannelOnTheDaemonsTerminal) {
  for (at_unsolicited_cb callback : {static_cast<at_unsolicited_cb>(nullptr),
                                     static_cast<at_unsolicited_cb>([](int, const char*, void*) {})}) {
    ASSERT_EQ(at_init("/dev/TTYTAV20", callback), 0);
    char buf[256];
    int answered = 0;
    for (int i = 0; i < 1000; ++i)
      if (send_at_sync("AT+CGMR\r", sizeof(buf) - 1, buf) == 0 && strstr(buf, "\r\nOK") != nullptr)
        ++answered;
    EXPECT_EQ(answered, 1000);
    at_deinit();
  }
}

// Last in the file: stops the AT channel daemon for a while.
TEST_F(DvqBoard, MissingAtChannelEndsStartUpEvenWithHelp) {
  ASSERT_EQ(board_test::run({"setprop", "ctl.stop", "tavd"}), 0);
  ASSERT_TRUE(board_test::wait_prop("init.svc.tavd", "stopped"));
  // The link may stay behind, but the terminal it named is gone.
  ASSERT_TRUE(board_test::wait_for([] { return access("/dev/TTYTAV20", R_OK | W_OK) != 0; },
                                   kDeadlineMs));
  for (const char* option : {"-h", "-k"}) {
    const size_t offset = board_log().size();
    const pid_t pid = start_program({"/system/bin/kt-qsv-dvq", option}, "0.01");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0) << option;
    EXPECT_TRUE(wait_log_after(offset, "open tty20 fail, dvq exit")) << option;
    // Nothing after the channel: no options were parsed.
    EXPECT_EQ(board_log().find("m_pc_dev_kind = ", offset), std::string::npos) << option;
  }
  ASSERT_EQ(board_test::run({"setprop", "ctl.start", "tavd"}), 0);
  EXPECT_TRUE(board_test::wait_for([] { return access("/dev/TTYTAV20", R_OK | W_OK) == 0; },
                                   kDeadlineMs));
}

}  // namespace
