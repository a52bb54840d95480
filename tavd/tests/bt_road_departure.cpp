// A client that leaves an AT pseudo-terminal takes nothing of its own to the next client:
// answers it left unread are dropped, and the terminal mode it changed is set back.
#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "bt_road_util.h"

namespace {

using road_bt::LogWatch;
using road_bt::modem_traffic;
using road_bt::sim_ctl;
using road_bt::Tty;

const std::string kOk = "\r\nOK\r\n";
const std::string kSentinel = "AT+CGMM\r";
const std::string kSentinelAnswer = "\r\nKT-LTE-CPE\r\n\r\nOK\r\n";

// Closes the client and waits until tavd has seen it go and let its channel go.
void leave(Tty& tty) {
  LogWatch log;
  tty.close_device();
  ASSERT_TRUE(log.wait_for("com link disconnect!"));
  ASSERT_TRUE(log.wait_for("].channel_stat=0"));
}

// The next client's first bytes are the answer to its own first command, and nothing follows.
void expect_fresh_answers(Tty& next) {
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next.write_all(kSentinel));
  EXPECT_EQ(next.expect(kSentinelAnswer), "");
  ASSERT_TRUE(next.write_all("AT\r"));
  EXPECT_EQ(next.expect(kOk), "");
}

size_t modem_lines_with(const std::string& text) {
  size_t n = 0;
  for (const std::string& entry : modem_traffic()) n += entry.find(text) != std::string::npos;
  return n;
}

TEST(RoadDeparture, AnswersLeftUnreadAreDroppedNotGivenToTheNextClient) {
  // 60 answers of about 2 KB: far more than the pseudo-terminal holds, so the COM's flush
  // thread is blocked in a write to the silent client when it goes.
  constexpr int kAnswers = 60;
  ASSERT_TRUE(sim_ctl("set AT+XBIG => \\r\\n+XBIG: " + std::string(2000, 'x') +
                      "\\r\\n\\r\\nOK\\r\\n"));
  ASSERT_TRUE(sim_ctl("log clear"));
  {
    Tty first("/dev/TTYTAV21");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.write_all("AT\r"));
    ASSERT_EQ(first.expect(kOk), "");
    std::string commands;
    for (int i = 0; i < kAnswers; ++i) commands += "AT+XBIG\r";
    ASSERT_TRUE(first.write_all(commands));
    // Each 2 KB answer waits on a client that never reads; under a sanitizer on a loaded
    // machine the 60 commands take a while to reach the modem.
    const auto deadline =
        road_bt::Clock::now() + std::chrono::milliseconds(3 * road_bt::kDeadlineMs);
    while (modem_lines_with("data AT+XBIG") < static_cast<size_t>(kAnswers) &&
           road_bt::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(modem_lines_with("data AT+XBIG"), static_cast<size_t>(kAnswers));
    leave(first);
  }
  Tty next("/dev/TTYTAV21");
  expect_fresh_answers(next);
  EXPECT_TRUE(sim_ctl("unset AT+XBIG"));
}

TEST(RoadDeparture, TerminalModeChangedByAClientIsSetBackForTheNext) {
  {
    Tty first("/dev/TTYTAV20");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.write_all("AT\r"));
    ASSERT_EQ(first.expect(kOk), "");
    // As a terminal program left in its default mode would: echo and line editing on.
    struct termios t;
    ASSERT_EQ(tcgetattr(first.fd(), &t), 0);
    t.c_lflag |= ECHO | ICANON;
    t.c_iflag |= ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(first.fd(), TCSANOW, &t), 0);
    leave(first);
  }
  // The next client takes the terminal as it finds it.
  Tty next("/dev/TTYTAV20", Tty::Mode::kAsFound);
  ASSERT_TRUE(next.ok());
  struct termios t;
  ASSERT_EQ(tcgetattr(next.fd(), &t), 0);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(t.c_iflag & ICRNL, 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  expect_fresh_answers(next);
}

}  // namespace
