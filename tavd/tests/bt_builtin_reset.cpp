// AT^DSRST end to end in a board: the modem reset URC, the dump collector's run (played by
// the test through its property, the collector is not in this board), then tavd ends, the
// client's pseudo-terminal goes away and init starts a new tavd that answers again.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "bt_road_util.h"

namespace {

using road_bt::Clock;
using road_bt::LogWatch;
using road_bt::Tty;

// Process id of the running tavd, or 0.
int tavd_pid() {
  for (int pid = 2; pid < 32768; ++pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm && std::getline(comm, name) && name == "tavd") return pid;
  }
  return 0;
}

std::string property(const char* name) {
  char value[PROPERTY_VALUE_MAX] = {0};
  property_get(name, value, "");
  return value;
}

bool wait_property(const char* name, const std::string& want) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (property(name) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// True once the client's side reports the hang-up of tavd's side.
bool wait_hangup(int fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  char buffer[256];
  while (Clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    if (p.revents & POLLIN) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n == 0 || (n < 0 && errno == EIO)) return true;
      if (n > 0) {
        ADD_FAILURE() << "unexpected bytes: " << ::testing::PrintToString(std::string(buffer, static_cast<size_t>(n)));
      }
    }
  }
  return false;
}

TEST(BuiltinReset, ModemResetRestartsTavd) {
  Tty tty("/dev/TTYTAV01");
  ASSERT_TRUE(tty.ok());
  ASSERT_TRUE(tty.write_all("AT\r"));
  ASSERT_EQ(tty.expect("\r\nOK\r\n"), "");
  ASSERT_TRUE(wait_property("init.svc.tavd", "running"));

  const int old_pid = tavd_pid();
  ASSERT_NE(old_pid, 0);
  LogWatch log;
  ASSERT_TRUE(tty.write_all("AT^DSRST\r"));
  EXPECT_EQ(tty.expect("\r\n^DMRST\r\n"), "");
  // tavd waits for the dump collector, run without dump output and with the modem reset
  // ("-l 0 -r 1"): the property goes to "0" until the dump is done.
  ASSERT_TRUE(wait_property("persist.kestrova.dump.finish", "0"));
  EXPECT_TRUE(log.wait_for("KT-DUMP: set enable output dump info(0)."));
  EXPECT_TRUE(log.wait_for("KT-DUMP: set enable reset modem flag(1)."));
  property_set("persist.kestrova.dump.finish", "1");
  // No answer: the pseudo-terminal goes away with tavd.
  EXPECT_TRUE(wait_hangup(tty.fd()));
  tty.close_device();
  EXPECT_TRUE(log.wait_for("tavd exit"));

  // init starts tavd again and its pseudo-terminal answers.
  Tty again("/dev/TTYTAV01");
  ASSERT_TRUE(again.ok());
  std::string answer;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    ASSERT_TRUE(again.write_all("AT\r"));
    answer = again.read_exact(6, 1000);
    if (answer == "\r\nOK\r\n") break;
    again.close_device();
    again.open_device();
  }
  EXPECT_EQ(answer, "\r\nOK\r\n");
  const int new_pid = tavd_pid();
  EXPECT_NE(new_pid, 0);
  EXPECT_NE(new_pid, old_pid);
}

}  // namespace
