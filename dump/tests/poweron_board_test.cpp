// kt-poweron-log started by init in a board, fed through a pseudo-terminal at /dev/socbridge.
#include <cutils/properties.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/board_test.h"

namespace {

using board_test::read_file;

const char kLog[] = "/data/local/log/kt-poweron-log.log";

struct Link {
  int master = -1;
  Link() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    const char* name = ptsname(master);
    slave = open(name, O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    unlink("/dev/socbridge");
    symlink(name, "/dev/socbridge");
  }
  ~Link() {
    unlink("/dev/socbridge");
    close(slave);
    close(master);
  }
  void put(const std::vector<uint8_t>& v) const {
    ASSERT_EQ(static_cast<ssize_t>(v.size()), write(master, v.data(), v.size()));
  }
  int slave = -1;
};

bool running() { return access("/data/kt-poweron-log.pid", F_OK) == 0; }

void start_collector() {
  ASSERT_EQ(0, property_set("ctl.start", "kt-poweron-log"));
  ASSERT_TRUE(board_test::wait_for([] { return running(); }));
  ASSERT_TRUE(board_test::wait_prop("init.svc.kt-poweron-log", "running"));
}

// Trace data is appended; a stray byte between frames is skipped; the end indication ends
// the collector, which removes its pid file.
TEST(KtPoweronLog, CapturesTraceUntilEnd) {
  mkdir("/data/local", 0777);
  mkdir("/data/local/log", 0777);
  Link link;
  start_collector();
  link.put({0xB9, 0x01, 0x01, 0x00, 0x00});                          // start
  link.put({0xB9, 0x01, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});  // 5 bytes of trace
  link.put({0x55, 0xB9, 0x01, 0x00, 0x00, 0x03, '-', 'o', 'k'});
  ASSERT_TRUE(board_test::wait_for([] { return read_file(kLog) == "hello-ok"; }))
      << read_file(kLog);
  link.put({0xB9, 0x01, 0x02, 0x00, 0x00});  // end
  EXPECT_TRUE(board_test::wait_for([] { return !running(); }));
  EXPECT_TRUE(board_test::wait_prop("init.svc.kt-poweron-log", "stopped"));
  EXPECT_EQ("hello-ok", read_file(kLog));
}

// Each start shifts the trace and its copies by one: the trace becomes copy 1, copy k becomes
// copy k + 1, and copy 19 is dropped.
TEST(KtPoweronLog, RotatesOnStart) {
  mkdir("/data/local", 0777);
  mkdir("/data/local/log", 0777);
  auto copy = [](int k) { return k == 0 ? std::string(kLog) : std::string(kLog) + "." + std::to_string(k); };
  for (int k = 0; k <= 19; ++k) {
    FILE* f = fopen(copy(k).c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f, "generation %d", k);
    fclose(f);
  }
  Link link;
  start_collector();
  link.put({0xB9, 0x01, 0x00, 0x00, 0x03, 'n', 'e', 'w'});
  ASSERT_TRUE(board_test::wait_for([] { return read_file(kLog) == "new"; }));
  for (int k = 1; k <= 19; ++k) EXPECT_EQ("generation " + std::to_string(k - 1), read_file(copy(k))) << k;
  EXPECT_NE(0, access(copy(20).c_str(), F_OK));
  ASSERT_EQ(0, property_set("ctl.stop", "kt-poweron-log"));
  EXPECT_TRUE(board_test::wait_for([] { return !running(); }));
}

}  // namespace
