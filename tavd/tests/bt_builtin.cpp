// Built-in AT commands end to end in a board: clients of the AT pseudo-terminals talk to
// tavd, which answers these commands itself (bytes checked exactly) or passes them on to
// modem-sim (checked in its log).
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_road_util.h"

namespace {

using road_bt::Clock;
using road_bt::LogWatch;
using road_bt::modem_logged;
using road_bt::sim_ctl;
using road_bt::Tty;

const std::string kOk = "\r\nOK\r\n";
const std::string kError100 = "\r\n+CME ERROR: 100\r\n";
const std::string kSentinel = "AT+CGMM\r";
const std::string kSentinelAnswer = "\r\nKT-LTE-CPE\r\n\r\nOK\r\n";

// One client per pseudo-terminal for the whole run (a client that closes and opens again
// at once could lose its first bytes to the flush of the departed client's input).
Tty& tty(int n) {
  static Tty* ttys[2] = {new Tty("/dev/TTYTAV01"), new Tty("/dev/TTYTAV02")};
  return *ttys[n];
}

// Command and its exact answer on a client. -> "" or the difference.
std::string exchange(int n, const std::string& cmd, const std::string& answer) {
  if (!tty(n).write_all(cmd)) return "write failed";
  return tty(n).expect(answer);
}

struct Exchange {
  std::string cmd;
  std::string answer;
};

void run_table(int n, const std::vector<Exchange>& table) {
  for (const Exchange& e : table) {
    EXPECT_EQ(exchange(n, e.cmd, e.answer), "") << ::testing::PrintToString(e.cmd);
  }
}

// modem-sim's whole log (tavd's own commands on a phone's command channel included).
bool modem_got(const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(road_bt::kDeadlineMs);
  do {
    std::vector<std::string> log;
    sim_ctl("log", &log);
    for (const std::string& line : log) {
      if (line.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return false;
}

std::string property(const char* name) {
  char value[PROPERTY_VALUE_MAX] = {0};
  property_get(name, value, "");
  return value;
}

class Builtin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_ctl("faults-clear"));
    ASSERT_TRUE(sim_ctl("log clear"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(tty(i).ok());
  }
};

TEST_F(Builtin, SRegisters) {
  run_table(0, {
                   {"ATS4?\r", "\r\n010\r\n" + kOk},
                   {"ATS5?\r", "\r\n008\r\n" + kOk},
                   {"ATS4=?\r", kError100},  // no S-register test form in the line syntax
                   {"ATS4=128\r", kError100},
                   {"ATS5=-1\r", kError100},
                   {"ATS4=1,2\r", kError100},
                   {"ATS4\r", kError100},
                   {"ATS5=9\r", kOk},
                   {"ATS5?\r", "\r\n009\r\n" + kOk},
                   {"ATS5=8\r", kOk},
               });
  // A new line feed character shows in every response from then on, its own OK included.
  run_table(0, {{"ATS4=35\r", "\r#OK\r#"}, {"AT\r", "\r#OK\r#"}, {"ATS4=10\r", kOk}});
  EXPECT_EQ(exchange(0, kSentinel, kSentinelAnswer), "");
}

TEST_F(Builtin, NumericResultsOnEveryChannelUntilFactoryDefaults) {
  // A basic command takes no "?" or "=" in the line syntax: the line handler refuses them.
  run_table(0, {{"ATV?\r", kError100}, {"ATV2\r", kError100}, {"ATV0\r", "0\r"}});
  run_table(1, {{"AT\r", "0\r"}, {"ATS5=9\r", "0\r"}});
  // AT&F: every setting back to its default, and the modem's own answer to "AT&F0".
  run_table(1, {{"AT&F\r", kOk}});
  EXPECT_TRUE(modem_got("AT&F0"));
  run_table(0, {{"AT\r", kOk},
                {"ATS5?\r", "\r\n008\r\n" + kOk},
                {"ATV\r", kOk},
                {"AT&F1\r", kError100},
                {"AT&F0\r", kOk}});
}

TEST_F(Builtin, Echo) {
  run_table(0, {{"ATE2\r", kError100}, {"ATE0,1\r", kError100}, {"ATE1\r", kOk}});
  // Echoed on every channel, before the answer.
  run_table(1, {{"AT\r", "AT\r" + kOk}});
  run_table(0, {{"ATE0\r", "ATE0\r" + kOk}, {"AT\r", kOk}});
}

TEST_F(Builtin, CmeeModes) {
  run_table(0, {{"AT+CMEE?\r", "\r\n+CMEE: 1\r\n" + kOk},
                {"AT+CMEE=?\r", "\r\n+CMEE: (0-2)\r\n" + kOk},
                {"AT+CMEE=3\r", kError100},
                {"AT+CMEE=1,2\r", kError100},
                {"AT+CMEE=2\r", kOk}});
  EXPECT_TRUE(modem_got("AT+CMEE=2"));
  // Textual from now on, on every channel; a concatenated line gets one final OK.
  run_table(1, {{"AT+CMEE=3\r", "\r\n+CME ERROR: unknown\r\n\r\n"},
                {"AT+CMEE=2;+CMEE?\r", "\r\n+CMEE: 2\r\n" + kOk},
                {"AT+CMEE\r", kOk},
                {"AT+CMEE?\r", "\r\n+CMEE: 0\r\n" + kOk},
                {"ATS4=200\r", "\r\nERROR\r\n"},
                {"AT+CMEE=1\r", kOk}});
  run_table(0, {{"ATS4=200\r", kError100}});
}

TEST_F(Builtin, UrcSwitchOfAChannel) {
  run_table(1, {{"AT^DLKS?\r", "\r\n^DLKS: 1\r\n" + kOk},
                {"AT^DLKS=?\r", "\r\n^DLKS: (0,1)\r\n" + kOk},
                {"AT^DLKS=2\r", kError100},
                {"AT^DLKS=0,1\r", kError100},
                {"AT^DLKS=0\r", kOk},
                {"AT^DLKS?\r", "\r\n^DLKS: 0\r\n" + kOk}});
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n+CREG: 1,5\\r\\n"));
  EXPECT_EQ(tty(0).expect("\r\n+CREG: 1,5\r\n"), "");
  // The switched-off channel got nothing: its next bytes are the answer to the sentinel.
  EXPECT_EQ(exchange(1, kSentinel, kSentinelAnswer), "");
  run_table(1, {{"AT^DLKS=1\r", kOk}});
  ASSERT_TRUE(sim_ctl("urc 0 \\r\\n+CREG: 1,1\\r\\n"));
  EXPECT_EQ(tty(0).expect("\r\n+CREG: 1,1\r\n"), "");
  EXPECT_EQ(tty(1).expect("\r\n+CREG: 1,1\r\n"), "");
}

TEST_F(Builtin, PhoneOfAChannel) {
  run_table(1, {{"AT^DMPCHN?\r", "\r\n^DMPCHN: 0\r\n" + kOk},
                {"AT^DMPCHN=?\r", "\r\n^DMPCHN: (0,1)\r\n" + kOk},
                {"AT^DMPCHN=2\r", kError100},
                {"AT^DMPCHN=1\r", kOk},
                {"AT^DMPCHN?\r", "\r\n^DMPCHN: 1\r\n" + kOk},
                {"AT^DMPCHN=0\r", kOk},
                {"AT^DMPCHN?\r", "\r\n^DMPCHN: 0\r\n" + kOk}});
  EXPECT_EQ(exchange(1, kSentinel, kSentinelAnswer), "");
}

TEST_F(Builtin, DumpState) {
  property_set("persist.kestrova.dump.finish", "0");
  run_table(0, {{"AT^MDUMP?\r", "\r\n^MDUMP: 1\r\n" + kOk},
                {"AT^MDUMP\r", "\r\n^MDUMP: 1\r\n" + kOk},
                {"AT^MDUMP=1\r", kError100}});
  property_set("persist.kestrova.dump.finish", "1");
  run_table(0, {{"AT^MDUMP?\r", "\r\n^MDUMP: 0\r\n" + kOk}});
  // A dump on request marks the dump as under way until the collector reports it done.
  run_table(0, {{"AT^DSADUMP\r", kOk}, {"AT^MDUMP?\r", "\r\n^MDUMP: 1\r\n" + kOk}});
  EXPECT_EQ(property("persist.kestrova.dump.finish"), "0");
}

TEST_F(Builtin, DumpOnRequestStopsThePowerOnTraceAndRunsTheCollector) {
  struct {
    const char* trace_log;
    bool stops_trace;
  } cases[] = {{"1", true}, {"0", false}};
  for (const auto& c : cases) {
    // One collector at a time: an earlier one reports its end through the property.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (property("persist.kestrova.dump.finish") != "1" && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(property("persist.kestrova.dump.finish"), "1");
    property_set("persist.sys.poweron.trace_log", c.trace_log);
    LogWatch log;
    run_table(0, {{"AT^DSADUMP\r", kOk}});
    // The collector runs as a manual dump ("-k 1").
    EXPECT_TRUE(log.wait_for("KT-DUMP: set dump kind(1)."));
    // The trace stop comes before the collector's start: with none asked for, none was made.
    EXPECT_EQ(log.wait_for("sc_atiext_dsadump_set() stop kt-poweron-log", 0), c.stops_trace)
        << c.trace_log;
  }
}

TEST_F(Builtin, ModemResetRefused) {
  run_table(0, {{"AT^DSRST=1\r", kError100}, {"AT^DSRST?\r", kOk}, {"AT^DSRST=?\r", kOk}});
  property_set("persist.sys.modem.reset", "0");
  run_table(0, {{"AT^DSRST\r", kError100}});
  property_set("persist.sys.modem.reset", "1");
  // Still the same tavd: the client keeps its COM.
  EXPECT_EQ(exchange(0, kSentinel, kSentinelAnswer), "");
}

TEST_F(Builtin, CfunAndCindOnTheirWayToTheModem) {
  run_table(0, {{"AT+CFUN=1\r", kOk}, {"AT+CFUN?\r", "\r\n+CFUN: 1\r\n" + kOk}});
  EXPECT_NE(modem_logged(" data AT+CFUN=1"), "");
  EXPECT_NE(modem_logged(" data AT+CFUN?"), "");
  // AT+CFUN=0 is sent by tavd itself, on the phone's command channel.
  sim_ctl("log clear");
  run_table(0, {{"AT+CFUN=0\r", kOk}});
  EXPECT_TRUE(modem_got("AT+CFUN=0"));
  EXPECT_EQ(modem_logged(" data AT+CFUN=0", 0), "");
  ASSERT_TRUE(sim_ctl("set AT+CIND=* => \\r\\nOK\\r\\n"));
  run_table(0, {{"AT+CIND=1,1,1,1,1,1,1,1\r", kOk}});
  EXPECT_NE(modem_logged(" data AT+CIND=1,1,1,1,1,1,1,1"), "");
  sim_ctl("unset AT+CIND=*");
}

TEST_F(Builtin, CindWithRegistrationReportingStartsTheRegistrationReadOfPhone0) {
  ASSERT_TRUE(sim_ctl("set AT+CIND=* => \\r\\nOK\\r\\n"));
  struct {
    int tty;
    bool phone1;
    std::string cmd;
    bool starts_read;
  } cases[] = {
      {0, false, "AT+CIND=1,1,1,1,1,1,1,1\r", true},
      {0, false, "AT+CIND=1,0,1,1,1,1,1,1\r", false},  // second parameter 0
      {0, false, "AT+CIND=1,1,1,1,1,1,1,0\r", false},  // eighth parameter 0
      {0, false, "AT+CIND=1,1,1,1,1,1,1\r", false},    // seven parameters
      {1, true, "AT+CIND=1,1,1,1,1,1,1,1\r", false},   // a channel of phone 1
  };
  for (const auto& c : cases) {
    if (c.phone1) run_table(c.tty, {{"AT^DMPCHN=1\r", kOk}});
    sim_ctl("log clear");
    LogWatch log;
    run_table(c.tty, {{c.cmd, kOk}});
    // The command reaches the modem in every case, on the channel's phone.
    const std::string sent = modem_logged(" data " + c.cmd.substr(0, c.cmd.size() - 1));
    EXPECT_NE(sent.find(c.phone1 ? "phone=1" : "phone=0"), std::string::npos) << c.cmd << sent;
    if (c.starts_read) {
      EXPECT_TRUE(log.wait_for("sc_atiext_cind_set  send AT^DMNSR ret : ")) << c.cmd;
      EXPECT_TRUE(modem_got("cmd AT^DMNSR")) << c.cmd;
    } else {
      // The read is started before the command goes on: after the answer it would be logged.
      EXPECT_FALSE(log.wait_for("send AT^DMNSR", 0)) << c.cmd;
    }
    if (c.phone1) {
      EXPECT_TRUE(log.wait_for("sc_atiext_cind_set   phone 1 !"));
      run_table(c.tty, {{"AT^DMPCHN=0\r", kOk}});
    }
  }
  sim_ctl("unset AT+CIND=*");
}

TEST_F(Builtin, ExceptionReportForPhone0) {
  ASSERT_TRUE(tty(0).write_all("AT^DUTEST\r"));
  const std::string urc = "\r\n^DEXCEPTINFO\r\n";
  const std::string got = tty(0).read_exact(urc.size() + kOk.size());
  EXPECT_TRUE(got == urc + kOk || got == kOk + urc) << ::testing::PrintToString(got);
  EXPECT_EQ(tty(1).expect(urc), "");
}

}  // namespace
