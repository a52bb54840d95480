// board-init inside a real board, with tests/rc/services.rc as /init.rc.
#include "support/board_test.h"

#include <android_host/prop_wire.h>
#include <cutils/properties.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using board_test::pids_of;
using board_test::prop;
using board_test::wait_for;
using board_test::wait_prop;

namespace {

// The odd sleep time tells this service's process from other sleeps, as pids_of compares whole
// arguments.
const std::vector<std::string> kDummy = {"/usr/bin/sleep", "99999"};

TEST(BoardInit, ControlStartKillRestartStop) {
  EXPECT_EQ(prop("init.svc.dummy"), "");  // disabled: never started
  ASSERT_EQ(property_set("ctl.start", "dummy"), 0);
  ASSERT_TRUE(wait_prop("init.svc.dummy", "running"));
  ASSERT_TRUE(wait_for([] { return pids_of(kDummy).size() == 1; }));
  pid_t first = pids_of(kDummy)[0];

  // A service that dies is started again.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // Right after the kill the property may still read "running" from before, so a different pid is
  // asked for too.
  ASSERT_TRUE(wait_for([&] {
    auto p = pids_of(kDummy);
    return p.size() == 1 && p[0] != first && prop("init.svc.dummy") == "running";
  }));
  pid_t second = pids_of(kDummy)[0];

  ASSERT_EQ(property_set("ctl.restart", "dummy"), 0);
  ASSERT_TRUE(wait_for([&] {
    auto p = pids_of(kDummy);
    return p.size() == 1 && p[0] != second && prop("init.svc.dummy") == "running";
  }));

  ASSERT_EQ(property_set("ctl.stop", "dummy"), 0);
  ASSERT_TRUE(wait_prop("init.svc.dummy", "stopped"));
  EXPECT_TRUE(wait_for([] { return pids_of(kDummy).empty(); }));
  // An unknown service is reported to the caller at once, as a failed property_set.
  EXPECT_EQ(property_set("ctl.start", "no_such_service"), -1);
}

TEST(BoardInit, PropertyTriggerStartsService) {
  EXPECT_EQ(prop("init.svc.triggered"), "");
  ASSERT_EQ(property_set("x.y", "2"), 0);
  ASSERT_EQ(property_set("x.y", "1"), 0);
  EXPECT_TRUE(wait_prop("init.svc.triggered", "running"));
  EXPECT_EQ(prop("test.boot.value"), "1");
  // Setting the same value again fires the trigger again.
  ASSERT_EQ(property_set("ctl.stop", "triggered"), 0);
  // Without waiting for "stopped", the "running" left from the first start could satisfy the last
  // wait although the trigger never fired again.
  ASSERT_TRUE(wait_prop("init.svc.triggered", "stopped"));
  ASSERT_EQ(property_set("x.y", "1"), 0);
  EXPECT_TRUE(wait_prop("init.svc.triggered", "running"));
  // A trigger that sets its own property ends; the board still answers.
  ASSERT_EQ(property_set("test.loop", "1"), 0);
  // The call succeeds only if init answers it, so 0 here shows that init is not stuck in the
  // trigger.
  EXPECT_EQ(property_set("test.after.loop", "1"), 0);
}

TEST(BoardInit, ServiceLogLineInLogcat) {
  std::string out;
  // The service may not have written its line yet, so the whole log is dumped again on each try;
  // out then holds the last dump for the failure message.
  ASSERT_TRUE(wait_for([&] {
    return board_test::run({"logcat", "-d"}, &out) == 0 &&
           out.find(" I talker: hello from a service\n") != std::string::npos;
  })) << out;
  EXPECT_TRUE(wait_prop("init.svc.talker", "stopped"));  // oneshot: not started again
}

TEST(BoardInit, MalformedLinesReportedAndRestRuns) {
  std::string out;
  // 17 and 20 are positions in /init.rc: adding or removing a line above them there means changing
  // them here.
  ASSERT_TRUE(wait_for([&] {
    return board_test::run({"logcat", "-d"}, &out) == 0 &&
           out.find("/init.rc:17: bad service option 'no_such_option'") != std::string::npos &&
           out.find("/init.rc:20: program of 'broken' is not an absolute path") != std::string::npos;
  })) << out;
  EXPECT_TRUE(wait_prop("init.svc.survivor", "running"));
  EXPECT_EQ(prop("init.svc.broken"), "");
}

// Clients may not set init.svc. names at all, and an ro. name takes its first value and refuses
// the next. The test therefore needs a board on which ro.board.test has not been set yet.
TEST(BoardInit, ServiceStatesAreInitsOwn) {
  EXPECT_EQ(property_set("init.svc.dummy", "running"), -1);
  EXPECT_EQ(property_set("ro.board.test", "1"), 0);
  EXPECT_EQ(property_set("ro.board.test", "2"), -1);
  EXPECT_EQ(prop("ro.board.test"), "1");
}

TEST(BoardInit, ServicesStartWithOnlyTheStandardDescriptors) {
  // Whatever descriptors the board's launcher handed init stay with init.
  const std::vector<std::string> survivor = {"/usr/bin/sleep", "99997"};
  // This process was started by init and not by the test, so its descriptors are what init hands
  // to a service.
  ASSERT_TRUE(wait_for([&] { return pids_of(survivor).size() == 1; }));
  std::string path = "/proc/" + std::to_string(pids_of(survivor)[0]) + "/fd";
  std::vector<std::string> fds;
  DIR* d = opendir(path.c_str());
  ASSERT_NE(d, nullptr) << path;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') fds.push_back(e->d_name);
  closedir(d);
  // readdir gives no fixed order, and the comparison below needs one.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

}  // namespace

namespace {

TEST(BoardInit, StartWithArgumentsAddsThem) {
  // The service name ends at the colon, and the rest is split at spaces into two added arguments.
  // The third file, dynargs-base, is not in the request, so the service's own arguments must be
  // kept.
  ASSERT_EQ(property_set("ctl.start", "dynargs:/data/dynargs-x /data/dynargs-y"), 0);
  EXPECT_TRUE(wait_prop("init.svc.dynargs", "stopped"));
  for (const char* f : {"/data/dynargs-base", "/data/dynargs-x", "/data/dynargs-y"})
    EXPECT_EQ(access(f, F_OK), 0) << f;
}

// Gives a connected descriptor that the caller must close, or -1 when the socket or the connection
// fails.
int connect_property_service() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sizeof counts the final zero of the path as well.
  memcpy(addr.sun_path, PROP_SERVICE_SOCKET, sizeof(PROP_SERVICE_SOCKET));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Clients that connect and send nothing, each connecting again as soon as init drops it.
struct SilentClients {
  // Written by the thread that destroys the object and read by the workers, hence atomic.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  explicit SilentClients(int n) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this] {
        while (!stop) {
          int fd = connect_property_service();
          if (fd < 0) continue;
          // poll gives 0 after 50 ms without news and the wait goes on; when init closes the
          // connection it returns non-zero, and the client closes its end and connects anew. The
          // short limit also lets the thread notice stop soon.
          pollfd p{fd, POLLIN, 0};
          while (!stop && poll(&p, 1, 50) == 0) {
          }
          close(fd);
        }
      });
  }
  // stop has to be set before the joins, or the loops would not end and join would wait for good.
  ~SilentClients() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

// Property clients that hold their connection without sending keep neither other clients nor
// init's own work (restarting a killed service) waiting.
TEST(BoardInit, SilentPropertyClientsStallNothing) {
  ASSERT_EQ(property_set("ctl.start", "dummy"), 0);
  ASSERT_TRUE(wait_for([] { return pids_of(kDummy).size() == 1 && prop("init.svc.dummy") == "running"; }));
  pid_t first = pids_of(kDummy)[0];

  {
    // The block keeps the silent clients connected through the property calls and the restart;
    // they are joined at its end, also when an ASSERT leaves early.
    SilentClients silent(4);
    for (int i = 0; i < 5; ++i) {
      std::string v = "v" + std::to_string(i);
      EXPECT_EQ(property_set("test.beside.silent", v.c_str()), 0);
      EXPECT_EQ(prop("test.beside.silent"), v);
    }
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_TRUE(wait_for([&] {
      auto p = pids_of(kDummy);
      return p.size() == 1 && p[0] != first && prop("init.svc.dummy") == "running";
    }));
  }
  ASSERT_EQ(property_set("ctl.stop", "dummy"), 0);
  EXPECT_TRUE(wait_prop("init.svc.dummy", "stopped"));
}

TEST(BoardInit, PowerRequestRecordedBoardKeepsRunning) {
  ASSERT_EQ(property_set("sys.powerctl", "reboot,recovery"), 0);
  ASSERT_EQ(property_set("sys.powerctl", "shutdown"), 0);
  // Requests are added in order, one per line. The whole file is compared, so no other power
  // request may have been recorded on this board before.
  EXPECT_EQ(board_test::read_file("/data/board/powerctl"), "reboot,recovery\nshutdown\n");
  EXPECT_EQ(prop("sys.powerctl"), "shutdown");
  EXPECT_EQ(property_set("test.still.up", "1"), 0);
}

}  // namespace
