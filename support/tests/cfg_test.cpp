/*
 * Checks the configuration line reader and the key and value splitter against a table of small
 * files. Each case is written to a temporary file and read line by line; the text, length, end
 * flag and buffer edges are compared, and then the same buffer goes to the splitter. A separate
 * test passes bad arguments and checks that outputs and file position stay as they were.
 */
#include "support/pub_cfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One line as the reader returns it, and how the splitter takes it.
struct Line {
  std::string text;
  // Set to 1 on the read that meets the end of the file. "a=b=c" without a line feed gives it with
  // the text, while "k=v" with one gives it on an extra empty line.
  uint32_t eof;
  int32_t split;  // result of pub_cfg_get_param_and_value
  std::string key;
  std::string value;
};

// The test reads exactly as many times as there are entries in lines, so a closing empty line has
// to be listed too. The name becomes part of the test name and may hold only letters, digits and
// underscores.
struct Case {
  const char* name;
  std::string content;
  uint32_t size;  // buffer size given to the reader
  std::vector<Line> lines;
};

// What the splitter returns for a line that is empty, is a comment or has no equals sign.
constexpr int32_t kNo = ERR_NOT_HANDLED;

// The rows fix these rules: the first equals sign splits, spaces are trimmed but tabs are kept, a
// hash starts a comment only as the first character after blanks, and carriage returns are dropped
// only at the line end. With size 8, "abcdefghij=0123" is cut to "abcdefg"; the rest, including
// the equals sign, is consumed, so the split is refused and the next read starts at "next=1".
const Case kCases[] = {
    {"plain", "key = value\n", 64, {{"key = value", 0, 0, "key", "value"}, {"", 1, kNo, "", ""}}},
    {"blanks_and_cr", "  name  =  a b  \r\n", 64, {{"  name  =  a b  ", 0, 0, "name", "a b"}, {"", 1, kNo, "", ""}}},
    {"last_line_without_lf", "a=b=c", 64, {{"a=b=c", 1, 0, "a", "b=c"}}},
    {"empty_file", "", 64, {{"", 1, kNo, "", ""}}},
    {"comment", "# k = v\n   #x=1\n", 64, {{"# k = v", 0, kNo, "", ""}, {"   #x=1", 0, kNo, "", ""}, {"", 1, kNo, "", ""}}},
    {"hash_inside_value", "k = #v\n", 64, {{"k = #v", 0, 0, "k", "#v"}, {"", 1, kNo, "", ""}}},
    {"no_equals", "novalue\n", 64, {{"novalue", 0, kNo, "", ""}, {"", 1, kNo, "", ""}}},
    {"empty_key", "= v\n", 64, {{"= v", 0, 0, "", "v"}, {"", 1, kNo, "", ""}}},
    {"empty_value", "k =\n", 64, {{"k =", 0, 0, "k", ""}, {"", 1, kNo, "", ""}}},
    {"only_blanks_around_eq", "   =   ", 64, {{"   =   ", 1, 0, "", ""}}},
    {"tabs_kept", "\tk\t=\tv\t\n", 64, {{"\tk\t=\tv\t", 0, 0, "\tk\t", "\tv\t"}, {"", 1, kNo, "", ""}}},
    {"only_crs", "\r\r\r\nk=v", 64, {{"", 0, kNo, "", ""}, {"k=v", 1, 0, "k", "v"}}},
    {"cr_inside_kept", "k=a\rb\r\r\n", 64, {{"k=a\rb", 0, 0, "k", "a\rb"}, {"", 1, kNo, "", ""}}},
    {"blank_lines", "\n\nk=v\n", 64, {{"", 0, kNo, "", ""}, {"", 0, kNo, "", ""}, {"k=v", 0, 0, "k", "v"}, {"", 1, kNo, "", ""}}},
    {"long_line_cut_rest_consumed", "abcdefghij=0123\nnext=1\n", 8,
     {{"abcdefg", 0, kNo, "", ""}, {"next=1", 0, 0, "next", "1"}, {"", 1, kNo, "", ""}}},
    {"line_of_exactly_size_minus_1", "abcdefg\nx=y", 8, {{"abcdefg", 0, kNo, "", ""}, {"x=y", 1, 0, "x", "y"}}},
    {"long_last_line", "k=123456789", 4, {{"k=1", 1, 0, "k", "1"}}},
    {"size_one", "abc\nd\n", 1, {{"", 0, kNo, "", ""}, {"", 0, kNo, "", ""}, {"", 1, kNo, "", ""}}},
};

class PubCfgCase : public ::testing::TestWithParam<Case> {};

TEST_P(PubCfgCase, ReadsAndSplitsEveryLine) {
  const Case& c = GetParam();
  FILE* f = tmpfile();
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(c.content.size(), fwrite(c.content.data(), 1, c.content.size(), f));
  // Besides going back to the start, this is the positioning step that C requires between writing
  // and reading one stream.
  rewind(f);

  std::vector<char> buf(c.size + 8, 'Z');  // guard bytes past the given size stay untouched
  for (size_t i = 0; i < c.lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    const Line& want = c.lines[i];
    // Neither 99 is a result the table expects, so a reader that left len or eof unset would be
    // noticed.
    uint32_t len = 99, eof = 99;
    ASSERT_EQ(ERR_NONE, pub_cfg_get_line(f, buf.data(), c.size, &len, &eof));
    EXPECT_EQ(want.text, std::string(buf.data(), len));
    EXPECT_EQ(want.text.size(), len);
    // The last byte of the given size must be zero even after a short line. It starts as 'Z', so
    // the reader has to write it.
    EXPECT_EQ('\0', buf[c.size - 1]);
    EXPECT_EQ('\0', buf[len]);
    EXPECT_EQ(want.eof, eof);
    for (size_t g = c.size; g < buf.size(); ++g) EXPECT_EQ('Z', buf[g]);

    char* key = nullptr;
    char* value = nullptr;
    // The split comes after the buffer checks because the splitter receives a writable buffer and
    // may change it.
    ASSERT_EQ(want.split, pub_cfg_get_param_and_value(buf.data(), &key, &value));
    if (want.split == ERR_NONE) {
      EXPECT_EQ(want.key, key);
      EXPECT_EQ(want.value, value);
    }
  }
  fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Lines, PubCfgCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(PubCfg, BadArgumentsWriteNothing) {
  FILE* f = tmpfile();
  ASSERT_NE(nullptr, f);
  fputs("k=v\n", f);
  rewind(f);
  char buf[8];
  memset(buf, 'Z', sizeof buf);
  uint32_t len = 7, eof = 7;
  // Each call has one wrong argument and the others valid, so a refusal can come only from that
  // one.
  EXPECT_EQ(ERR_INVALID_PARAM, pub_cfg_get_line(f, buf, 0, &len, &eof));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_cfg_get_line(nullptr, buf, sizeof buf, &len, &eof));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_cfg_get_line(f, nullptr, sizeof buf, &len, &eof));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_cfg_get_line(f, buf, sizeof buf, nullptr, &eof));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_cfg_get_line(f, buf, sizeof buf, &len, nullptr));
  EXPECT_EQ(7u, len);
  EXPECT_EQ(7u, eof);
  for (char ch : buf) EXPECT_EQ('Z', ch);
  // Nothing was consumed either.
  ASSERT_EQ(ERR_NONE, pub_cfg_get_line(f, buf, sizeof buf, &len, &eof));
  EXPECT_STREQ("k=v", buf);
  fclose(f);

  char line[] = "k=v";
  char* k = nullptr;
  char* v = nullptr;
  EXPECT_EQ(ERR_INVALID_PARAM, pub_cfg_get_param_and_value(nullptr, &k, &v));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_cfg_get_param_and_value(line, nullptr, &v));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_cfg_get_param_and_value(line, &k, nullptr));
  // The equals sign is still there, so the refused calls did not cut the line.
  EXPECT_STREQ("k=v", line);
}

}  // namespace
