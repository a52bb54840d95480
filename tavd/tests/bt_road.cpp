// The AT road end to end in a board: clients of /dev/TTYTAV01 (and its siblings) talk to
// modem-sim through tavd. Bytes are checked exactly; what reached the modem is checked in
// modem-sim's log.
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bt_road_util.h"

namespace {

using road_bt::LogWatch;
using road_bt::modem_logged;
using road_bt::modem_traffic;
using road_bt::sim_ctl;
using road_bt::Tty;

const std::string kOk = "\r\nOK\r\n";
const std::string kVersion = "\r\nKTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n";
// A command of the modem table used to show that nothing else came before its answer.
const std::string kSentinel = "AT+CGMM\r";
const std::string kSentinelAnswer = "\r\nKT-LTE-CPE\r\n\r\nOK\r\n";

// One client of /dev/TTYTAV01 for the whole run: a client that closes and opens again at once
// could lose its first bytes to the flush of the departed client's input.
Tty& tty01() {
  static Tty* tty = new Tty("/dev/TTYTAV01");
  return *tty;
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_ctl("faults-clear"));
    ASSERT_TRUE(sim_ctl("log clear"));
  }

  // The AT channel of a client: the channel of the last command it sent to the modem.
  unsigned channel_of(Tty& tty) {
    sim_ctl("log clear");
    EXPECT_TRUE(tty.write_all(kSentinel));
    EXPECT_EQ(tty.expect(kSentinelAnswer), "");
    return road_bt::channel_of_entry(modem_logged("data AT+CGMM"));
  }

  // Line-state flag from the modem, applied once tavd logs the channel's new state.
  void line_flag(unsigned channel, unsigned flag, unsigned state) {
    LogWatch log;
    ASSERT_TRUE(sim_ctl("flag 0 " + std::to_string(channel) + " " + std::to_string(flag)));
    ASSERT_TRUE(log.wait_for("HLS flag handle.g_atiext_channel[" + std::to_string(channel) +
                             "].channel_stat =" + std::to_string(state)));
  }
};

TEST_F(Road, BareAtIsAnsweredByTavdWithoutModemTraffic) {
  Tty& tty = tty01();
  ASSERT_TRUE(tty.ok());
  ASSERT_TRUE(tty.write_all("AT\r"));
  EXPECT_EQ(tty.expect(kOk), "");
  ASSERT_TRUE(tty.write_all("at\r"));
  EXPECT_EQ(tty.expect(kOk), "");
  // "At" is no bare "AT": it goes to the modem as it is, and is the only traffic.
  ASSERT_TRUE(tty.write_all("At\r"));
  EXPECT_EQ(tty.expect(kOk), "");
  EXPECT_NE(modem_logged(" data At"), "");
  const std::vector<std::string> traffic = modem_traffic();
  ASSERT_EQ(traffic.size(), 1u) << ::testing::PrintToString(traffic);
  EXPECT_NE(traffic[0].find(" data At"), std::string::npos) << traffic[0];
}

TEST_F(Road, VersionComesFromTheModemTable) {
  Tty& tty = tty01();
  ASSERT_TRUE(tty.write_all("AT+CGMR\r"));
  EXPECT_EQ(tty.expect(kVersion), "");
  EXPECT_NE(modem_logged(" data AT+CGMR"), "");
}

TEST_F(Road, CommandsWrittenOneByteAtATime) {
  Tty& tty = tty01();
  struct {
    std::string line, answer, modem;  // modem: "" = no traffic
  } cases[] = {
      {"AT\r", kOk, ""},
      {"at\r", kOk, ""},
      {"AT+CGMR\r", kVersion, " data AT+CGMR"},
      {"At\r", kOk, " data At"},
  };
  for (const auto& c : cases) {
    sim_ctl("log clear");
    for (char b : c.line) ASSERT_TRUE(tty.write_all(std::string(1, b)));
    EXPECT_EQ(tty.expect(c.answer), "") << c.line;
    if (c.modem.empty()) {
      ASSERT_TRUE(tty.write_all(kSentinel));
      EXPECT_EQ(tty.expect(kSentinelAnswer), "");
      const std::vector<std::string> traffic = modem_traffic();
      ASSERT_EQ(traffic.size(), 1u) << c.line << ::testing::PrintToString(traffic);
    } else {
      // The pieces reach the modem as one line.
      EXPECT_NE(modem_logged(c.modem), "") << c.line;
      EXPECT_EQ(modem_traffic().size(), 1u) << c.line;
    }
  }
}

TEST_F(Road, LineOf3072BytesIsTakenAnd3073Dropped) {
  Tty& tty = tty01();
  const std::string cmd = "AT+CGMR";
  const std::string taken = cmd + std::string(3072 - cmd.size() - 1, ' ') + "\r";
  ASSERT_EQ(taken.size(), 3072u);
  ASSERT_TRUE(tty.write_all(taken));
  EXPECT_EQ(tty.expect(kVersion), "");
  const std::string dropped = cmd + std::string(3073 - cmd.size() - 1, ' ') + "\r";
  ASSERT_EQ(dropped.size(), 3073u);
  sim_ctl("log clear");
  LogWatch log;
  ASSERT_TRUE(tty.write_all(dropped));
  // A read that ends the over-long line is dropped whole, so the next line waits for it.
  ASSERT_TRUE(log.wait_for("line too long, input dropped"));
  ASSERT_TRUE(tty.write_all(kSentinel));
  EXPECT_EQ(tty.expect(kSentinelAnswer), "");
  EXPECT_EQ(modem_traffic().size(), 1u);
}

TEST_F(Road, ConcatenatedLineGoesOutSynchronously) {
  Tty& tty = tty01();
  // Intermediate texts with their OK stripped, then one final OK.
  ASSERT_TRUE(tty.write_all("AT+CGMR;+CGMI\r"));
  EXPECT_EQ(tty.expect("\r\nKTLTE_MSIM_V1.0.0\r\n\r\nKESTROVA\r\n" + kOk), "");
  EXPECT_NE(modem_logged(" cmd AT+CGMR"), "");
  EXPECT_NE(modem_logged(" cmd AT+CGMI"), "");
  // An ERROR ends the rest of the line: no +CGMI, no final OK.
  sim_ctl("log clear");
  ASSERT_TRUE(tty.write_all("AT+CGMR;+XYZ;+CGMI\r"));
  EXPECT_EQ(tty.expect("\r\nKTLTE_MSIM_V1.0.0\r\n\r\nERROR\r\n"), "");
  ASSERT_TRUE(tty.write_all(kSentinel));
  EXPECT_EQ(tty.expect(kSentinelAnswer), "");
  for (const std::string& entry : modem_traffic()) {
    EXPECT_EQ(entry.find("AT+CGMI"), std::string::npos) << entry;
  }
}

TEST_F(Road, LineStateFlagsSwitchDataState) {
  Tty& tty = tty01();
  const unsigned channel = channel_of(tty);
  ASSERT_NE(channel, 0u);
  line_flag(channel, 3, 1);
  sim_ctl("log clear");
  ASSERT_TRUE(tty.write_all("AT\r"));  // data: to the modem unchanged, no answer from tavd
  EXPECT_NE(modem_logged("(data state) AT\\r"), "");
  line_flag(channel, 1, 0);
  ASSERT_TRUE(tty.write_all("AT\r"));
  EXPECT_EQ(tty.expect(kOk), "");
}

TEST_F(Road, UrcReachesEveryCommandStateClientOfThePhone) {
  Tty& a = tty01();
  Tty b("/dev/TTYTAV02");
  Tty c("/dev/TTYTAV19");
  for (Tty* t : {&a, &b, &c}) {
    ASSERT_TRUE(t->ok());
    ASSERT_TRUE(t->write_all("AT\r"));
    ASSERT_EQ(t->expect(kOk), "");
  }
  const unsigned data_channel = channel_of(c);
  line_flag(data_channel, 3, 1);
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n+CREG: 1,5\\r\\n"));
  EXPECT_EQ(a.expect("\r\n+CREG: 1,5\r\n"), "");
  EXPECT_EQ(b.expect("\r\n+CREG: 1,5\r\n"), "");
  // The client in data state got none of it.
  line_flag(data_channel, 1, 0);
  ASSERT_TRUE(c.write_all(kSentinel));
  EXPECT_EQ(c.expect(kSentinelAnswer), "");
}

TEST_F(Road, CmeErrorFollowsTheCmeeMode) {
  Tty& tty = tty01();
  ASSERT_TRUE(sim_ctl("set AT+CPIN? => \\r\\n+CME ERROR: 10\\r\\n"));
  struct {
    int mode;
    std::string out;
  } cases[] = {
      {0, "\r\nERROR\r\n"},
      {1, "\r\n+CME ERROR: 10\r\n"},
      {2, "\r\n+CME ERROR: SIM not inserted\r\n"},  // and no zero byte before the next answer
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tty.write_all("AT+CMEE=" + std::to_string(c.mode) + "\r"));
    ASSERT_EQ(tty.expect(kOk), "");
    ASSERT_TRUE(tty.write_all("AT+CPIN?\r"));
    EXPECT_EQ(tty.expect(c.out), "") << "CMEE " << c.mode;
  }
  ASSERT_TRUE(tty.write_all("AT+CMEE=1\r"));
  EXPECT_EQ(tty.expect(kOk), "");
  EXPECT_TRUE(sim_ctl("unset AT+CPIN?"));
}

TEST_F(Road, CredentialsReachNoLog) {
  Tty& tty = tty01();
  for (const char* rule : {"AT+CPIN*", "AT+CPWD*", "AT+CLCK*", "AT+CGAUTH*"}) {
    ASSERT_TRUE(sim_ctl(std::string("set ") + rule + " => \\r\\nOK\\r\\n"));
  }
  struct {
    std::string line, answer, modem;  // modem: the command as modem-sim's log shows it
  } cases[] = {
      {"AT+CPIN=\"48269173\"\r", kOk, " data AT+CPIN=***"},
      {"AT+CPIN=\"73915824\",\"52846193\"\r", kOk, " data AT+CPIN=***"},  // PUK, new PIN
      {"AT+CPIN2=\"39172648\"\r", kOk, " data AT+CPIN2=***"},
      {"AT+CPWD=\"SC\",\"61827394\",\"94726183\"\r", kOk, " data AT+CPWD=***"},
      {"AT+CLCK=\"SC\",1,\"82641937\"\r", kOk, " data AT+CLCK=***"},
      {"AT+CGAUTH=1,1,\"useralpha\",\"passbeta7\"\r", kOk, " data AT+CGAUTH=***"},
      // concatenated: each command goes to the modem on its own
      {"AT+CGMR;+CPIN=\"35791468\"\r", "\r\nKTLTE_MSIM_V1.0.0\r\n" + kOk, " cmd AT+CPIN=***"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tty.write_all(c.line));
    EXPECT_EQ(tty.expect(c.answer), "") << c.line;
    EXPECT_NE(modem_logged(c.modem), "") << c.line;
  }
  // The board's whole log (text and hex dumps) and modem-sim's traffic log.
  std::ifstream in("/dev/log/main", std::ios::binary);
  const std::string board_log((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  EXPECT_NE(board_log.find("uplink: AT+CPIN=***"), std::string::npos);
  std::vector<std::string> sim_lines;
  ASSERT_TRUE(sim_ctl("log", &sim_lines));
  std::string sim_log;
  for (const std::string& l : sim_lines) sim_log += l + "\n";
  for (const std::string secret : {"48269173", "73915824", "52846193", "39172648", "61827394",
                                   "94726183", "82641937", "useralpha", "passbeta7",
                                   "35791468"}) {
    std::string hex;
    for (char ch : secret) {
      char octet[4];
      snprintf(octet, sizeof(octet), "%s%02x", hex.empty() ? "" : " ", static_cast<unsigned>(ch));
      hex += octet;
    }
    EXPECT_EQ(board_log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(board_log.find(hex), std::string::npos) << secret << " as " << hex;
    EXPECT_EQ(sim_log.find(secret), std::string::npos) << secret;
  }
  for (const char* rule : {"AT+CPIN*", "AT+CPWD*", "AT+CLCK*", "AT+CGAUTH*"}) {
    EXPECT_TRUE(sim_ctl(std::string("unset ") + rule));
  }
}

TEST_F(Road, ClientThatHangsUpAndComesBackGetsAWorkingCom) {
  Tty tty("/dev/TTYTAV20");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(tty.ok());
    ASSERT_TRUE(tty.write_all("AT+CGMR\r"));
    EXPECT_EQ(tty.expect(kVersion), "") << "round " << round;
    ASSERT_TRUE(tty.write_all("AT\r"));
    EXPECT_EQ(tty.expect(kOk), "") << "round " << round;
    LogWatch log;
    tty.close_device();
    // Back once tavd has seen the hang-up and let the COM's channel go.
    ASSERT_TRUE(log.wait_for("com link disconnect!"));
    tty.open_device();
  }
}

TEST_F(Road, ModemExceptionIsReportedBeforeTheNextInput) {
  Tty& tty = tty01();
  ASSERT_TRUE(tty.write_all("AT\r"));
  ASSERT_EQ(tty.expect(kOk), "");
  ASSERT_TRUE(sim_ctl("status 0"));
  ASSERT_TRUE(tty.write_all("AT\r"));
  EXPECT_EQ(tty.expect("\r\n^DEXCPTINFO: 0,5\r\n" + kOk), "");
  std::vector<std::string> log;
  ASSERT_TRUE(sim_ctl("log", &log));
  bool handled = false;
  for (const std::string& l : log) handled = handled || l.find("mdm exception") != std::string::npos;
  EXPECT_TRUE(handled);
  // Handled: the modem is ready again and the next input gets its answer alone.
  ASSERT_TRUE(tty.write_all("AT\r"));
  EXPECT_EQ(tty.expect(kOk), "");
}

}  // namespace
