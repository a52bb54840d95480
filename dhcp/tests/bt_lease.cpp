// The DHCP wrappers in a board: the IPv4 client against a stand-in client service, dnsmasq as
// the IPv4 server, the IPv6 client's failure path and LeaseManager's role switch.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include "dhcp_ktz/Ktz.h"
#include "support/board_test.h"

using board_test::prop;
using board_test::read_file;
using board_test::run;
using board_test::wait_for;
using board_test::wait_prop;

namespace {

// Runs the DHCP wrappers end to end on a board: properties choose the lease, the range or the
// role, a client, server or init service is started, and the tests poll for the effect. What they
// look at is the callback counts, service properties, processes, the log and the addresses of
// bridge br0. The wrapper tests take their object from a factory, register a callback that is a
// local of the test, start, wait for the result and destroy the object at the end. The bridge, the
// properties and the log outlive a single test, so each test sets the values it depends on.
struct ClientCb : Ktz::LeaseClientCallback {
  std::mutex lock;
  int ok = 0, failed = 0, code = 0;
  std::string address, mask, gateway, dns1;
  void onSuccess(Ktz::IpConfig& c) override {
    std::lock_guard<std::mutex> g(lock);
    // The count rises before the texts are copied, but the lock is held to the end, so a test that
    // sees the new count through oks() finds the texts complete. The tests then read the texts
    // without the lock, which holds only while no further callback runs.
    ++ok;
    // getParam gives null for an option that is not set, and a std::string must not be assigned
    // from null, so such an option is kept as "".
    address = c.getParam(Ktz::IpConfig::ADDRESS) ? c.getParam(Ktz::IpConfig::ADDRESS) : "";
    mask = c.getParam(Ktz::IpConfig::MASK) ? c.getParam(Ktz::IpConfig::MASK) : "";
    gateway = c.getParam(Ktz::IpConfig::GATEWAY) ? c.getParam(Ktz::IpConfig::GATEWAY) : "";
    dns1 = c.getParam(Ktz::IpConfig::DNS1) ? c.getParam(Ktz::IpConfig::DNS1) : "";
  }
  void onFailed(int c) override {
    std::lock_guard<std::mutex> g(lock);
    ++failed;
    code = c;
  }
  int oks() {
    std::lock_guard<std::mutex> g(lock);
    return ok;
  }
  int fails() {
    std::lock_guard<std::mutex> g(lock);
    return failed;
  }
};

struct ServerCb : Ktz::LeaseServerCallback {
  // Atomics are enough here, since no texts have to stay in step with the counts.
  std::atomic<int> ok{0}, failed{0};
  void onSuccess() override { ++ok; }
  void onFailed() override { ++failed; }
};

std::string br0_addrs() {
  std::string out;
  run({"ip", "-4", "-o", "addr", "show", "dev", "br0"}, &out);
  return out;
}

void make_br0() {
  std::string out;
  // The bridge is added only when it is not there yet, so the tests can run in any order or alone.
  // A failed ASSERT leaves this helper, not the test that called it.
  if (run({"ip", "link", "show", "br0"}, &out) != 0) {
    ASSERT_EQ(run({"ip", "link", "add", "br0", "type", "bridge"}), 0);
  }
  ASSERT_EQ(run({"ip", "link", "set", "br0", "up"}), 0);
}

void set_lease(const char* ip, const char* mask) {
  ASSERT_EQ(property_set("test.dhcpcd.ipaddress", ip), 0);
  ASSERT_EQ(property_set("test.dhcpcd.mask", mask), 0);
  ASSERT_EQ(property_set("test.dhcpcd.gateway", "192.168.8.1"), 0);
  ASSERT_EQ(property_set("test.dhcpcd.dns1", "192.168.8.1"), 0);
  ASSERT_EQ(property_set("test.dhcpcd.dns2", "8.8.8.8"), 0);
}

TEST(LeaseClient4, LeaseIsReportedAndPutOnTheBridgeAndRestartStopsFirst) {
  make_br0();
  // An address from before the lease; it must be gone once the lease is on the bridge.
  ASSERT_EQ(run({"ip", "addr", "add", "192.168.1.12/24", "dev", "br0"}), 0);
  set_lease("192.168.8.100", "24");
  Ktz::LeaseClient* client = Ktz::LeaseClientFactory::createLeaseClient(2);
  ASSERT_EQ(client, Ktz::LeaseClientFactory::createLeaseClient(2));
  ClientCb cb;
  client->registerCallback(&cb);
  client->startDhcp();
  ASSERT_TRUE(wait_for([&] { return cb.oks() == 1; }));
  EXPECT_EQ(cb.address, "192.168.8.100");
  EXPECT_EQ(cb.mask, "255.255.255.0");
  EXPECT_EQ(cb.gateway, "192.168.8.1");
  EXPECT_EQ(cb.dns1, "192.168.8.1");
  std::string addrs = br0_addrs();
  EXPECT_NE(addrs.find("192.168.8.100/24"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("192.168.1.12/"), std::string::npos) << addrs;

  // A second start while the request still counts as running stops it first.
  set_lease("192.168.9.7", "16");
  client->startDhcp();
  ASSERT_TRUE(wait_for([&] { return cb.oks() == 2; }));
  EXPECT_EQ(cb.address, "192.168.9.7");
  EXPECT_EQ(cb.mask, "255.255.0.0");
  EXPECT_NE(read_file("/dev/log/main").find("prev request is processing, stop it first"),
            std::string::npos);
  // Stopping the earlier request for the restart must not be reported as a failure.
  EXPECT_EQ(cb.fails(), 0);

  EXPECT_EQ(client->stopDhcp(), 1);
  EXPECT_TRUE(wait_prop("init.svc.dhcpcd_br0", "stopped"));
  // The callback is a local, so the client has to be gone before the test returns.
  Ktz::LeaseClientFactory::destroyLeaseClient(2);
}

TEST(LeaseClient4, AddressThatIsNotIpv4TextReachesCallbacksButNotTheBridge) {
  make_br0();
  set_lease("1.2.3.4;touch /data/x", "24");
  Ktz::LeaseClient* client = Ktz::LeaseClientFactory::createLeaseClient(2);
  ClientCb cb;
  client->registerCallback(&cb);
  client->startDhcp();
  ASSERT_TRUE(wait_for([&] { return cb.oks() == 1; }));
  EXPECT_EQ(cb.address, "1.2.3.4;touch /data/x");
  EXPECT_EQ(br0_addrs().find("1.2.3.4"), std::string::npos);
  // The file would exist if the address had been put into a shell command, because the part after
  // the semicolon would have run.
  EXPECT_NE(access("/data/x", F_OK), 0);
  client->stopDhcp();
  Ktz::LeaseClientFactory::destroyLeaseClient(2);
}

TEST(LeaseClient6, MissingServiceReportsFailure) {
  Ktz::LeaseClient* client = Ktz::LeaseClientFactory::createLeaseClient(10);
  ClientCb cb;
  client->registerCallback(&cb);
  client->startDhcp();
  // The failure arrives through onFailed, so it is waited for like a success.
  ASSERT_TRUE(wait_for([&] { return cb.fails() == 1; }));
  EXPECT_EQ(cb.code, -6);
  Ktz::LeaseClientFactory::destroyLeaseClient(10);
}

// Run only on the board with stand-ins for the IPv6 services (dhcp_bt_lease6).
// The client reads the lease the service published and logs its time (no success callback on
// this path); a missing or malformed time gives the longest one.
TEST(Ipv6StandIns, ClientReadsTheLeaseAndStops) {
  // The expected texts end in a newline so that 3600 cannot match the start of a longer number.
  // The longest time is 2147483646, one less than the largest 32-bit int.
  const std::pair<const char*, const char*> cases[] = {
      {"3600", "(int)leasetime=3600\n"}, {"", "(int)leasetime=2147483646\n"}, {"12x", "(int)leasetime=2147483646\n"}};
  Ktz::LeaseClient* client = Ktz::LeaseClientFactory::createLeaseClient(10);
  ClientCb cb;
  client->registerCallback(&cb);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(property_set("test.dhcp6c.ipaddress", "fd00::17"), 0);
    ASSERT_EQ(property_set("test.dhcp6c.leasetime", c.first), 0);
    // The last two cases expect the same log line, so the search starts at the log's length before
    // this start; otherwise the third case would be met by the second one's line.
    size_t from = read_file("/dev/log/main").size();
    client->startDhcp();
    EXPECT_TRUE(wait_for([&] { return read_file("/dev/log/main").find(c.second, from) != std::string::npos; }));
    EXPECT_EQ(prop("dhcp.ipv6.br0.result"), "ok");
    EXPECT_EQ(prop("dhcp.ipv6.br0.ipaddress"), "fd00::17");
    EXPECT_EQ(prop("init.svc.dhcp6c_br0"), "running");
    EXPECT_EQ(client->stopDhcp(), 0);
    EXPECT_TRUE(wait_prop("init.svc.dhcp6c_br0", "stopped"));
  }
  EXPECT_EQ(cb.oks(), 0);
  EXPECT_EQ(cb.fails(), 0);
  Ktz::LeaseClientFactory::destroyLeaseClient(10);
}

// The server reports success once its service runs, and stops it.
TEST(Ipv6StandIns, ServerStartsAndStopsItsService) {
  Ktz::LeaseServer* server = Ktz::LeaseServerFactory::createLeaseServer(10);
  ASSERT_NE(server, nullptr);
  ServerCb cb;
  server->registerCallback(&cb);
  server->startServer();
  // Waiting for either outcome ends the wait at once on a failure, and the checks below then show
  // which one came.
  ASSERT_TRUE(wait_for([&] { return cb.ok == 1 || cb.failed == 1; }));
  EXPECT_EQ(cb.ok, 1);
  EXPECT_EQ(cb.failed, 0);
  EXPECT_EQ(server->failed(), 0);
  EXPECT_EQ(prop("init.svc.dhcp6s_br0"), "running");
  EXPECT_EQ(server->stopServer(), 0);
  // failed() is also 1 after an ordinary stop, so it does not by itself tell of an error.
  EXPECT_EQ(server->failed(), 1);
  EXPECT_TRUE(wait_prop("init.svc.dhcp6s_br0", "stopped"));
  // The service counting as stopped is not enough; the process with this command line must have
  // ended too.
  EXPECT_TRUE(wait_for([] { return board_test::pids_of({"/bin/sleep", "100000"}).empty(); }));
  Ktz::LeaseServerFactory::destroyLeaseServer(10);
}

std::string cmdline_of(pid_t pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel separates the arguments with zero bytes. As spaces they can be searched as one
  // line, and an empty argument shows as two spaces in a row, as after --pid-file below.
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

TEST(LeaseServer4, DnsmasqGetsTheRangeFromThePropertyOrTheDefault) {
  make_br0();
  // The result is not checked, because the address may still be on the bridge from another test,
  // and adding it again fails.
  run({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
  // dnsmasq's own lease file folder, which the board's /var lacks.
  run({"mkdir", "-p", "/var/lib/misc"});
  // A third field is dropped and the colon becomes a comma. In the last case "$(reboot)" has 9
  // characters, which passes parseIpRange's length limit, but it is not an IPv4 address; the whole
  // default range is then expected, not the valid start with a default end.
  struct Case {
    const char* range_prop;
    const char* expect;
  } cases[] = {
      {"192.168.1.100:192.168.1.200:9.9.9.9", "--dhcp-range=192.168.1.100,192.168.1.200,8h"},
      {"", "--dhcp-range=192.168.1.2,192.168.1.254,8h"},
      {"192.168.1.100:$(reboot)", "--dhcp-range=192.168.1.2,192.168.1.254,8h"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(property_set("persist.sys.dhcp.iprange", c.range_prop), 0);
    // The cast is unchecked and relies on family 2 giving a LeaseServer4, whose childPid() is
    // needed below.
    auto* server = static_cast<Ktz::LeaseServer4*>(Ktz::LeaseServerFactory::createLeaseServer(2));
    ServerCb cb;
    server->registerCallback(&cb);
    server->startServer();
    ASSERT_TRUE(wait_for([&] { return cb.ok == 1 || cb.failed == 1; }));
    ASSERT_EQ(cb.ok, 1) << c.range_prop;
    EXPECT_EQ(server->failed(), 0);
    pid_t pid = server->childPid();
    ASSERT_GT(pid, 0);
    std::string cmd;
    // Between fork and exec a child still shows its parent's command line, so it is read until the
    // range appears. The last reading stays in cmd for the failure messages.
    wait_for([&] {
      cmd = cmdline_of(pid);
      return cmd.find("--dhcp-range") != std::string::npos;
    });
    EXPECT_NE(cmd.find("/system/bin/dnsmasq --keep-in-foreground --no-resolv --no-poll "
                       "--dhcp-authoritative --dhcp-option-force=43,kt2200 --pid-file  "),
              std::string::npos)
        << cmd;
    EXPECT_NE(cmd.find(c.expect), std::string::npos) << cmd;
    EXPECT_EQ(server->stopServer(), 0);
    EXPECT_EQ(server->childPid(), -1);
    Ktz::LeaseServerFactory::destroyLeaseServer(2);
  }
}

// Searches the log from its beginning, so text written before the current step counts as well.
bool log_has(const std::string& text) {
  return read_file("/dev/log/main").find(text) != std::string::npos;
}

TEST(Launchers, ServerRunsDnsmasqUntilStoppedAndClientLogsItsLease) {
  make_br0();
  run({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
  run({"mkdir", "-p", "/var/lib/misc"});
  ASSERT_EQ(property_set("persist.sys.dhcp.iprange", ""), 0);
  // Setting ctl.start asks init to start the named service; ctl.stop ends it.
  property_set("ctl.start", "dhcp-test-server");
  ASSERT_TRUE(wait_for([] { return log_has("LeaseServerCallback::onSuccess"); }));
  EXPECT_TRUE(wait_for([] { return !board_test::pids_of({"/system/bin/dnsmasq"}).empty(); }));
  property_set("ctl.stop", "dhcp-test-server");
  // Stopping the launcher must also end the dnsmasq it started, not leave it behind.
  EXPECT_TRUE(wait_for([] { return board_test::pids_of({"/system/bin/dnsmasq"}).empty(); }));

  set_lease("192.168.8.100", "24");
  property_set("ctl.start", "dhcp-test-client");
  EXPECT_TRUE(wait_for([] { return log_has("ip: 192.168.8.100"); }));
  EXPECT_TRUE(log_has("mask: 255.255.255.0"));
  EXPECT_TRUE(log_has("dns2: 8.8.8.8"));
  property_set("ctl.stop", "dhcp-test-client");
  EXPECT_TRUE(wait_prop("init.svc.dhcpcd_br0", "stopped"));
}

void restart_manager(const char* mode, const char* type) {
  property_set("ctl.stop", "LeaseManager");
  // The manager must be down before the properties change, so that it starts with both new values.
  // A service that has never run has no "running" state either and passes at once.
  ASSERT_TRUE(wait_for([] { return prop("init.svc.LeaseManager") != "running"; }));
  property_set("persist.sys.dhcp.mode", mode);
  property_set("persist.device.type", type);
  property_set("ctl.start", "LeaseManager");
  ASSERT_TRUE(wait_prop("init.svc.LeaseManager", "running"));
}

TEST(LeaseManager, RoleFollowsModeAndDeviceType) {
  mkdir("/data/etc", 0755);
  std::ofstream("/data/etc/bridge_ip") << "192.168.1.1\n";
  // Starting from 0600 makes sure that the 0664 found later comes from the role switch.
  chmod("/data/etc/bridge_ip", 0600);

  restart_manager("1", "1");
  EXPECT_TRUE(wait_prop("init.svc.LeaseServer", "running"));
  EXPECT_NE(prop("init.svc.LeaseClient"), "running");

  // A new device type switches to the client and opens the bridge file to the group.
  property_set("persist.device.type", "2");
  EXPECT_TRUE(wait_prop("init.svc.LeaseClient", "running"));
  EXPECT_TRUE(wait_for([] { return prop("init.svc.LeaseServer") != "running"; }));
  struct stat st{};
  ASSERT_EQ(stat("/data/etc/bridge_ip", &st), 0);
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0664u);

  // Mode 0 stops both as soon as a type is seen.
  restart_manager("0", "2");
  EXPECT_TRUE(wait_for([] { return prop("init.svc.LeaseClient") != "running"; }));
  EXPECT_NE(prop("init.svc.LeaseServer"), "running");

  // Mode 2 with type 1 gives the client.
  restart_manager("2", "1");
  EXPECT_TRUE(wait_prop("init.svc.LeaseClient", "running"));
}

}  // namespace
