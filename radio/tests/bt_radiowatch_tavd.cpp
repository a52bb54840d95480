// radiowatch against the real AT channel daemon and the simulated modem: radio reports sent
// by modem-sim reach the LEDs through tavd, and an exception report resets the modem through
// tavd (AT^DSRST, ^DMRST, tavd's restart) after which radiowatch registers again.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include "radio_test_util.h"
#include "support/board_test.h"

using board_test::prop;
using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using board_test::write_file;

namespace {

using radio_test::kLeds;
using radio_test::leds;
using radio_test::log_count;


pid_t pid_named(const std::string& name) {
  for (pid_t pid = 2; pid < 65536; ++pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string n;
    if (comm && std::getline(comm, n) && n == name) return pid;
  }
  return 0;
}

// A report from the modem to every channel of phone 0, and wait for its callback's log line.
bool urc(const std::string& text, const std::string& taken_log) {
  const size_t before = log_count(taken_log);
  if (run({"sim-ctl", "urc", "0", text}) != 0) return false;
  return wait_for([&] { return log_count(taken_log) > before; });
}

class RadioWatchTavd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mkdir("/data/etc", 0755);
    for (const char* f : {"kt3150_led", "kt3150_led2", "kt3150_led3"}) write_file(kLeds + f, "0\n");
    ASSERT_TRUE(board_test::wait_prop("init.svc.tavd", "running"));
    ASSERT_TRUE(wait_for([] { return access("/dev/TTYTAV19", F_OK) == 0; }, 60000));
    ASSERT_EQ(property_set("ctl.start", "radiowatch"), 0);
    ASSERT_TRUE(wait_for([] { return log_count("radio  service started.") > 0; }, 60000));
  }
};

TEST_F(RadioWatchTavd, ReportsThroughTavdDriveTheLeds) {
  ASSERT_TRUE(urc("\\r\\n^DAOCNDI: 0\\r\\n", "-----------onDevicetype =0"));
  ASSERT_TRUE(urc("\\r\\n^DACSI: 2\\r\\n", "<< onAccessState: state = 2, device type =0"));
  EXPECT_TRUE(wait_for([] { return leds() == "101"; })) << leds();
}

TEST_F(RadioWatchTavd, ExceptionResetsTheModemOnceThroughTavd) {
  // Reset switched off: LED2 on, the others off, tavd left alone.
  ASSERT_EQ(property_set("persist.sys.modem.reset", "0"), 0);
  ASSERT_TRUE(urc("\\r\\n^DACSI: 2\\r\\n", "<< onAccessState: state = 2"));
  ASSERT_TRUE(wait_for([] { return leds() == "101"; }));
  const pid_t tavd = pid_named("tavd");
  ASSERT_NE(tavd, 0);
  ASSERT_TRUE(urc("\\r\\n^DEXCEPTINFO: 1\\r\\n", "light up kt3150_led2 exception"));
  EXPECT_EQ(leds(), "010");
  EXPECT_EQ(log_count("send AT^DSRST to TAVD"), 0u);
  EXPECT_EQ(pid_named("tavd"), tavd);

  // Reset on while a modem dump is being written: the road waits for it. Two reports at
  // once start one reset; the second is dropped.
  ASSERT_EQ(property_set("persist.sys.modem.reset", "1"), 0);
  ASSERT_EQ(property_set("persist.kestrova.dump.finish", "0"), 0);
  ASSERT_TRUE(urc("\\r\\n^DEXCEPTINFO: 1\\r\\n\\r\\n^DEXCEPTINFO: 1\\r\\n",
                  "a modem reset is running: exception report dropped"));
  EXPECT_TRUE(wait_for([] { return log_count("TAVD is dumping call stack") > 0; }));
  EXPECT_EQ(log_count("send AT^DSRST to TAVD"), 0u);
  ASSERT_EQ(property_set("persist.kestrova.dump.finish", "1"), 0);
  EXPECT_TRUE(wait_for([] { return log_count("send AT^DSRST to TAVD") > 0; }));
  EXPECT_TRUE(wait_for([] { return log_count("read device success , read_a=") > 0; }, 60000));
  // tavd, after its ^DMRST, waits for the dump collector (not in this board): play its end.
  ASSERT_TRUE(board_test::wait_prop("persist.kestrova.dump.finish", "0", 60000));
  ASSERT_EQ(property_set("persist.kestrova.dump.finish", "1"), 0);
  // tavd ends, init starts it again, and radiowatch registers on its new TTYTAV19.
  EXPECT_TRUE(wait_for([&] { const pid_t p = pid_named("tavd"); return p != 0 && p != tavd; }, 60000));
  EXPECT_TRUE(wait_for([] { return log_count("turn down kt3150_led2") > 0; }, 60000));
  EXPECT_EQ(leds(), "000");
  EXPECT_EQ(log_count("send AT^DSRST to TAVD"), 1u);
  EXPECT_EQ(prop("radiowatch.listen.modem.reset"), "1");
  // A later report is still seen on the new channel.
  EXPECT_TRUE(wait_for([] {
    return urc("\\r\\n^DAOCNDI: 1\\r\\n", "-----------onDevicetype =1");
  }, 60000));
  EXPECT_TRUE(wait_for([] { return leds() == "001"; })) << leds();
}

TEST_F(RadioWatchTavd, WithoutEth0TheThreadGivesUpAfterItsTries) {
  // This board has no eth0: 41 tries, then the thread ends without any set-up.
  EXPECT_TRUE(wait_for([] { return log_count("eth0 not up: no set-up") > 0; }, 120000));
  EXPECT_EQ(log_count("waiting for eth0 ..."), 41u);
  EXPECT_EQ(read_file("/data/board/radiolink-requests").find("set_auto_config_eth0"),
            std::string::npos);
}

TEST_F(RadioWatchTavd, GarbageUeventKeepsItRunningAndWithoutTavdItEnds) {
  // A uevent that is none of its own is traced and the daemon goes on to the next one.
  const size_t joined = log_count("config rndis0 finished\n");
  ASSERT_EQ(run({"board-uevent", "change@/devices/garbage", std::string("X=\x01\xff="), "=="}), 0);
  EXPECT_TRUE(wait_for([&] {
    board_test::send_usb_uevent("CONFIGURED");
    return wait_for([&] { return log_count("config rndis0 finished\n") > joined; }, 500);
  }));
  EXPECT_EQ(prop("init.svc.radiowatch"), "running");
  // Without the AT channel daemon, registering fails after its tries: the process ends 255.
  ASSERT_EQ(property_set("ctl.stop", "radiowatch"), 0);
  ASSERT_TRUE(board_test::wait_prop("init.svc.radiowatch", "stopped"));
  ASSERT_EQ(property_set("ctl.stop", "tavd"), 0);
  ASSERT_TRUE(board_test::wait_prop("init.svc.tavd", "stopped"));
  ASSERT_TRUE(wait_for([] { return access("/dev/TTYTAV19", F_OK) != 0; }));
  ASSERT_EQ(property_set("ctl.start", "radiowatch"), 0);
  EXPECT_TRUE(wait_for([] { return log_count("radiolink_setup failed") > 0; }, 60000));
  EXPECT_TRUE(wait_for([] { return log_count("service radiowatch (pid") > 0 &&
                                   read_file("/dev/log/main").find("exited with status 255") !=
                                       std::string::npos; }, 60000));
}

}  // namespace
