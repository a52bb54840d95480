// modem-sim's table and control parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "at_table.h"
#include "control.h"
#include "log_reader.h"

namespace {

using msim_sim::Command;
using msim_sim::Verb;

TEST(MsimTable, RulesMatchingAndBadLines) {
  // A doubled backslash here is an escape the table parser must decode, while a plain \n ends a
  // table line. Two lines end in CR LF, to show that the CR of the line end is not part of the
  // response.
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
  // Stops the test on a wrong count, since the lines below index errors 0 to 5.
  ASSERT_EQ(t.errors.size(), 6u);
  EXPECT_EQ(t.errors[0], "line 7: missing '=>' between pattern and response");
  EXPECT_EQ(t.errors[1], "line 8: empty pattern");
  EXPECT_EQ(t.errors[2], "line 9: '*' is allowed only at the end of a pattern");
  // rfind with position 0 tests for a prefix, so the rest of this message may change freely.
  EXPECT_EQ(t.errors[3].rfind("line 10: unknown escape", 0), 0u);
  EXPECT_EQ(t.errors[4], "line 11: \\x needs two hex digits");
  EXPECT_EQ(t.errors[5], "line 12: empty response");

  struct Case {
    const char* command;
    const char* answer;  // nullptr: no rule
  };
  // AT+CFUN=1 gets its own answer although the AT+CFUN=* rule stands earlier in the table, so
  // table order does not decide. AT+CGMR has no rule because its only line was rejected, and ATX
  // has none because a pattern without a star must match the whole command. AT+PAD loses the
  // blanks after the arrow but keeps those at its end.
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
  // The length is needed: built from the bare literal, the string would end at its leading zero
  // byte and be empty.
  EXPECT_EQ(bin->response, std::string("\x00\xFF", 2));
  EXPECT_EQ(msim_sim::normalize_command("  AT+CSQ \r\n"), "AT+CSQ");
  // escape is the way back from bytes to table text: the backslash is doubled and the control byte
  // 0x01 becomes \x01.
  EXPECT_EQ(msim_sim::escape(std::string("a\r\n\\\x01", 5)), "a\\r\\n\\\\\\x01");
}

// Lines as a channel receives them, and the commands they are answered as: a Ctrl-Z ends the
// text a command prompted for, and nothing of it is left for the next command.
TEST(MsimLines, CtrlZEndsTheTextOfAPromptingCommand) {
  // The literal is split after \x1A because a hex escape takes every hex digit that follows, and
  // the A of AT is one.
  std::string buf = "AT+CMGS=\"123\"\rhello\x1A" "AT+CGMR\r\nAT+CS";
  const std::vector<std::string> lines = msim_sim::take_lines(&buf, false, 100);
  // A CR ends a line and is removed, while a Ctrl-Z ends a line and stays in it, which lets
  // line_command tell text from a command.
  EXPECT_EQ(lines, (std::vector<std::string>{"AT+CMGS=\"123\"", "hello\x1A", "AT+CGMR"}));
  // The LF of a CR LF pair stays in front of the next line; line_command strips it later, as the
  // second step below shows.
  EXPECT_EQ(buf, "\nAT+CS");
  std::string rest = "AT\rAT+CSQ";
  // With true as the second argument, the unfinished rest comes out as a line too and the buffer
  // is left empty.
  EXPECT_EQ(msim_sim::take_lines(&rest, true, 100), (std::vector<std::string>{"AT", "AT+CSQ"}));
  EXPECT_EQ(rest, "");
  // One byte more than the bound of 100.
  std::string endless(101, 'A');
  EXPECT_TRUE(msim_sim::take_lines(&endless, false, 100).empty());
  EXPECT_EQ(endless, "");  // a rest without line end beyond the bound is dropped

  EXPECT_TRUE(msim_sim::opens_text_prompt("\r\n> "));
  EXPECT_FALSE(msim_sim::opens_text_prompt("\r\nOK\r\n"));
  EXPECT_FALSE(msim_sim::opens_text_prompt(">"));

  // One call of line_command: the prompting command held before it, the command the line is
  // answered as, and the prompting command held after it.
  struct Step {
    const char* line;
    const char* prompted_before;
    const char* command;
    const char* prompted_after;
  };
  // Text ending in Ctrl-Z is answered under the prompting command's name up to its '=', plus ^Z,
  // so a rule can match it whatever the arguments were. A lone LF must leave the prompt open, as
  // it may be the second half of the CR LF that ended the prompting command.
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

// One Command serves all the calls, so a field left over from an earlier command would show in a
// later check.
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
  // c held 101 from the flag command just before, so this also shows that the old value does not
  // survive.
  EXPECT_EQ(c.value, 0u);  // always
  ASSERT_TRUE(msim_sim::parse_control("fail tel_init on 1", &c, &err)) << err;
  EXPECT_FALSE(c.all_phones);
  EXPECT_TRUE(c.on);
  ASSERT_TRUE(msim_sim::parse_control("hangup 0", &c, &err)) << err;
  // Without a channel number, hangup means all channels of the phone.
  EXPECT_EQ(c.channel, msim_sim::kAllChannels);
  // A device path in place of the phone number selects a different verb.
  ASSERT_TRUE(msim_sim::parse_control("hangup /dev/bridge0", &c, &err)) << err;
  EXPECT_EQ(c.verb, Verb::kHangupPort);
  ASSERT_TRUE(msim_sim::parse_control("send /dev/ttylogdata \\r\\n^DPPPI: 1,\"10.1.2.3\"\\r\\n", &c, &err)) << err;
  EXPECT_EQ(c.verb, Verb::kSendPort);
  // For send, the path takes the text field, so the decoded payload goes to bytes.
  EXPECT_EQ(c.text, "/dev/ttylogdata");
  EXPECT_EQ(c.bytes, "\r\n^DPPPI: 1,\"10.1.2.3\"\r\n");
  ASSERT_TRUE(msim_sim::parse_control("nv-write 16 00ff", &c, &err)) << err;
  EXPECT_EQ(c.bytes, std::string("\x00\xFF", 2));
  ASSERT_TRUE(msim_sim::parse_control("wait usim-voltage=1,2 500", &c, &err)) << err;
  EXPECT_EQ(c.value, 500u);
}

// Each refused command is paired with its full message, so rewording one in the parser means
// changing it here. Many numbers lie just outside their range, such as channel 256 or flag 0. The
// nv-write data abc fails for its odd length, zz for its digits.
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

TEST(MsimControl, LogChannelCommands) {
  // The log channel commands share general fields whose meaning depends on the verb. For
  // elog-answer, value is the request id and length the delay in ms; for elog-cause, length is the
  // count, 1 when left out; for elog-stream, value is SIZE and length is TOTAL. The pfm channel is
  // stored as pf.
  struct Case {
    std::string line;
    Verb verb;
    uint32_t value, length;
    std::string text;
    bool on;
  } cases[] = {
      {"elog-answer 12026 off", Verb::kElogAnswer, 12026, 0, "", false},
      {"elog-answer 0x80820006 1500", Verb::kElogAnswer, 0x80820006u, 1500, "", true},
      {"elog-answer 10 on", Verb::kElogAnswer, 10, 0, "", true},
      {"elog-cause 3", Verb::kElogCause, 3, 1, "", false},
      {"elog-cause 2 3", Verb::kElogCause, 2, 3, "", false},
      {"elog-stream pfm 512 65536 100 garbage", Verb::kElogStream, 512, 65536, "pf", false},
      {"elog-stats phy1", Verb::kElogStats, 0, 0, "phy1", false},
      {"elog-flag 1 0xED", Verb::kElogFlag, 1, 0xED, "", true},
      {"elog-flag 0", Verb::kElogFlag, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    Command cmd;
    std::string err;
    ASSERT_TRUE(msim_sim::parse_control(c.line, &cmd, &err)) << c.line << ": " << err;
    EXPECT_EQ(cmd.verb, c.verb) << c.line;
    EXPECT_EQ(cmd.value, c.value) << c.line;
    EXPECT_EQ(cmd.length, c.length) << c.line;
    EXPECT_EQ(cmd.text, c.text) << c.line;
    EXPECT_EQ(cmd.on, c.on) << c.line;
  }
  Command cmd;
  std::string err;
  // The table above has no columns for rate and the two options, so they are checked here. A RATE
  // of 0 is accepted.
  ASSERT_TRUE(msim_sim::parse_control("elog-stream hls 30 100 0 bytewise garbage", &cmd, &err)) << err;
  EXPECT_TRUE(cmd.bytewise && cmd.garbage);
  EXPECT_EQ(cmd.rate, 0u);
  // Numbers must fit 32 bits: 0x123456789 has nine hex digits, and -1 is refused rather than
  // wrapped to a large value.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"elog-answer x on", "elog-answer needs a request id"},
      {"elog-answer 0x123456789 on", "elog-answer needs a request id"},
      {"elog-answer 10 soon", "elog-answer mode must be on, off or a delay of 0..600000 ms"},
      {"elog-cause 256", "cause must be 0..255"},
      {"elog-cause 2 0", "count must be 1..1000"},
      {"elog-stream tty 1 1 1", "channel must be pf, pfm, hls, phy0 or phy1"},
      {"elog-stream hls 0 1 1", "elog-stream needs SIZE 1..60000, TOTAL 0..2^30 and RATE 0..100000"},
      {"elog-stream hls 10 10 1 loud", "elog-stream options are garbage and bytewise"},
      {"elog-flag 2", "word must be 0 or 1"},
      {"elog-flag 0 -1", "value must be a 32-bit number"},
      {"elog-ind now", "unexpected text after the command: now"},
      {"elog-frob", "unknown command 'elog-frob'"},
  };
  for (const auto& c : bad) {
    Command b;
    std::string e;
    EXPECT_FALSE(msim_sim::parse_control(c.first, &b, &e)) << c.first;
    EXPECT_EQ(e, c.second) << c.first;
  }
}

// modem-sim's reader of the host's log requests: frames of each format, filter bytes between
// them, frames split anywhere, false starts.
TEST(MsimLogReader, SplitsRequestsFromFilterBytes) {
  using msim_sim::LogFormat;
  // Explicit lengths keep the zero bytes inside these frames.
  const std::string pf_access("\xB9\x01\x00\x00\x01\x0A\x00\x00\x00", 9);
  const std::string hls_sleep = msim_sim::hls_frame(msim_sim::kHlsSleepReq, std::string("\x00\x01\x01\0\0\0\0", 7), 0);
  const std::string phy_access = msim_sim::phy_frame(msim_sim::kPhyAccessReq, std::string(1128, '\0'));
  // other counts the bytes that belong to no frame. In the second case these are the 6 of FILTER
  // plus 2 of a false start, 8 in all; in the mismatched hls case they are 10 header bytes plus 16
  // fillers, 26.
  struct Case {
    LogFormat format;
    std::string stream;
    std::vector<uint32_t> ids;
    size_t other;
  } cases[] = {
      {LogFormat::kPf, pf_access, {10}, 0},
      {LogFormat::kPf, "FILTER" + pf_access + "\xB9\x02" + pf_access, {10, 10}, 8},
      {LogFormat::kHls, hls_sleep + "filterdata" + hls_sleep, {12227, 12227}, 10},
      // An hls header whose two length fields disagree is no frame.
      {LogFormat::kHls, std::string("\xF3\x64\x00\x20\x00\x02\x00\x00\x00\x99", 10) + std::string(16, 'x') + hls_sleep,
       {12227}, 26},
      {LogFormat::kPhy, phy_access, {msim_sim::kPhyAccessReq}, 0},
      {LogFormat::kPhy, std::string("\xF4\x64\xF3", 3) + "zz" + phy_access, {msim_sim::kPhyAccessReq}, 5},
  };
  for (const Case& c : cases) {
    // Feeds the stream byte by byte, in sevens and whole. The results must agree, so a 9-byte pf
    // frame cut into 7 and 2 is still found.
    for (size_t cut : {size_t{1}, size_t{7}, c.stream.size()}) {
      // A new reader for each cut size, because it holds unfinished bytes between feeds; frames
      // and other collect over all feeds of one run.
      msim_sim::LogRequestReader r(c.format);
      std::vector<msim_sim::LogFrame> frames;
      std::string other;
      for (size_t off = 0; off < c.stream.size(); off += cut) {
        const std::string part = c.stream.substr(off, cut);
        r.feed(reinterpret_cast<const uint8_t*>(part.data()), part.size(), &frames, &other);
      }
      std::vector<uint32_t> ids;
      for (const auto& f : frames) ids.push_back(f.id);
      EXPECT_EQ(ids, c.ids) << c.stream.size() << "/" << cut;
      EXPECT_EQ(other.size(), c.other) << c.stream.size() << "/" << cut;
      // Each stream ends with a complete frame, so nothing may be held back at the end.
      EXPECT_EQ(r.pending(), 0u);
    }
  }
}

}  // namespace
