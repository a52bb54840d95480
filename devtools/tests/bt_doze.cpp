// doze-manager in a board: sleep requests on /dev/ttysleep0 and suspends through the power
// nodes, which are plain files here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include "support/board_test.h"

using board_test::read_file;
using board_test::wait_for;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}
size_t suspends() { return count_of(read_file("/sys/power/state"), "mem"); }
bool log_has(const std::string& text) {
  return read_file("/dev/log/main").find(text) != std::string::npos;
}

void send(int fd, const unsigned char (&req)[4]) { ASSERT_EQ(write(fd, req, 4), 4); }

class DevtoolsDoze : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mkdir("/sys/power", 0755);
    std::ofstream("/sys/power/state", std::ios::trunc);
    std::ofstream("/sys/power/wakeup_count", std::ios::trunc) << "7\n";
    ASSERT_EQ(property_set("sys.usb.config", "rndis,serial"), 0);
    ASSERT_EQ(property_set("ctl.start", "doze-manager"), 0);
    ASSERT_TRUE(wait_for([] { return log_has("sleep_strategy_at_init success"); }));
  }
  static int open_tty() { return open("/dev/ttysleep0", O_WRONLY | O_NOCTTY); }
};

TEST_F(DevtoolsDoze, RequestsSuspendRecreateAndUsbConfig) {
  int fd = open_tty();
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(stat("/dev/ttysleep0", &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Wrong state byte and wrong byte order are message errors and allow nothing.
  // Each is sent after the previous one was read, as one read takes what is waiting.
  send(fd, {0x34, 0x56, 0x00, 0x00});
  EXPECT_TRUE(wait_for([] { return log_has("msg error:52 86 0 0."); }));
  send(fd, {0x56, 0x34, 0x01, 0x00});
  EXPECT_TRUE(wait_for([] { return log_has("msg error:86 52 1 0."); }));
  EXPECT_EQ(suspends(), 0u);

  send(fd, {0x34, 0x56, 0x01, 0x00});
  EXPECT_TRUE(wait_for([] { return suspends() == 1; }));
  EXPECT_TRUE(wait_for([] { return log_has("set current usb_config_state: rndis,serial"); }));
  EXPECT_EQ(board_test::prop("sys.usb.config"), "rndis,serial");

  // The writer hangs up: the terminal is made again under the same name and works.
  close(fd);
  EXPECT_TRUE(wait_for([] { return log_has("read failure. error:5-"); }));
  EXPECT_TRUE(wait_for([&] {
    int f = open_tty();
    if (f < 0) return false;
    unsigned char req[4] = {0x34, 0x56, 0x01, 0x00};
    bool ok = write(f, req, 4) == 4 && wait_for([] { return suspends() == 2; }, 500);
    close(f);
    return ok;
  }));
  EXPECT_EQ(suspends(), 2u);
}

// A wake-up count that cannot be written back (the node is /dev/full) fails every suspend
// attempt: the permission is kept and tried again without a new request, and a second request
// while that one is pending is dropped.
TEST_F(DevtoolsDoze, FailedWakeupCountWriteKeepsOnePendingRequest) {
  ASSERT_EQ(property_set("ctl.stop", "doze-manager"), 0);
  ASSERT_TRUE(board_test::wait_prop("init.svc.doze-manager", "stopped"));
  unlink("/sys/power/wakeup_count");
  ASSERT_EQ(symlink("/dev/full", "/sys/power/wakeup_count"), 0);
  size_t from = read_file("/dev/log/main").size();
  auto since = [from](const std::string& text) {
    std::string log = read_file("/dev/log/main");
    return from < log.size() ? count_of(log.substr(from), text) : 0;
  };
  ASSERT_EQ(property_set("ctl.start", "doze-manager"), 0);
  ASSERT_TRUE(wait_for([&] { return since("sleep_strategy_at_init success") == 1; }));
  const size_t before = suspends();

  int fd = open_tty();
  ASSERT_GE(fd, 0);
  send(fd, {0x34, 0x56, 0x01, 0x00});
  const std::string failed = "Error writing to /sys/power/wakeup_count: No space left on device";
  EXPECT_TRUE(wait_for([&] { return since(failed) >= 3; }));
  EXPECT_EQ(since("sleep_enable done"), 1u);

  send(fd, {0x34, 0x56, 0x01, 0x00});
  EXPECT_TRUE(wait_for([&] { return since("recv_msg_handle_thread_func g_sleep_state:1") == 1; }));
  // A message error read after the second request shows that request was handled.
  send(fd, {0x34, 0x56, 0x00, 0x00});
  EXPECT_TRUE(wait_for([&] { return since("msg error:52 86 0 0.") == 1; }));
  EXPECT_EQ(since("sleep_enable done"), 1u);
  size_t failures = since(failed);
  EXPECT_TRUE(wait_for([&] { return since(failed) > failures; }));  // still trying
  EXPECT_EQ(suspends(), before);
  close(fd);

  ASSERT_EQ(property_set("ctl.stop", "doze-manager"), 0);
  ASSERT_TRUE(board_test::wait_prop("init.svc.doze-manager", "stopped"));
  unlink("/sys/power/wakeup_count");
}

}  // namespace
