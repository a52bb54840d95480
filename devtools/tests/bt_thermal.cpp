// thermal in a board: THERMAL uevents from a root sender; the AT port is a pseudo-terminal the
// test holds, so every command the daemon writes is seen.
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include "support/board_test.h"

using board_test::prop;
using board_test::read_file;
using board_test::wait_for;

namespace {

void make_file(const std::string& path, const std::string& text) {
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
    mkdir(path.substr(0, p).c_str(), 0755);
  std::ofstream(path, std::ios::trunc) << text;
}

size_t log_count(const std::string& text) {
  std::string log = read_file("/dev/log/main");
  size_t n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
  return n;
}

class DevtoolsThermal : public ::testing::Test {
 protected:
  static int master_;
  static int sender_;

  static void SetUpTestSuite() {
    make_file("/sys/devices/platform/vexal-hotplug/hotplug/cpus_max", "4\n");
    make_file("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "1200000\n");
    make_file("/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies",
              "312000 624000 1200000\n");
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    termios raw{};  // the daemon's bytes pass unchanged
    ASSERT_EQ(tcgetattr(master_, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &raw), 0);
    unlink("/dev/TTYTAV01");
    ASSERT_EQ(symlink(ptsname(master_), "/dev/TTYTAV01"), 0);
    sender_ = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender_, 0);
    ASSERT_EQ(property_set("persist.sys.temperatue.ctl", "1"), 0);
    ASSERT_EQ(property_set("persist.sys.temperatue.reset", "0"), 0);
    ASSERT_EQ(property_set("ctl.start", "thermal"), 0);
  }

  static void send(int temp) {
    std::string msg = "change@/devices/virtual/thermal/thermal_zone0";
    msg += '\0';
    msg += "ACTION=change";
    msg += '\0';
    msg += "THERMAL=" + std::to_string(temp);
    msg += '\0';
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1;
    ASSERT_EQ(sendto(sender_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(msg.size()));
  }

  // Sends the event until the daemon has taken it (it may not listen yet) and returns what it
  // wrote to the AT port by then.
  static std::string event(int temp, const std::string& taken_log) {
    size_t before = log_count(taken_log);
    EXPECT_TRUE(wait_for([&] {
      send(temp);
      return wait_for([&] { return log_count(taken_log) > before; }, 300);
    }));
    return drain();
  }

  static std::string drain() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(master_, buf, sizeof(buf))) > 0;) out.append(buf, n);
    return out;
  }
};
int DevtoolsThermal::master_ = -1;
int DevtoolsThermal::sender_ = -1;

TEST_F(DevtoolsThermal, RadioFollowsTemperature) {
  // At or below the limit, and cool with the radio not switched off by us: nothing is sent.
  EXPECT_EQ(event(125, "start parse_temperatue=125, isResetEnable=0"), "");
  EXPECT_EQ(event(99, "start parse_temperatue=99, isResetEnable=0"), "");
  EXPECT_EQ(prop("persist.sys.temperatue.reset"), "0");

  // Hot: radio off; the reset property records it.
  std::string sent = event(126, "start parse_temperatue=126, isResetEnable=0");
  ASSERT_TRUE(board_test::wait_prop("persist.sys.temperatue.reset", "1"));
  EXPECT_TRUE(wait_for([&] {
    sent += drain();
    return sent.find("AT+CFUN=4\r\n") != std::string::npos;
  })) << sent;

  // In the band between the limits nothing changes.
  EXPECT_EQ(event(110, "start parse_temperatue=110, isResetEnable=1"), "");
  EXPECT_EQ(prop("persist.sys.temperatue.reset"), "1");

  // Cool again (a negative reading counts): radio on.
  sent = event(-5, "start parse_temperatue=-5, isResetEnable=1");
  ASSERT_TRUE(board_test::wait_prop("persist.sys.temperatue.reset", "0"));
  EXPECT_TRUE(wait_for([&] {
    sent += drain();
    return sent.find("AT+CFUN=1\r\n") != std::string::npos;
  })) << sent;

  // Policy disabled: a hot event changes nothing.
  ASSERT_EQ(property_set("persist.sys.temperatue.ctl", "0"), 0);
  EXPECT_EQ(event(130, "thermal_policy persist.sys.temperatue.ctl: 0"), "");
  EXPECT_EQ(prop("persist.sys.temperatue.reset"), "0");
}

}  // namespace
