// radiowatch in a board whose AT channel is on the UART, in IPv6 mode, with an Ethernet port
// that comes up: it starts the AT relay instance 0 and sets up both bridge ports for IPv6.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include "support/board_test.h"

using board_test::read_file;
using board_test::wait_for;
using board_test::write_file;

namespace {

bool requested(const std::string& call) {
  return read_file("/data/board/radiolink-requests").find(call + "\n") != std::string::npos;
}

TEST(RadioWatchUart, StartsRelayAndSetsUpIpv6Ports) {
  for (const char* d : {"/sys/class", "/sys/class/android_usb", "/sys/class/android_usb/android0"})
    mkdir(d, 0755);
  write_file("/sys/class/android_usb/android0/state", "CONFIGURED\n");
  write_file("/sys/devices/a0590000.kt3150_led_gpio/kt3150_gpio_state", "1\n");
  const int m = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(m, 0);
  ASSERT_EQ(grantpt(m), 0);
  ASSERT_EQ(unlockpt(m), 0);
  unlink("/dev/TTYTAV19");
  ASSERT_EQ(symlink(ptsname(m), "/dev/TTYTAV19"), 0);
  ASSERT_EQ(property_set("persist.kt.son.ip.str", "ipv6"), 0);
  // An Ethernet port (a bridge stands in for the device) that is up before the daemon looks.
  ASSERT_EQ(board_test::run({"ip", "link", "add", "eth0", "type", "bridge"}), 0);
  ASSERT_EQ(board_test::run({"ip", "link", "set", "eth0", "up"}), 0);
  ASSERT_EQ(property_set("ctl.start", "radiowatch"), 0);

  EXPECT_TRUE(board_test::wait_prop("init.svc.kt-qsv-dvq0", "running"));
  EXPECT_TRUE(wait_for([] { return requested("set_auto_config_rndis0_ipv6"); }));
  EXPECT_TRUE(wait_for([] { return requested("set_auto_config_eth0_ipv6"); }));
  EXPECT_FALSE(requested("set_auto_config_rndis0_ipv4"));
  EXPECT_FALSE(requested("set_auto_config_eth0_ipv4"));
}

}  // namespace
