// The built-in command table through the table matcher: the read and test forms (which the
// line syntax lets through only for extended and S-register commands), the pass-on rows and
// the answers of handlers called outside a COM's receive thread (no current channel).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tavd/at_builtin.h"
#include "tavd/at_line.h"
#include "tavd/response.h"

namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kError100 = "\r\n+CME ERROR: 100\r\n";

struct TableRun {
  int32_t result;
  std::vector<std::string> responses;
};

// Works on a copy because the matcher writes into the command buffer. The responses are copied out
// by node length before the list is freed.
TableRun run(const std::string& command) {
  std::string cmd = command;
  atiext_at_node_st* list = nullptr;
  TableRun r;
  r.result = sc_atiext_find_and_excute_at_cmd(&cmd[0], static_cast<uint32_t>(cmd.size()),
                                              g_atiext_builtin_at_cmd_tbl, &list);
  for (atiext_at_node_st* n = list; n != nullptr; n = n->next) r.responses.emplace_back(n->str, n->len);
  dt_at_free_node_list(&list);
  return r;
}

class BuiltinTable : public ::testing::Test {
 protected:
  // The DTE settings are global to the process; resetting them on both sides keeps one test's ATE
  // or ATV from changing another's answers.
  void SetUp() override { atiext_dte_settings_reset(); }
  void TearDown() override { atiext_dte_settings_reset(); }
};

// The read forms show the values after a reset: echo 0, verbose 1, S4 10 and S5 8, the S-registers
// printed with three digits. AT&F? gets the error, yet its result is still 0 because the table
// dealt with the command.
TEST_F(BuiltinTable, ReadAndTestForms) {
  struct {
    const char* cmd;
    std::string answer;
  } cases[] = {
      {"ATE?\r", "\r\n0\r\n" + kOk},
      {"ATE=?\r", "\r\nE: (0-1)\r\n" + kOk},
      {"ATV?\r", "\r\n1\r\n" + kOk},
      {"ATV=?\r", "\r\nV: (0-1)\r\n" + kOk},
      {"ATS4?\r", "\r\n010\r\n" + kOk},
      {"ATS5?\r", "\r\n008\r\n" + kOk},
      {"ATS4=?\r", kOk},
      {"ATS5=?\r", kOk},
      {"AT&F?\r", kError100},
      {"AT&F=?\r", kOk},
      {"AT+CMEE?\r", "\r\n+CMEE: 1\r\n" + kOk},
      {"AT+CMEE=?\r", "\r\n+CMEE: (0-2)\r\n" + kOk},
      {"AT^DLKS=?\r", "\r\n^DLKS: (0,1)\r\n" + kOk},
      {"AT^DMPCHN=?\r", "\r\n^DMPCHN: (0,1)\r\n" + kOk},
      {"AT^DSRST?\r", kOk},
      {"AT^DSRST=?\r", kOk},
  };
  for (const auto& c : cases) {
    const TableRun r = run(c.cmd);
    EXPECT_EQ(r.result, 0) << c.cmd;
    // Value and final OK must arrive as one response, not as two.
    EXPECT_EQ(r.responses, std::vector<std::string>({c.answer})) << c.cmd;
  }
}

TEST_F(BuiltinTable, RowsThatPassTheCommandOn) {
  for (const char* cmd : {"AT+CFUN?\r", "AT+CFUN=?\r", "AT+CFUN=1\r", "AT+CFUN=0,1\r",
                          "AT+CFUN\r", "AT+CIND?\r", "AT+CIND=1\r", "AT^DSADUMP?\r",
                          "AT^DUTEST=?\r", "AT^MDUMP=?\r"}) {
    const TableRun r = run(cmd);
    // Result 1 means that a row matched but left the command unfinished, and no response may be
    // left behind.
    EXPECT_EQ(r.result, 1) << cmd;
    EXPECT_TRUE(r.responses.empty()) << cmd;
  }
  // No row matches here, which gives -1 and not the 1 of a row that passes the command on.
  EXPECT_EQ(run("AT+CGMR\r").result, -1);
}

TEST_F(BuiltinTable, SettingsWithoutAChannel) {
  // DTE settings need no channel.
  EXPECT_EQ(run("ATS4=13\r").responses, std::vector<std::string>({kOk}));
  EXPECT_EQ(g_atiext_dte_settings.s4.load(), 13);
  EXPECT_EQ(run("ATV0\r").responses, std::vector<std::string>({kOk}));
  EXPECT_EQ(g_atiext_dte_settings.verbose.load(), 0);
  // ATV0 has just set 0, so the 1 below shows that a bare ATV sets verbose on.
  EXPECT_EQ(run("ATV\r").responses, std::vector<std::string>({kOk}));
  EXPECT_EQ(g_atiext_dte_settings.verbose.load(), 1);
  EXPECT_EQ(run("ATE1\r").responses, std::vector<std::string>({kOk}));
  EXPECT_EQ(g_atiext_dte_settings.echo.load(), 1);
  // Commands of a channel answer the error when the caller has none.
  for (const char* cmd : {"AT^DLKS=1\r", "AT^DLKS?\r", "AT^DMPCHN=0\r", "AT^DMPCHN?\r",
                          "AT+CMEE=2\r", "AT&F\r", "AT^DSRST\r"}) {
    EXPECT_EQ(run(cmd).responses, std::vector<std::string>({kError100})) << cmd;
  }
  // AT+CMEE=2 was refused above, so the mode must still be the numeric default.
  EXPECT_EQ(g_atiext_dte_settings.cmee_mode.load(), ATIEXT_CMEE_NUMERIC);
  EXPECT_EQ(g_atiext_dte_settings.echo.load(), 1);  // AT&F refused before it changed anything
}

TEST_F(BuiltinTable, BareAteWithNvUnreadableIsRefused) {
  // No NV manager in this process: the AT shell mode cannot be read.
  EXPECT_EQ(run("ATE1\r").responses, std::vector<std::string>({kOk}));
  EXPECT_EQ(run("ATE\r").responses, std::vector<std::string>({kError100}));
  EXPECT_EQ(g_atiext_dte_settings.echo.load(), 1);
}

// Each handler must return -1 when its response record or its parameter is null.
TEST_F(BuiltinTable, MissingRecords) {
  char param[] = "1\r";
  EXPECT_EQ(sc_atiext_echo_set(nullptr, param), -1);
  atiext_at_rsp_st rsp{};
  EXPECT_EQ(sc_atiext_cmee_set(&rsp, nullptr), -1);
  EXPECT_EQ(sc_atiext_s4_read(nullptr), -1);
  EXPECT_EQ(sc_atiext_dsadump_set(&rsp, nullptr), -1);
  EXPECT_EQ(aep_modem_dsrst_set(nullptr, param), -1);
  EXPECT_EQ(sc_atiext_mdump_read(nullptr), -1);
  // The refused calls must not have attached a string to the record either.
  EXPECT_EQ(rsp.str, nullptr);
}

TEST(AtStartDetached, ProgramRunsWithoutAShell) {
  // The argument list follows the exec convention: program name first, null pointer last.
  const char* const argv[] = {"true", nullptr};
  EXPECT_EQ(atiext_start_detached("/bin/true", argv), 0);
  EXPECT_EQ(atiext_start_detached(nullptr, argv), -1);
}

}  // namespace
