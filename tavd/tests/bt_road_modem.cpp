// The simulated modem as an AT client sees it through /dev/TTYTAV01: the answers to what
// modem-management software asks first, SMS text ended by Ctrl-Z, and answers in the order of
// the commands when one of them is delayed. Bytes are checked exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_road_util.h"

namespace {

using road_bt::modem_logged;
using road_bt::sim_ctl;
using road_bt::Tty;

const std::string kOk = "\r\nOK\r\n";
const std::string kVersion = "\r\nKTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n";

Tty& tty01() {
  static Tty* tty = new Tty("/dev/TTYTAV01");
  return *tty;
}

class RoadModem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tty01().ok());
    ASSERT_TRUE(sim_ctl("faults-clear"));
    ASSERT_TRUE(sim_ctl("log clear"));
  }
  void TearDown() override { sim_ctl("faults-clear"); }
};

TEST_F(RoadModem, ProbeCommandsGetStandardAnswers) {
  struct Case {
    const char* command;
    const char* answer;
  };
  const Case cases[] = {
      {"ATI", "\r\nKESTROVA\r\nKT-LTE-CPE\r\nRevision: KTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n"},
      {"AT+GCAP", "\r\n+GCAP: +CGSM,+DS,+ES\r\n\r\nOK\r\n"},
      {"ATX4", "\r\nOK\r\n"},
      {"AT&C1", "\r\nOK\r\n"},
      {"AT&D2", "\r\nOK\r\n"},
      {"ATS0?", "\r\n000\r\n\r\nOK\r\n"},
      {"ATS0=0", "\r\nOK\r\n"},
      {"AT+CSCS=?", "\r\n+CSCS: (\"IRA\",\"GSM\",\"UCS2\")\r\n\r\nOK\r\n"},
      {"AT+CSCS?", "\r\n+CSCS: \"IRA\"\r\n\r\nOK\r\n"},
      {"AT+CSCS=\"GSM\"", "\r\nOK\r\n"},
      {"AT+CMGF=?", "\r\n+CMGF: (0,1)\r\n\r\nOK\r\n"},
      {"AT+CMGF?", "\r\n+CMGF: 0\r\n\r\nOK\r\n"},
      {"AT+CMGF=1", "\r\nOK\r\n"},
      {"AT+CSMS?", "\r\n+CSMS: 0,1,1,1\r\n\r\nOK\r\n"},
      {"AT+CIND=?",
       "\r\n+CIND: (\"battchg\",(0-5)),(\"signal\",(0-5)),(\"service\",(0,1)),(\"call\",(0,1)),"
       "(\"roam\",(0,1)),(\"smsfull\",(0,1)),(\"message\",(0,1))\r\n\r\nOK\r\n"},
      {"AT+CSQ=?", "\r\n+CSQ: (0-31,99),(99)\r\n\r\nOK\r\n"},
  };
  Tty& tty = tty01();
  for (const Case& c : cases) {
    ASSERT_TRUE(tty.write_all(std::string(c.command) + "\r"));
    EXPECT_EQ(tty.expect(c.answer), "") << c.command;
  }
}

TEST_F(RoadModem, SmsTextEndedByCtrlZLeavesNothingForTheNextCommand) {
  Tty& tty = tty01();
  // The prompt keeps its trailing blank.
  ASSERT_TRUE(tty.write_all("AT+CMGS=\"+8613800000000\"\r"));
  ASSERT_EQ(tty.expect("\r\n> "), "");
  ASSERT_TRUE(tty.write_all("hello from the board\x1A"));
  EXPECT_EQ(tty.expect("\r\n+CMGS: 1\r\n\r\nOK\r\n"), "");
  EXPECT_NE(modem_logged(" data hello from the board\\x1A"), "");
  ASSERT_TRUE(tty.write_all("AT+CGMR\r"));
  EXPECT_EQ(tty.expect(kVersion), "");

  // Storing works the same way, text and next command in one write.
  ASSERT_TRUE(tty.write_all("AT+CMGW\r"));
  ASSERT_EQ(tty.expect("\r\n> "), "");
  ASSERT_TRUE(tty.write_all("draft\x1A" "AT+CGMR\r"));
  EXPECT_EQ(tty.expect("\r\n+CMGW: 1\r\n\r\nOK\r\n" + kVersion), "");
}

TEST_F(RoadModem, DelayedAnswerKeepsTheOrderOfTheCommands) {
  Tty& tty = tty01();
  ASSERT_TRUE(sim_ctl("delay AT+CGMI 1500"));
  // Each line reaches the modem on its own, the second before the first is answered.
  ASSERT_TRUE(tty.write_all("AT+CGMI\r"));
  ASSERT_NE(modem_logged(" data AT+CGMI"), "");
  ASSERT_TRUE(tty.write_all("AT+CGMM\rAT+CGMR\r"));
  EXPECT_EQ(tty.expect("\r\nKESTROVA\r\n\r\nOK\r\n"
                       "\r\nKT-LTE-CPE\r\n\r\nOK\r\n" +
                       kVersion),
            "");
}

}  // namespace
