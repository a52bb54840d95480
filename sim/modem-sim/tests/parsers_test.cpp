// modem-sim's table and control parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "at_table.h"
#include "control.h"

namespace {

using msim_sim::Command;
using msim_sim::Verb;

TEST(MsimTable, RulesMatchingAndBadLines) {
  const std::string text =
      "# comment\n"
      "\n"
      "AT => \\r\\nOK\\r\\n\n"
      "AT+CFUN=* => \\r\\nOK\\r\\n\n"
      "AT+CFUN=1 => \\r\\nONE\\r\\n\n"
      "AT+COPS? => \\r\\n+COPS: 0,0,\\\"X\\\",7\\r\\n\n"
      "AT+CGMR \\r\\nno arrow\n"
      " => empty pattern\n"
      "A*B => star inside\n"
      "AT+BAD => \\q\n"
      "AT+HEX => \\x4\n"
      "AT+NONE =>\n"
      "AT+BIN => \\x00\\xFF\r\n"
      "AT+CMGS=* => \\r\\n> \n"
      "AT+PAD =>  \\r\\nA  \t\r\n";
  msim_sim::TableParse t = msim_sim::parse_table(text);
  ASSERT_EQ(t.errors.size(), 6u);
  EXPECT_EQ(t.errors[0], "line 7: missing '=>' between pattern and response");
  EXPECT_EQ(t.errors[1], "line 8: empty pattern");
  EXPECT_EQ(t.errors[2], "line 9: '*' is allowed only at the end of a pattern");
  EXPECT_EQ(t.errors[3].rfind("line 10: unknown escape", 0), 0u);
  EXPECT_EQ(t.errors[4], "line 11: \\x needs two hex digits");
  EXPECT_EQ(t.errors[5], "line 12: empty response");

  struct Case {
    const char* command;
    const char* answer;  // nullptr: no rule
  };
  const Case cases[] = {
      {"AT", "\r\nOK\r\n"},
      {"at", "\r\nOK\r\n"},
      {"AT+CFUN=1", "\r\nONE\r\n"},     // exact beats prefix
      {"AT+CFUN=0", "\r\nOK\r\n"},
      {"at+cfun=4,1", "\r\nOK\r\n"},
      {"AT+COPS?", "\r\n+COPS: 0,0,\"X\",7\r\n"},
      {"AT+CGMR", nullptr},
      {"ATX", nullptr},
      {"AT+CMGS=\"123\"", "\r\n> "},  // trailing blanks belong to the response
      {"AT+PAD", "\r\nA  \t"},
  };
  for (const Case& c : cases) {
    const msim_sim::Rule* r = msim_sim::find_rule(t.rules, c.command);
    if (c.answer == nullptr) {
      EXPECT_EQ(r, nullptr) << c.command;
    } else {
      ASSERT_NE(r, nullptr) << c.command;
      EXPECT_EQ(r->response, c.answer) << c.command;
    }
  }
  const msim_sim::Rule* bin = msim_sim::find_rule(t.rules, "AT+BIN");
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->response, std::string("\x00\xFF", 2));
  EXPECT_EQ(msim_sim::normalize_command("  AT+CSQ \r\n"), "AT+CSQ");
  EXPECT_EQ(msim_sim::escape(std::string("a\r\n\\\x01", 5)), "a\\r\\n\\\\\\x01");
}

// Lines as a channel receives them, and the commands they are answered as: a Ctrl-Z ends the
// text a command prompted for, and nothing of it is left for the next command.
TEST(MsimLines, CtrlZEndsTheTextOfAPromptingCommand) {
  std::string buf = "AT+CMGS=\"123\"\rhello\x1A" "AT+CGMR\r\nAT+CS";
  const std::vector<std::string> lines = msim_sim::take_lines(&buf, false, 100);
  EXPECT_EQ(lines, (std::vector<std::string>{"AT+CMGS=\"123\"", "hello\x1A", "AT+CGMR"}));
  EXPECT_EQ(buf, "\nAT+CS");
  std::string rest = "AT\rAT+CSQ";
  EXPECT_EQ(msim_sim::take_lines(&rest, true, 100), (std::vector<std::string>{"AT", "AT+CSQ"}));
  EXPECT_EQ(rest, "");
  std::string endless(101, 'A');
  EXPECT_TRUE(msim_sim::take_lines(&endless, false, 100).empty());
  EXPECT_EQ(endless, "");  // a rest without line end beyond the bound is dropped

  EXPECT_TRUE(msim_sim::opens_text_prompt("\r\n> "));
  EXPECT_FALSE(msim_sim::opens_text_prompt("\r\nOK\r\n"));
  EXPECT_FALSE(msim_sim::opens_text_prompt(">"));

  struct Step {
    const char* line;
    const char* prompted_before;
    const char* command;
    const char* prompted_after;
  };
  const Step steps[] = {
      {"AT+CGMR", "", "AT+CGMR", ""},
      {"\nAT+CGMR  ", "", "AT+CGMR", ""},
      {"hello\x1A", "AT+CMGS=\"123\"", "AT+CMGS^Z", ""},
      {"\n0011000B91\x1A", "AT+CMGS=23", "AT+CMGS^Z", ""},
      {"\x1A", "AT+CMGW", "AT+CMGW^Z", ""},
      {"stray\x1A", "", "^Z", ""},
      {"AT+CSQ", "AT+CMGS=\"1\"", "AT+CSQ", ""},  // a command instead of text closes the prompt
      {"\n", "AT+CMGS=\"1\"", "", "AT+CMGS=\"1\""},
  };
  for (const Step& s : steps) {
    std::string prompted = s.prompted_before;
    EXPECT_EQ(msim_sim::line_command(s.line, &prompted), s.command) << s.line;
    EXPECT_EQ(prompted, s.prompted_after) << s.line;
  }
}

TEST(MsimControl, GoodCommands) {
  Command c;
  std::string err;
  ASSERT_TRUE(msim_sim::parse_control("set AT+CGMR => \\r\\nV9\\r\\n", &c, &err)) << err;
  EXPECT_EQ(c.verb, Verb::kSet);
  EXPECT_EQ(c.pattern, "AT+CGMR");
  EXPECT_EQ(c.text, "\r\nV9\r\n");
  ASSERT_TRUE(msim_sim::parse_control("set AT+CMGW=* => \\r\\n> ", &c, &err)) << err;
  EXPECT_EQ(c.text, "\r\n> ");
  ASSERT_TRUE(msim_sim::parse_control("urc 1 \\r\\n+CREG: 1\\r\\n", &c, &err)) << err;
  EXPECT_EQ(c.phone, 1u);
  EXPECT_EQ(c.text, "\r\n+CREG: 1\r\n");
  ASSERT_TRUE(msim_sim::parse_control("flag 0 12 101", &c, &err)) << err;
  EXPECT_EQ(c.channel, 12u);
  EXPECT_EQ(c.value, 101u);
  ASSERT_TRUE(msim_sim::parse_control("drop AT+CSQ", &c, &err)) << err;
  EXPECT_EQ(c.value, 0u);  // always
  ASSERT_TRUE(msim_sim::parse_control("fail tel_init on 1", &c, &err)) << err;
  EXPECT_FALSE(c.all_phones);
  EXPECT_TRUE(c.on);
  ASSERT_TRUE(msim_sim::parse_control("hangup 0", &c, &err)) << err;
  EXPECT_EQ(c.channel, msim_sim::kAllChannels);
  ASSERT_TRUE(msim_sim::parse_control("hangup /dev/bridge0", &c, &err)) << err;
  EXPECT_EQ(c.verb, Verb::kHangupPort);
  ASSERT_TRUE(msim_sim::parse_control("send /dev/ttylogdata \\r\\n^DPPPI: 1,\"10.1.2.3\"\\r\\n", &c, &err)) << err;
  EXPECT_EQ(c.verb, Verb::kSendPort);
  EXPECT_EQ(c.text, "/dev/ttylogdata");
  EXPECT_EQ(c.bytes, "\r\n^DPPPI: 1,\"10.1.2.3\"\r\n");
  ASSERT_TRUE(msim_sim::parse_control("nv-write 16 00ff", &c, &err)) << err;
  EXPECT_EQ(c.bytes, std::string("\x00\xFF", 2));
  ASSERT_TRUE(msim_sim::parse_control("wait usim-voltage=1,2 500", &c, &err)) << err;
  EXPECT_EQ(c.value, 500u);
}

TEST(MsimControl, BadCommandsSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty command"},
      {"frob", "unknown command 'frob'"},
      {"urc 2 x", "phone must be 0 or 1"},
      {"urc 0", "missing text"},
      {"send ttylogdata x", "send needs a port path"},
      {"send /dev/ttylogdata", "missing text"},
      {"flag 0 256 1", "channel must be 0..255"},
      {"flag 0 1 0", "flag must be 1..255"},
      {"delay AT 0", "delay must be 1..600000 ms"},
      {"split AT 70000", "split must be 1..60000 bytes"},
      {"fail tp_mdm_init on 1", "fail: a phone is given only for tel_init"},
      {"fail nothing on", "fail: call must be tp_mdm_init, tel_init or at_modem_query_status"},
      {"nv-read 1900543 2", "range runs past the NV cache"},
      {"nv-write 0 abc", "data must be an even number of hex digits (at most 4096 bytes)"},
      {"nv-write 0 zz", "data must be hex digits"},
      {"ping extra", "unexpected text after the command: extra"},
      {"table relative/path", "table needs an absolute path"},
      {"status 300", "status must be 0..255"},
      {"log more", "log: only 'log' or 'log clear'"},
      {std::string("ping\x01", 5), "control byte in the command line"},
  };
  for (const auto& c : cases) {
    Command cmd;
    std::string err;
    EXPECT_FALSE(msim_sim::parse_control(c.first, &cmd, &err)) << c.first;
    EXPECT_EQ(err, c.second) << c.first;
  }
}

}  // namespace
