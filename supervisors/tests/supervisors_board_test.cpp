// kt-wrp-manager and kt-dvq-manager in a board: USB uevents and the USB state at start start
// and stop the instances through init, SIGUSR2 restarts the log agents, the modes leave
// instances alone, and the network log services come up after the start delay.
#include <gtest/gtest.h>
#include <cutils/properties.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/board_test.h"

namespace {

using board_test::prop;
using board_test::send_usb_uevent;
using board_test::wait_for;
using board_test::wait_prop;

const char kSerialNum[] = "/sys/class/android_usb/f_serial/serial_port_num";
const char kUsbState[] = "/sys/class/android_usb/android0/state";

// Dumps what the log holds now and returns; "*:S" silences the other tags. Lines from earlier
// tests can still be in it, which is why several checks compare counts instead of searching for
// text.
std::string log_of(const std::string& tag) {
  std::string out;
  board_test::run({"logcat", "-d", tag + ":V", "*:S"}, &out);
  return out;
}

bool logged(const std::string& tag, const std::string& text) {
  return log_of(tag).find(text) != std::string::npos;
}

size_t count_logged(const std::string& tag, const std::string& text) {
  size_t n = 0;
  const std::string log = log_of(tag);
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
  return n;
}

// Sends the USB state until the supervisor has taken it (its USB thread may not listen yet).
bool deliver(const std::string& tag, const std::string& state) {
  // This is the line the supervisor logs for a state it has taken, so its count serves as the
  // receipt for the event.
  const std::string seen = "usb_status:[USB_STATE=" + state + "]";
  const size_t before = count_logged(tag, seen);
  // The event is sent again at each poll until the count rises, so the supervisor may take the
  // same state more than once. A failed send skips the log check for that round.
  return wait_for([&] { return send_usb_uevent(state) && count_logged(tag, seen) > before; }, 60000);
}

std::string svc(const std::string& name) { return prop("init.svc." + name); }

// Gives each test a board without a USB state file or elog switch file, and afterwards stops
// whatever the test may have started. The serial count file is not removed here, so a test that
// depends on it sets it itself.
class Supervisors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents are listed before their children. The result of mkdir is ignored because the
    // directories may exist from an earlier test.
    for (const char* d : {"/sys/class", "/sys/class/android_usb", "/sys/class/android_usb/android0",
                          "/sys/class/android_usb/f_serial", "/data/etc"})
      mkdir(d, 0755);
    // A state left by an earlier test would otherwise be there when the next manager starts.
    unlink(kUsbState);
    unlink("/data/etc/elogcfg.txt");
    int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    // Skipping here leaves out the test body, but TearDown still runs.
    if (s < 0) GTEST_SKIP() << "no uevent sockets in this board";
    close(s);
  }
  void TearDown() override {
    // The managers go first, so that none is left to start instances again while the loop below
    // stops them.
    for (const char* m : {"kt-wrp-manager", "kt-dvq-manager"}) {
      property_set("ctl.stop", m);
      // Waiting for "not running" also accepts a service that was never started and has no state
      // property.
      EXPECT_TRUE(wait_for([&] { return svc(m) != "running"; })) << m;
    }
    for (int i = 0; i < 6; ++i) {
      for (const char* stem : {"kt-qsv-wrp", "kt-qsv-dvq"}) {
        const std::string name = std::string(stem) + std::to_string(i);
        property_set("ctl.stop", name.c_str());
        EXPECT_TRUE(wait_for([&] { return svc(name) != "running"; })) << name;
      }
    }
    // Properties outlive the test, so both modes are put back to off for the next one.
    property_set("fxt.normal.fxt.switch_status", "0");
    property_set("persist.sys.vcom.ctrl", "0");
  }
};

// In the board an instance shows up as a sleep process with the port number as its argument. The
// result is -1 when there is none, as in the gap during a restart.
pid_t pid_of_sleeper(int port) {
  const std::vector<pid_t> p = board_test::pids_of({"/usr/bin/sleep", std::to_string(port)});
  return p.empty() ? -1 : p.front();
}

TEST_F(Supervisors, WrpManagerFollowsUsbAndRestartsOnSigusr2) {
  // Three serial functions mean rows 0 to 2 run and row 3 stays down.
  board_test::write_file(kSerialNum, "3\n");
  ASSERT_EQ(property_set("ctl.start", "kt-wrp-manager"), 0);
  ASSERT_TRUE(wait_prop("init.svc.kt-wrp-manager", "running"));

  ASSERT_TRUE(deliver("kt-wrp-manager", "CONFIGURED")) << log_of("kt-wrp-manager");
  for (const char* name : {"kt-qsv-wrp0", "kt-qsv-wrp1", "kt-qsv-wrp2"})
    EXPECT_TRUE(wait_prop(std::string("init.svc.") + name, "running")) << name;
  // The start must be complete before row 3 is checked; otherwise "not running" could just mean
  // "not started yet".
  ASSERT_TRUE(wait_for([] { return logged("kt-wrp-manager", "startWrpService() return: 0"); }));
  EXPECT_NE(svc("kt-qsv-wrp3"), "running");

  // SIGUSR2 stops and starts the agents again.
  const pid_t first = pid_of_sleeper(99900);
  // The process id is kept from before the signal, because the service state reads "running" both
  // before and after a restart.
  ASSERT_GT(first, 0);
  const std::vector<pid_t> mgr = board_test::pids_of({"/system/bin/kt-wrp-manager"});
  ASSERT_EQ(mgr.size(), 1u);
  ASSERT_EQ(kill(mgr[0], SIGUSR2), 0);
  // A second request while the restart runs is only logged.
  ASSERT_TRUE(wait_for([] { return logged("kt-wrp-manager", "restart_wrp()"); }));
  // Sent only once the first restart has logged its beginning, so that it arrives while that one
  // is in progress.
  ASSERT_EQ(kill(mgr[0], SIGUSR2), 0);
  EXPECT_TRUE(wait_for([] { return logged("kt-wrp-manager", "restart_wrp end."); }, 60000))
      << log_of("kt-wrp-manager");
  EXPECT_TRUE(logged("kt-wrp-manager", " wrp-restart is processing, do not do again."));
  // The closing line "restart_wrp end." has no parentheses and does not match, so a count of 1
  // means that the second signal began no restart.
  EXPECT_EQ(count_logged("kt-wrp-manager", "restart_wrp()"), 1u);
  // A new process id proves the restart; now > 0 rules out the moment when no process exists.
  EXPECT_TRUE(wait_for([&] {
    const pid_t now = pid_of_sleeper(99900);
    return now > 0 && now != first;
  }));
  EXPECT_TRUE(wait_prop("init.svc.kt-qsv-wrp2", "running"));

  ASSERT_TRUE(deliver("kt-wrp-manager", "DISCONNECTED")) << log_of("kt-wrp-manager");
  for (const char* name : {"kt-qsv-wrp0", "kt-qsv-wrp1", "kt-qsv-wrp2"})
    EXPECT_TRUE(wait_prop(std::string("init.svc.") + name, "stopped")) << name;

  // The network log services come up after the start delay and stop at the next start of
  // the agents.
  for (const char* name : {"kt-py0", "kt-py1", "kt-hls"})
    EXPECT_TRUE(wait_prop(std::string("init.svc.") + name, "running", 120000)) << name;
  ASSERT_TRUE(deliver("kt-wrp-manager", "CONFIGURED")) << log_of("kt-wrp-manager");
  for (const char* name : {"kt-py0", "kt-py1", "kt-hls"})
    EXPECT_TRUE(wait_prop(std::string("init.svc.") + name, "stopped")) << name;

  // An ending signal ends the supervisor with status 0.
  ASSERT_EQ(kill(mgr[0], SIGTERM), 0);
  // The status property only shows that the process ended; the log line checked next shows that it
  // left through its own stop path.
  EXPECT_TRUE(wait_prop("init.svc.kt-wrp-manager", "stopped"));
  EXPECT_TRUE(logged("kt-wrp-manager", "wrp_manager_stop exit."));
}

TEST_F(Supervisors, ConfiguredAtStartWithTestModeAndUserReservation) {
  board_test::write_file(kSerialNum, "3\n");
  // The state is in place before the manager starts and no uevent is sent, so the start has to
  // come from this file.
  board_test::write_file(kUsbState, "CONFIGURED\n");
  property_set("fxt.normal.fxt.switch_status", "1");
  // With a count of 3, the reservation drops row 2 and the test mode drops row 0, which leaves row
  // 1 alone.
  property_set("persist.sys.vcom.ctrl", "1");
  ASSERT_EQ(property_set("ctl.start", "kt-wrp-manager"), 0);
  EXPECT_TRUE(wait_prop("init.svc.kt-qsv-wrp1", "running"));
  // Both refusals must be logged before the two negative checks below mean anything.
  EXPECT_TRUE(wait_for([] {
    return logged("kt-wrp-manager", "do not start wrp0 in normal fxt1/4 mode . ") &&
           logged("kt-wrp-manager", "do not start wrp2, because /dev/ttyGS2 is reserved for user. ");
  })) << log_of("kt-wrp-manager");
  EXPECT_NE(svc("kt-qsv-wrp0"), "running");
  EXPECT_NE(svc("kt-qsv-wrp2"), "running");
}

TEST_F(Supervisors, DvqManagerFollowsUsbAndAppliesTheElogSwitch) {
  board_test::write_file(kSerialNum, "2\n");
  const int32_t on = 1;
  // The switch file holds the four raw bytes of an int32_t, not text.
  board_test::write_file("/data/etc/elogcfg.txt", std::string(reinterpret_cast<const char*>(&on), sizeof(on)));
  // Starting from "0" makes the later "1" the manager's doing.
  property_set("ril.kt.elog.state", "0");
  ASSERT_EQ(property_set("ctl.start", "kt-dvq-manager"), 0);
  EXPECT_TRUE(wait_prop("ril.kt.elog.state", "1"));
  EXPECT_TRUE(wait_prop("init.svc.kt-elog", "running"));

  ASSERT_TRUE(deliver("kt-dvq-manager", "CONFIGURED")) << log_of("kt-dvq-manager");
  for (const char* name : {"kt-qsv-dvq0", "kt-qsv-dvq1"})
    EXPECT_TRUE(wait_prop(std::string("init.svc.") + name, "running")) << name;
  ASSERT_TRUE(wait_for([] { return logged("kt-dvq-manager", "startWrpService() return: 0"); }));
  EXPECT_NE(svc("kt-qsv-dvq2"), "running");

  // A second CONFIGURED without a disconnect sets the USB configuration again and starts
  // nothing.
  property_set("sys.usb.config", "serial,adb");
  // Setting sys.usb.config raises this flag once. The test waits for that and then clears it, so
  // that the next "1" can only come from a later setting of the configuration.
  ASSERT_TRUE(wait_prop("debug.test.usb.config.set", "1"));
  property_set("debug.test.usb.config.set", "0");
  const size_t starts = count_logged("kt-dvq-manager", "startWrpService() return");
  ASSERT_TRUE(deliver("kt-dvq-manager", "CONFIGURED")) << log_of("kt-dvq-manager");
  EXPECT_TRUE(wait_prop("debug.test.usb.config.set", "1"));
  // Checked after the flag has returned, when the second event has been acted on; an unchanged
  // count means no new start.
  EXPECT_EQ(count_logged("kt-dvq-manager", "startWrpService() return"), starts);

  ASSERT_TRUE(deliver("kt-dvq-manager", "DISCONNECTED")) << log_of("kt-dvq-manager");
  for (const char* name : {"kt-qsv-dvq0", "kt-qsv-dvq1"})
    EXPECT_TRUE(wait_prop(std::string("init.svc.") + name, "stopped")) << name;

  // SIGUSR2 ends kt-dvq-manager.
  const std::vector<pid_t> mgr = board_test::pids_of({"/system/bin/kt-dvq-manager"});
  ASSERT_EQ(mgr.size(), 1u);
  // The same signal makes kt-wrp-manager restart its agents and stay alive.
  ASSERT_EQ(kill(mgr[0], SIGUSR2), 0);
  EXPECT_TRUE(wait_prop("init.svc.kt-dvq-manager", "stopped"));
}

// Rows come out in ascending order, so the result compares directly with the expected lists.
std::vector<int> running_rows() {
  std::vector<int> rows;
  for (int i = 0; i < 6; ++i)
    if (svc("kt-qsv-wrp" + std::to_string(i)) == "running") rows.push_back(i);
  return rows;
}

// One manager process serves all the cases. Each case ends with a disconnect and an empty running
// set, so the next one starts from nothing.
TEST_F(Supervisors, RunningSetFollowsTheSerialCountAndTheModes) {
  ASSERT_EQ(property_set("ctl.start", "kt-wrp-manager"), 0);
  ASSERT_TRUE(wait_prop("init.svc.kt-wrp-manager", "running"));
  // In the second case 3 less the reserved row is 2 and the test mode begins at row 1, giving {1}.
  // In the last case 9 is limited to the six rows of the table.
  const struct {
    const char* serial;  // nullptr: no serial_port_num node
    const char* fxt;
    const char* vcom;
    std::vector<int> rows;
  } cases[] = {
      {"3\n", "1", "0", {1, 2}},
      {"3\n", "1", "1", {1}},
      {nullptr, "0", "0", {}},
      {"9\n", "0", "0", {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serial ? c.serial : "none") + " fxt=" + c.fxt + " vcom=" + c.vcom);
    if (c.serial) board_test::write_file(kSerialNum, c.serial);
    else unlink(kSerialNum);
    property_set("fxt.normal.fxt.switch_status", c.fxt);
    property_set("persist.sys.vcom.ctrl", c.vcom);
    // With no serial function the manager logs a different line, so the wait has to look for that
    // one.
    const char* done = c.rows.empty() ? "usb_config_now not serial" : "startWrpService() return";
    // Taken before the event is sent, because the same line from earlier cases is still in the
    // log.
    const size_t before = count_logged("kt-wrp-manager", done);
    ASSERT_TRUE(deliver("kt-wrp-manager", "CONFIGURED")) << log_of("kt-wrp-manager");
    ASSERT_TRUE(wait_for([&] { return count_logged("kt-wrp-manager", done) > before; }));
    EXPECT_TRUE(wait_for([&] { return running_rows() == c.rows; }));
    // Repeats the comparison so that a failure prints both lists.
    EXPECT_EQ(running_rows(), c.rows);
    ASSERT_TRUE(deliver("kt-wrp-manager", "DISCONNECTED")) << log_of("kt-wrp-manager");
    EXPECT_TRUE(wait_for([] { return running_rows().empty(); }));
  }
}

TEST_F(Supervisors, InstancesSlowToStopGetTwoSecondsEach) {
  board_test::write_file(kSerialNum, "2\n");
  // Both instances are started through init before the manager, so they are already running when
  // CONFIGURED arrives and have to be stopped first.
  for (const char* name : {"kt-qsv-wrp0", "kt-qsv-wrp1"}) {
    ASSERT_EQ(property_set("ctl.start", name), 0);
    ASSERT_TRUE(wait_prop(std::string("init.svc.") + name, "running")) << name;
  }
  ASSERT_EQ(property_set("ctl.start", "kt-wrp-manager"), 0);
  ASSERT_TRUE(deliver("kt-wrp-manager", "CONFIGURED")) << log_of("kt-wrp-manager");
  for (const char* name : {"kt-qsv-wrp0", "kt-qsv-wrp1"}) {
    // The name is part of the text, so each instance must have used up its own wait.
    const std::string line = std::string("current service: ") + name + " is not stopped during 2 seconds";
    EXPECT_TRUE(wait_for([&] { return logged("kt-wrp-manager", line); })) << log_of("kt-wrp-manager");
  }
}

}  // namespace
