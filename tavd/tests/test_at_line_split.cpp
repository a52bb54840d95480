// V.250 splitter and key builder of the line handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavd/at_line.h"

namespace {

// Commands are copied out as strings, so a result stays valid after the splitter's node list has
// been freed.
struct split_result {
  int32_t rc;
  std::vector<std::string> cmds;
};

// Passes the byte count explicitly, copies each node's text in list order and frees the list
// before returning.
split_result split(const std::string& line) {
  atiext_at_node_st* list = nullptr;
  split_result r;
  r.rc = dt_at_split_cmd_line(line.data(), static_cast<uint32_t>(line.size()), &list);
  // The walk runs whatever the return code was. Rows with -1 expect no commands, so a failing
  // split must leave the list empty even when earlier commands were complete, as in "ATE0;V1"
  // without a CR.
  for (atiext_at_node_st* n = list; n != nullptr; n = n->next) {
    // len leaves out the zero byte, so a node's buffer holds at least len + 1 bytes.
    EXPECT_EQ(n->str[n->len], '\0');
    r.cmds.emplace_back(n->str, n->len);
  }
  // Failing rows pass a null list here, so the free call has to accept one; it also resets the
  // caller's pointer.
  dt_at_free_node_list(&list);
  EXPECT_EQ(list, nullptr);
  return r;
}

struct split_case {
  const char* what;
  std::string line;
  int32_t rc;
  std::vector<std::string> cmds;
};

TEST(AtLineSplit, Table) {
  // Each output command gets its own "AT" in front and its own CR behind: "ATE0;+CGMR\r" gives
  // "ATE0\r" and "AT+CGMR\r". A semicolon separates even when nothing stands beside it, so
  // "AT;;\r" gives three bare "AT\r". A skipped part is not a failure: "ATE0&1V1\r" returns 0 with
  // "ATE0\r" alone.
  const std::vector<split_case> cases = {
      {"bare AT", "AT\r", 0, {"AT\r"}},
      {"prefix written upper case, rest unchanged", "at+cmee=1\r", 0, {"AT+cmee=1\r"}},
      {"extended set and read", "AT+CMEE=2;+CMEE?\r", 0, {"AT+CMEE=2\r", "AT+CMEE?\r"}},
      {"basic commands split at letters", "ATE0V1\r", 0, {"ATE0\r", "ATV1\r"}},
      {"basic without digits", "ATEV\r", 0, {"ATE\r", "ATV\r"}},
      {"basic then extended after ;", "ATE0;+CGMR\r", 0, {"ATE0\r", "AT+CGMR\r"}},
      {"basic value glued after spaces ends", "ATE0 V1\r", 0, {"ATE0\r", "ATV1\r"}},
      {"digit after a space is an error", "ATE 1\r", -1, {}},
      {"ampersand command", "AT&F0\r", 0, {"AT&F0\r"}},
      {"ampersand ends a basic command", "ATE0&F\r", 0, {"ATE0\r", "AT&F\r"}},
      {"ampersand with digit: rest ignored", "ATE0&1V1\r", 0, {"ATE0\r"}},
      {"ampersand with digit alone", "AT&1\r", 0, {}},
      {"S register set", "ATS4=13\r", 0, {"ATS4=13\r"}},
      {"S register query", "ATS4?\r", 0, {"ATS4?\r"}},
      {"S register with spaces", "ATS4 = 13 \r", 0, {"ATS4=13\r"}},
      {"S register digits follow S directly", "ATS 4=1\r", -1, {}},
      {"S value digits are one run", "ATS4=1 3\r", -1, {}},
      {"S register then more", "ATS3=13;E1\r", 0, {"ATS3=13\r", "ATE1\r"}},
      {"S value bad byte", "ATS4=1x\r", -1, {}},
      {"S register bare", "ATS0;V1\r", 0, {"ATS0\r", "ATV1\r"}},
      {"dial keeps semicolon", "ATD123;\r", 0, {"ATD123;\r"}},
      {"dial keeps spaces", "ATD 123\r", 0, {"ATD 123\r"}},
      {"dial semicolon then spaces then CR", "ATD123;  \r", 0, {"ATD123;\r"}},
      {"dial must be last", "ATD123;E0\r", -1, {}},
      {"dial after other commands", "ATE0D123\r", 0, {"ATE0\r", "ATD123\r"}},
      {"extended name spaces dropped", "AT+C GMR\r", 0, {"AT+CGMR\r"}},
      {"extended test", "AT+CMEE=?\r", 0, {"AT+CMEE=?\r"}},
      {"quoted semicolon is text", "AT+CPBW=1,\"a;b\r\"\r", 0, {"AT+CPBW=1,\"a;b\r\"\r"}},
      {"quote not closed", "AT+CPBW=1,\"ab\r", -1, {}},
      {"query followed by junk", "AT+CMEE?x\r", -1, {}},
      {"caret and dollar names", "AT^DLKS?;$QCX=1\r", 0, {"AT^DLKS?\r", "AT$QCX=1\r"}},
      {"letters copied unchanged", "ate0v1;+cgmr\r", 0, {"ATe0\r", "ATv1\r", "AT+cgmr\r"}},
      {"empty commands", "AT;;\r", 0, {"AT\r", "AT\r", "AT\r"}},
      {"spaces before command", "AT  +CGMR\r", 0, {"AT+CGMR\r"}},
      {"bytes after CR ignored", "ATE0\rjunk", 0, {"ATE0\r"}},
      {"not AT", "+++\r", -1, {}},
      {"not AT either case", "A\r", -1, {}},
      {"junk after AT", "AT#\r", -1, {}},
      {"Ctrl-Z end is no end", "ATE0\x1a", -1, {}},
      {"Ctrl-Z in extended args", "AT+CMGS=\"1\"\x1a", -1, {}},
      {"no CR at all", "AT+CGMR", -1, {}},
      {"no CR after earlier command", "ATE0;V1", -1, {}},
      {"line of only AT", "AT", -1, {}},
  };
  for (const split_case& c : cases) {
    split_result r = split(c.line);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.cmds, c.cmds) << c.what;
  }
}

TEST(AtLineSplit, LengthLimit) {
  std::string body(ATIEXT_AT_CMD_MAX_LEN - 3, 'A');
  // Prefix 3, body MAX - 4 and CR 1 add up to exactly the limit: the CR counts towards it.
  std::string line = "AT+" + body.substr(1) + "\r";
  ASSERT_EQ(line.size(), static_cast<size_t>(ATIEXT_AT_CMD_MAX_LEN));
  split_result r = split(line);
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.cmds.size(), 1u);
  EXPECT_EQ(r.cmds[0], line);

  std::string longer = "AT+" + body + "\r";
  ASSERT_EQ(longer.size(), static_cast<size_t>(ATIEXT_AT_CMD_MAX_LEN + 1));
  EXPECT_EQ(split(longer).rc, -1);
}

TEST(AtLineSplit, NullArguments) {
  atiext_at_node_st* list = nullptr;
  // The length claims 3 bytes, so the pointer must be checked before the first read.
  EXPECT_EQ(dt_at_split_cmd_line(nullptr, 3, &list), -1);
  EXPECT_EQ(dt_at_split_cmd_line("AT\r", 3, nullptr), -1);
}

struct key_case {
  std::string cmd;
  const char* key;  // nullptr: no key
};

// The key is the upper-cased command name without its arguments. How much is kept depends on the
// kind: "ats10=1" keeps one digit and gives "ATS1", "ATD123;" drops the number and gives "ATD",
// while letters after the D stay, so "ATDEX1" gives "ATDEX".
TEST(AtLineKey, Table) {
  const std::vector<key_case> cases = {
      {"at+cmee=1\r", "AT+CMEE"},
      {"AT+CMEE?\r", "AT+CMEE"},
      {"AT+CMEE=?\r", "AT+CMEE"},
      {"AT^dlks\r", "AT^DLKS"},
      {"ATD123;\r", "ATD"},
      {"atdt123\r", "ATDT"},
      {"ATDE1\r", "ATDE"},
      {"ATDEX1\r", "ATDEX"},
      {"ATdex\r", "ATDEX"},
      {"AT&f0\r", "AT&F"},
      {"AT&1\r", nullptr},
      {"ATS4=10\r", "ATS4"},
      {"ats10=1\r", "ATS1"},
      {"ATSX\r", "ATS"},
      {"ate0\r", "ATE"},
      {"AT\r", nullptr},
      {"AT$QCX\r", nullptr},
      {"AT#\r", nullptr},
  };
  for (const key_case& c : cases) {
    char key[ATIEXT_AT_KEY_MAX_LEN + 1];
    int32_t n = sc_atiext_build_at_key(c.cmd.data(), static_cast<uint32_t>(c.cmd.size()), key,
                                       sizeof(key));
    if (c.key == nullptr) {
      EXPECT_EQ(n, -1) << c.cmd;
    } else {
      // This check is fatal because key is uninitialised when the builder fails and must not be
      // read below.
      ASSERT_GE(n, 0) << c.cmd;
      EXPECT_STREQ(key, c.key) << c.cmd;
      EXPECT_EQ(static_cast<size_t>(n), strlen(c.key));
    }
  }
}

TEST(AtLineKey, BoundedByLengthAnd60) {
  char key[ATIEXT_AT_KEY_MAX_LEN + 1];
  // The name runs to 103 characters before the "=". The key is cut to 60, 3 of prefix and 57 of
  // name, and the call still succeeds.
  std::string name = "AT+" + std::string(100, 'x') + "=1\r";
  EXPECT_EQ(sc_atiext_build_at_key(name.data(), static_cast<uint32_t>(name.size()), key,
                                   sizeof(key)),
            ATIEXT_AT_KEY_MAX_LEN);
  EXPECT_EQ(std::string(key), "AT+" + std::string(57, 'X'));
  // The length given bounds the key even without a terminator in the bytes.
  const char cmd[] = {'A', 'T', '+', 'C', 'G'};
  EXPECT_EQ(sc_atiext_build_at_key(cmd, sizeof(cmd), key, sizeof(key)), 5);
  EXPECT_STREQ(key, "AT+CG");
  // Short commands and small key buffers are refused.
  EXPECT_EQ(sc_atiext_build_at_key("AT", 2, key, sizeof(key)), -1);
  // "ATE" and its zero byte need 4 bytes, yet 8 are refused: the buffer size is not judged by the
  // key at hand.
  EXPECT_EQ(sc_atiext_build_at_key("ATE0\r", 5, key, 8), -1);
  // ATD with the length ending right after the D reads no further.
  EXPECT_EQ(sc_atiext_build_at_key("ATDTX", 3, key, sizeof(key)), 3);
  EXPECT_STREQ(key, "ATD");
}

}  // namespace
