// A synchronous send inside a concatenated line is bounded by "ro.tavd.at.sync_timeout_ms":
// when the modem does not answer in time the line gets the code-100 error and the COM keeps
// working.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bt_road_util.h"

namespace {

using road_bt::sim_ctl;
using road_bt::Tty;

// Reads until text has arrived; -> everything read, or "" when the deadline passed first.
std::string read_until(Tty& tty, const std::string& text, int deadline_ms = 60000) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return "";
    got += tty.read_exact(1, static_cast<int>(left));
  }
  return got;
}

TEST(SyncTimeout, UnansweredCommandInAConcatenatedLineGetsError100AndTheComGoesOn) {
  ASSERT_TRUE(sim_ctl("faults-clear"));
  Tty tty("/dev/TTYTAV01");
  ASSERT_TRUE(tty.ok());
  // The modem answers AT+CGMR only after 20 s, far beyond the 500 ms bound.
  ASSERT_TRUE(sim_ctl("delay AT+CGMR 20000"));
  ASSERT_TRUE(tty.write_all("AT+CGMI;+CGMR\r"));
  const std::string answer = read_until(tty, "\r\n+CME ERROR: 100\r\n");
  ASSERT_NE(answer, "");
  EXPECT_EQ(answer.find("\r\nOK\r\n"), std::string::npos) << answer;
  // The COM still works: the next command gets its answer.
  ASSERT_TRUE(sim_ctl("faults-clear"));
  ASSERT_TRUE(tty.write_all("AT+CGMM\r"));
  EXPECT_NE(read_until(tty, "\r\nKT-LTE-CPE\r\n\r\nOK\r\n"), "");
}

}  // namespace
