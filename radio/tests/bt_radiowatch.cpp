// radiowatch in a board: the test stands in for the AT channel daemon's pseudo-terminals
// (radio reports on /dev/TTYTAV19, the modem reset on /dev/TTYTAV21) and sends the uevents;
// it checks the LED files, the settings files, the properties and the requests recorded.
#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include "radiolink/ota_record.h"
#include "radio_test_util.h"
#include "support/board_test.h"

using board_test::prop;
using board_test::read_file;
using board_test::wait_for;
using board_test::write_file;

namespace {

using radio_test::kLeds;
using radio_test::leds;
using radio_test::log_count;

int open_pty_as(const char* link) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
  termios raw{};
  if (tcgetattr(m, &raw) != 0) return -1;
  cfmakeraw(&raw);
  tcsetattr(m, TCSANOW, &raw);
  unlink(link);
  if (symlink(ptsname(m), link) != 0) return -1;
  fcntl(m, F_SETFL, O_NONBLOCK);
  return m;
}


class RadioWatch : public ::testing::Test {
 protected:
  static int radio_;   // master of /dev/TTYTAV19
  static int reset_;   // master of /dev/TTYTAV21
  static int sender_;

  static void SetUpTestSuite() {
    for (const char* d : {"/data/etc", "/sys/class", "/sys/class/android_usb", "/sys/class/android_usb/android0"})
      mkdir(d, 0755);
    for (const char* f : {"kt3150_led", "kt3150_led2", "kt3150_led3"}) write_file(kLeds + f, "0\n");
    write_file(kLeds + "kt3150_gpio_state", "0\n");
    write_file("/sys/devices/recovery.8/kt2200_recovery_state", "0\n");
    write_file("/sys/class/android_usb/android0/state", "CONFIGURED\n");
    // An empty bridge address file is refilled; an existing event-log switch file is kept.
    write_file("/data/etc/bridge_ip", "");
    write_file("/data/etc/elogcfg.txt", "keep");
    // The LAN bridge the OTA responder listens on.
    ASSERT_EQ(board_test::run({"ip", "link", "add", "br0", "type", "bridge"}), 0);
    ASSERT_EQ(board_test::run({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"}), 0);
    ASSERT_EQ(board_test::run({"ip", "link", "set", "br0", "up"}), 0);
    // The USB network port, a veth end as the host board has it.
    ASSERT_EQ(board_test::run({"ip", "link", "add", "rndis0", "type", "veth", "peer", "name", "rndis0-pc"}), 0);
    radio_ = open_pty_as("/dev/TTYTAV19");
    ASSERT_GE(radio_, 0);
    reset_ = open_pty_as("/dev/TTYTAV21");
    ASSERT_GE(reset_, 0);
    sender_ = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender_, 0);
    ASSERT_EQ(property_set("ctl.start", "radiowatch"), 0);
    ASSERT_TRUE(wait_for([] { return log_count("radio  service started.") > 0; }));
  }

  static void report(const std::string& line) {
    const std::string text = "\r\n" + line + "\r\n";
    ASSERT_EQ(write(radio_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  static void send_uevent(const std::string& field) {
    std::string msg = "change@/devices/virtual/radio";
    msg += '\0';
    msg += "ACTION=change";
    msg += '\0';
    msg += field;
    msg += '\0';
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1;
    sendto(sender_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // Sends the uevent until the daemon has taken it (it listens only after its set-up).
  static bool uevent(const std::string& field, const std::string& taken_log) {
    const size_t before = log_count(taken_log);
    return wait_for([&] {
      send_uevent(field);
      return wait_for([&] { return log_count(taken_log) > before; }, 300);
    });
  }
};
int RadioWatch::radio_ = -1;
int RadioWatch::reset_ = -1;
int RadioWatch::sender_ = -1;

TEST_F(RadioWatch, SettingsAndPorts) {
  EXPECT_TRUE(wait_for([] { return read_file("/data/etc/bridge_ip") == read_file("/system/etc/bridge_ip"); }));
  EXPECT_FALSE(read_file("/system/etc/bridge_ip").empty());
  EXPECT_EQ(read_file("/data/etc/elogcfg.txt"), "keep");
  // USB configured at start: the USB network port gets its IPv4 set-up.
  EXPECT_TRUE(wait_for([] {
    return read_file("/data/board/radiolink-requests").find("set_auto_config_rndis0_ipv4\n") !=
           std::string::npos;
  }));
  EXPECT_TRUE(wait_for([] { return log_count("here has not uart0 to use for dvq") > 0; }));
  // The OTA responder is started once the set-up is done; SIGUSR2 asks for the port update.
  EXPECT_TRUE(wait_for([] {
    return read_file("/data/board/radiolink-requests").find("ota_boardcast_socket_create\n") !=
           std::string::npos;
  }));
  const auto pids = board_test::pids_of({"/system/bin/radiowatch"});
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(kill(pids[0], SIGUSR2), 0);
  EXPECT_TRUE(wait_for([] {
    return read_file("/data/board/radiolink-requests").find("update_port_IP\n") !=
           std::string::npos;
  }));
  EXPECT_TRUE(wait_for([] { return log_count("receive signal: 12 ") > 0; }));
  // The bridge set-up script ran for the USB port found configured at start.
  EXPECT_TRUE(wait_for([] { return log_count("bridge_module_init.sh delbr") > 0; }));
  EXPECT_TRUE(wait_for([] { return log_count("bridge_module_init.sh addbr") > 0; }));
  // Each USB configured uevent joins rndis0 to the bridge again.
  auto in_bridge = [] {
    std::string out;
    board_test::run({"ip", "-o", "link", "show", "rndis0"}, &out);
    return out.find("master br0") != std::string::npos;
  };
  EXPECT_TRUE(uevent("USB_STATE=CONFIGURED", "config rndis0 finished\n"));
  EXPECT_TRUE(wait_for(in_bridge));
  ASSERT_EQ(board_test::run({"ip", "link", "set", "rndis0", "nomaster"}), 0);
  EXPECT_TRUE(uevent("USB_STATE=CONFIGURED", "config rndis0 finished\n"));
  EXPECT_TRUE(wait_for(in_bridge));
}

TEST_F(RadioWatch, KeyReleasedBeforeTheAlarmKeepsTheSettings) {
  const std::string key = "/sys/devices/recovery.8/kt2200_recovery_state";
  const size_t held = log_count("recovery key not held: no factory reset");
  write_file(key, "1\n");
  EXPECT_TRUE(uevent("RECOVERY_STATE=DOWN", "recovery key state: 1"));
  write_file(key, "0\n");
  EXPECT_TRUE(uevent("RECOVERY_STATE=UP", "recovery key state: 0"));
  EXPECT_TRUE(wait_for([&] { return log_count("recovery key not held: no factory reset") > held; }));
  EXPECT_FALSE(read_file("/data/etc/bridge_ip").empty());
  EXPECT_EQ(read_file("/data/etc/elogcfg.txt"), "keep");
}

TEST_F(RadioWatch, LedsFollowRadioEvents) {
  struct Step {
    const char* line;
    const char* taken_log;  // the callback's own line, so the step is known to be taken
    const char* leds;       // LED1 LED2 LED3
  } steps[] = {
      {"^DAOCNDI: 0", "-----------onDevicetype =0", "000"},
      {"^DACSI: 1", "<< onAccessState: state = 1, device type =0", "100"},
      {"^DACSI: 2", "<< onAccessState: state = 2, device type =0", "101"},
      {"^DACSI: 0", "<< onAccessState: state = 0, device type =0", "000"},
      {"^DAOCNDI: 1", "-----------onDevicetype =1", "001"},
      {"^DACSI: 2", "<< onAccessState: state = 2, device type =1", "101"},
      {"^DACSI: 1", "<< onAccessState: state = 1, device type =1", "101"},  // unchanged
      {"^DSYSI: 3", "<< onSyncState: state = 3", "001"},
      {"^DACSI: 0", "<< onAccessState: state = 0, device type =1", "000"},
      {"^DAOCNDI: 4", "-----------onDevicetype =4", "000"},
      {"^DPDBSI: 2,1", "<< onDataBearState: priority = 2, state = 1", "000"},
      {"^DACSI: zz", "<< onError: err_code = 1", "000"},
  };
  for (const Step& s : steps) {
    const size_t before = log_count(s.taken_log);
    report(s.line);
    EXPECT_TRUE(wait_for([&] { return log_count(s.taken_log) > before; })) << s.line;
    EXPECT_TRUE(wait_for([&] { return leds() == s.leds; })) << s.line << ": " << leds();
  }
}

TEST_F(RadioWatch, ExceptionResetsTheModem) {
  // Reset switched off: LED2 on, the others off, nothing sent to the reset channel.
  ASSERT_EQ(property_set("persist.sys.modem.reset", "0"), 0);
  report("^DACSI: 2");
  ASSERT_TRUE(wait_for([] { return leds() == "101"; }));
  report("^DEXCEPTINFO: 1");
  EXPECT_TRUE(wait_for([] { return log_count("light up kt3150_led2 exception") > 0; }));
  EXPECT_EQ(leds(), "010");

  // Reset on: AT^DSRST reaches the AT channel daemon; its ^DMRST answer leads to a new
  // registration, after which LED2 goes off and reports are served again.
  ASSERT_EQ(property_set("persist.sys.modem.reset", "1"), 0);
  report("^DEXCEPTINFO: 1");
  std::string got;
  EXPECT_TRUE(wait_for([&] {
    char buf[64];
    const ssize_t n = read(reset_, buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.find("AT^DSRST\r") != std::string::npos;
  })) << got;
  EXPECT_TRUE(board_test::wait_prop("radiowatch.listen.modem.reset", "1"));
  const std::string answer = "\r\n^DMRST\r\n";
  ASSERT_EQ(write(reset_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  EXPECT_TRUE(wait_for([] { return log_count("turn down kt3150_led2") > 0; }, 60000));
  EXPECT_EQ(leds(), "000");
  const size_t before = log_count("-----------onDevicetype =1");
  report("^DAOCNDI: 1");
  EXPECT_TRUE(wait_for([&] { return log_count("-----------onDevicetype =1") > before; }));
  EXPECT_EQ(leds(), "001");
}

// A request as the AT relay service builds it, from a made-up sender address.
radiolink_ota_record ota_request(const char* value, const char* sip, const char* dip) {
  radiolink_ota_record r{};
  memcpy(r.head, "InBroadcast", 12);
  strcpy(r.sip, sip);
  strcpy(r.dip, dip);
  strcpy(r.value, value);
  return r;
}

TEST_F(RadioWatch, OtaResponderAnswersRequestsForItsBridgeAddressOnly) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  const int on = 1;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)), 0);
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "br0", 4), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(RADIOLINK_OTA_PORT);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // Sends a request for another board, then one for this board, until an answer comes: the
  // first answer must be the second request's (its dip is the requester's sip).
  auto exchange = [&](const char* value, radiolink_ota_record* answer) {
    return wait_for([&] {
      const radiolink_ota_record other = ota_request(value, "10.0.0.1", "192.168.1.2");
      const radiolink_ota_record mine = ota_request(value, "10.0.0.2", "192.168.1.1");
      sendto(s, &other, sizeof(other), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      sendto(s, &mine, sizeof(mine), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) return false;
      return recv(s, answer, sizeof(*answer), 0) == static_cast<ssize_t>(sizeof(*answer));
    });
  };
  radiolink_ota_record answer{};
  ASSERT_TRUE(exchange("OTA_UDP_DAMR", &answer));
  EXPECT_EQ(memcmp(answer.head, "InBroadcast", 12), 0);
  EXPECT_STREQ(answer.sip, "192.168.1.1");
  EXPECT_STREQ(answer.dip, "10.0.0.2");
  const std::string id = prop("ro.build.display.kt.id");
  EXPECT_EQ(std::string(answer.value), id.empty() ? "0" : id);
  // A recovery request starts the package installer.
  ASSERT_TRUE(exchange("OTA_UDP_RCVR", &answer));
  EXPECT_STREQ(answer.dip, "10.0.0.2");
  EXPECT_STREQ(answer.value, "OTA_UDP_RCVR");
  EXPECT_TRUE(wait_for([] { return log_count("ctl.start installPackage") > 0; }));
  close(s);
}

}  // namespace
