// The default board as a live router, with nothing injected: the data call comes up by itself
// and comes back after the network drops it or cpe-linkup is killed; a LAN client behind br0
// gets a lease from dnsmasq, which ends with its launchers; the boot services run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rildsim/ctl.h>

#include "board_client.h"
#include "support/board_test.h"

using board_test::pids_of;
using board_test::prop;
using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using board_test::wait_prop;

namespace {

// Registration, the data call and restarts of cpe-linkup take several (unscaled) 10-second
// waits of cpe-linkup's.
constexpr int kDataDeadlineMs = 120000;

std::string liveStatus() {
  std::string st;
  return rildsim::ctl("live status", &st) ? st : "";
}

// Successful set-ups rild-sim counted so far (-1 when it cannot be asked).
int setups() {
  std::string st = liveStatus();
  size_t p = st.find("setups=");
  return p == std::string::npos ? -1 : std::atoi(st.c_str() + p + 7);
}

bool defaultRouteViaRmnet0() {
  std::string out;
  run({"ip", "route", "show", "default"}, &out);
  return out.find("default dev rmnet0") != std::string::npos;
}

// The data call is up as the board shows it: the properties, the route and rild-sim's call.
bool dataUp() {
  return prop("net.mobile") == "1" && prop("net.ip") == "10.64.0.2" && defaultRouteViaRmnet0() &&
         liveStatus().find("call=rmnet0") != std::string::npos;
}

// Waits for the set-up after `before` ones and the call up again.
void expectCallBack(int before) {
  EXPECT_TRUE(wait_for([&] { return setups() > before; }, kDataDeadlineMs)) << liveStatus();
  EXPECT_TRUE(wait_for(dataUp, kDataDeadlineMs)) << liveStatus();
}

// Sends a live command (if any), then the network drops the call; it must come back.
void dropAndExpectBack(const std::string& first) {
  int n = setups();
  if (!first.empty()) {
    ASSERT_TRUE(rildsim::ctlOk(first)) << first;
  }
  ASSERT_TRUE(rildsim::ctlOk("live drop"));
  expectCallBack(n);
}

// The network daemon's tool recorded this resolver command (it runs after the route is set).
bool ndcHas(const std::string& line) { return read_file("/data/board/ndc").find(line) != std::string::npos; }

bool logHas(const std::string& text) { return read_file("/dev/log/main").find(text) != std::string::npos; }

TEST(LiveBoard, DataCallComesUpByItselfAndRecovers) {
  // A client of dwps from the start sees the data call come up.
  dwptest::Client client;
  ASSERT_TRUE(dwptest::connectWorking(&client));
  ASSERT_TRUE(wait_for(dataUp, kDataDeadlineMs)) << liveStatus();
  EXPECT_EQ(prop("net.dns1"), "8.8.8.8");
  bool saw402 = false;
  for (int i = 0; i < 20 && !saw402; ++i) {
    dwptest::Words w = client.next(2000);
    saw402 = w == dwptest::Words{20, 402, 0, 0, 1, 1};
  }
  EXPECT_TRUE(saw402);
  // dwps told both of its clients, cpe-linkup and this test.
  EXPECT_GE(dwptest::logCount("responseSetupDataCall processunSolicited"), 2u);
  // The resolver commands reached the network daemon's tool.
  EXPECT_TRUE(wait_for([] { return ndcHas("resolver setifdns rmnet0 8.8.8.8 8.8.4.4\n"); }));

  // The network drops the call: it is set up again by itself, also when the first set-up
  // is refused.
  dropAndExpectBack("");
  dropAndExpectBack("live refuse 1");

  // Coverage lost and regained: registration and the call come back.
  int n = setups();
  ASSERT_TRUE(rildsim::ctlOk("live coverage 0"));
  EXPECT_TRUE(wait_for([] { return prop("net.mobile") == "0" && !defaultRouteViaRmnet0(); }));
  ASSERT_TRUE(rildsim::ctlOk("live coverage 1"));
  expectCallBack(n);

  // A call with a single DNS server sets that one alone.
  dropAndExpectBack("live dns 9.9.9.9");
  EXPECT_EQ(prop("net.dns1"), "9.9.9.9");
  EXPECT_EQ(prop("net.dns2"), "");
  EXPECT_TRUE(wait_for([] { return ndcHas("resolver setifdns rmnet0 9.9.9.9\n"); }));

  // cpe-linkup killed and the call dropped while init restarts it: no notice reaches the new
  // instance, which still brings the call up from its start-up query.
  std::vector<pid_t> old = pids_of({"/system/bin/cpe-linkup"});
  ASSERT_EQ(old.size(), 1u);
  n = setups();
  ASSERT_EQ(kill(old[0], SIGKILL), 0);
  ASSERT_TRUE(rildsim::ctlOk("live drop"));
  EXPECT_TRUE(wait_for([&] {
    std::vector<pid_t> now = pids_of({"/system/bin/cpe-linkup"});
    return now.size() == 1 && now[0] != old[0];
  }));
  expectCallBack(n);
}

bool rmnet0Exists() { return run({"ip", "link", "show", "rmnet0"}) == 0; }

TEST(LiveBoard, DeactivationAndRadioOffEndTheCall) {
  ASSERT_TRUE(wait_for(dataUp, kDataDeadlineMs)) << liveStatus();
  dwptest::Client client;
  ASSERT_TRUE(dwptest::connectWorking(&client));

  // Manual mode, then deactivation: the link goes and the call stays down.
  ASSERT_FALSE(client.call(53, 1, {"#1"}).empty());
  ASSERT_FALSE(client.call(310, 2).empty());
  EXPECT_TRUE(wait_for([] { return !rmnet0Exists(); }));
  EXPECT_NE(liveStatus().find("call=none"), std::string::npos);
  // Automatic mode again: cpe-linkup brings the call up.
  int n = setups();
  ASSERT_FALSE(client.call(53, 3, {"#0"}).empty());
  expectCallBack(n);

  // Radio off drops registration and the call; radio on registers and the call returns.
  n = setups();
  ASSERT_FALSE(client.call(67, 4, {"#0"}).empty());
  EXPECT_TRUE(wait_for([] {
    return liveStatus().find("registered=0 call=none") != std::string::npos && !rmnet0Exists() &&
           prop("net.mobile") == "0";
  }));
  ASSERT_FALSE(client.call(67, 5, {"#1"}).empty());
  expectCallBack(n);
}

// Runs busybox udhcpc in a second network namespace behind a veth port of br0; the lease's
// values as the client script saw them ("ip=... router=... dns=...").
std::string leaseFromLanClient() {
  const std::string script = "/tmp/lan-udhcpc.sh", out = "/tmp/lan-udhcpc.out";
  std::ofstream(script) << "#!/bin/sh\n"
                           "[ \"$1\" = bound ] && echo \"ip=$ip router=$router dns=$dns\" >>"
                        << out << "\nexit 0\n";
  chmod(script.c_str(), 0755);
  unlink(out.c_str());
  mkdir("/var/run/netns", 0755);
  if (run({"ip", "netns", "add", "lan"}) != 0) return "no namespace";
  run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0c"});
  run({"ip", "link", "set", "lan0c", "netns", "lan"});
  run({"ip", "link", "set", "lan0", "master", "br0", "up"});
  run({"ip", "netns", "exec", "lan", "ip", "link", "set", "lan0c", "up"});
  int rc = run({"ip", "netns", "exec", "lan", "busybox", "udhcpc", "-i", "lan0c", "-n", "-q",
                "-t", "10", "-T", "2", "-s", script});
  return rc == 0 ? read_file(out) : "udhcpc failed";
}

TEST(LiveBoard, LanClientGetsALeaseAndDnsmasqEndsWithItsLaunchers) {
  ASSERT_TRUE(wait_prop("init.svc.LeaseServer", "running", 60000));
  ASSERT_TRUE(wait_for([] { return !pids_of({"/system/bin/dnsmasq"}).empty(); }));

  std::string lease = leaseFromLanClient();
  std::istringstream in(lease);
  std::string ip, router, dns;
  in >> ip >> router >> dns;
  EXPECT_EQ(router, "router=192.168.1.1") << lease;
  EXPECT_EQ(dns, "dns=192.168.1.1") << lease;
  ASSERT_EQ(ip.compare(0, 13, "ip=192.168.1."), 0) << lease;
  int host = std::atoi(ip.c_str() + 13);
  EXPECT_GE(host, 2) << lease;
  EXPECT_LE(host, 254) << lease;

  // Stopping the manager stops the server launcher, and dnsmasq with it, without init's SIGKILL.
  ASSERT_EQ(run({"setprop", "ctl.stop", "LeaseManager"}), 0);
  EXPECT_TRUE(wait_prop("init.svc.LeaseManager", "stopped"));
  EXPECT_TRUE(wait_prop("init.svc.LeaseServer", "stopped"));
  EXPECT_TRUE(wait_for([] { return pids_of({"/system/bin/dnsmasq"}).empty(); }));

  // Started again, the manager starts the server; stopping the launcher itself ends dnsmasq.
  ASSERT_EQ(run({"setprop", "ctl.start", "LeaseManager"}), 0);
  ASSERT_TRUE(wait_prop("init.svc.LeaseServer", "running"));
  ASSERT_TRUE(wait_for([] { return !pids_of({"/system/bin/dnsmasq"}).empty(); }));
  ASSERT_EQ(run({"setprop", "ctl.stop", "LeaseServer"}), 0);
  EXPECT_TRUE(wait_prop("init.svc.LeaseServer", "stopped"));
  EXPECT_TRUE(wait_for([] { return pids_of({"/system/bin/dnsmasq"}).empty(); }));

  EXPECT_FALSE(logHas("service LeaseServer did not stop, killed"));
  EXPECT_FALSE(logHas("service LeaseManager did not stop, killed"));

  // The board as it was: the manager started afresh starts the server again.
  ASSERT_EQ(run({"setprop", "ctl.stop", "LeaseManager"}), 0);
  ASSERT_TRUE(wait_prop("init.svc.LeaseManager", "stopped"));
  ASSERT_EQ(run({"setprop", "ctl.start", "LeaseManager"}), 0);
  EXPECT_TRUE(wait_prop("init.svc.LeaseServer", "running"));
}

TEST(LiveBoard, BootServicesRunWithoutStartUpErrors) {
  struct Case {
    const char* service;
    const char* state;  // running, or stopped after a clean oneshot
    const char* tag;    // its log tag
  } cases[] = {
      {"board-setup", "stopped", "board-setup"},
      {"kt-poweron-log", "running", "KT-POWERON-LOG"},
      {"LeaseManager", "running", "lease_manager"},
      {"LeaseServer", "running", "lease_server"},
      {"bootmode-set", "stopped", "kestrova_boot_mode"},
      {"doze-manager", "running", "DOZE-MANAGER"},
      {"thermal", "running", "thermal"},
      {"uartrelay", "running", "uartrelay"},
      {"UsbDiskWatch", "running", "UsbDiskWatch"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(wait_prop(std::string("init.svc.") + c.service, c.state, 60000)) << c.service;
    if (std::string(c.state) == "stopped") {
      EXPECT_TRUE(logHas(std::string("service ") + c.service + " (pid ")) << c.service;
    }
  }
  // The oneshots ended cleanly; no service logged an error while starting.
  std::string log = read_file("/dev/log/main");
  for (const auto& c : cases) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(std::string("service ") + c.service + " (pid ") != std::string::npos) {
        EXPECT_NE(line.find("exited with status 0"), std::string::npos) << line;
      }
      EXPECT_EQ(line.find(std::string(" E ") + c.tag + ":"), std::string::npos) << line;
    }
  }
  // The trace collector waits on the modem bridge; the sleep manager offers its terminal.
  struct stat st {};
  EXPECT_EQ(stat("/dev/socbridge", &st), 0);
  EXPECT_EQ(lstat("/dev/ttysleep0", &st), 0);
  EXPECT_EQ(stat("/data/local/log/kt-poweron-log.log", &st), 0);
}

}  // namespace
