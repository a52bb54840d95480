/*
 * Checks the text layout of log lines, the priority letters, the cut of long messages and the
 * result of the print calls. The layout tests format with a fixed time and fixed ids, then split
 * the result into lines, so that only the date and hour depend on the host's time zone.
 */
#include <android/log.h>
#include <android_host/log_format.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    // Every line must end in a newline; the break below then stops the loop, as there is no next
    // start.
    EXPECT_NE(nl, std::string::npos) << "unterminated line";
    if (nl == std::string::npos) break;
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string format(int prio, const char* tag, const char* text) {
  static char buf[16384];
  timespec when{1700000000, 123456789};
  size_t n = board_log_format(buf, sizeof buf, &when, 4321, 4322, prio, tag, text);
  // Builds the string from the returned length, so a wrong count shows up in the tests.
  return std::string(buf, n);
}

// A trailing newline adds no line, but an empty line in the middle counts: "a\n\nb" gives three
// lines, the second with an empty body.
TEST(LogFormat, ThreadtimeLinesPerTextLine) {
  struct Case {
    const char* text;
    std::vector<std::string> bodies;
  } cases[] = {
      {"hello", {"hello"}},
      {"one\ntwo", {"one", "two"}},
      {"ends\n", {"ends"}},
      {"", {""}},
      {"a\n\nb", {"a", "", "b"}},
  };
  // 123456789 ns is cut to .123, and each four-digit id is padded to width 5, hence the two spaces
  // before it.
  const std::regex header(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.123  4321  4322 I kt-tag: (.*)$)");
  for (const auto& c : cases) {
    auto lines = lines_of(format(ANDROID_LOG_INFO, "kt-tag", c.text));
    ASSERT_EQ(lines.size(), c.bodies.size()) << c.text;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, header)) << lines[i];
      EXPECT_EQ(m[1].str(), c.bodies[i]);
    }
  }
}

TEST(LogFormat, PriorityLetters) {
  EXPECT_EQ(board_log_prio_char(ANDROID_LOG_VERBOSE), 'V');
  EXPECT_EQ(board_log_prio_char(ANDROID_LOG_DEBUG), 'D');
  EXPECT_EQ(board_log_prio_char(ANDROID_LOG_WARN), 'W');
  EXPECT_EQ(board_log_prio_char(ANDROID_LOG_ERROR), 'E');
  EXPECT_EQ(board_log_prio_char(ANDROID_LOG_FATAL), 'F');
  EXPECT_EQ(board_log_prio_char(99), '?');
}

TEST(LogFormat, LongTextIsCutAndSmallBufferRefused) {
  std::string big(3 * BOARD_LOG_MSG_MAX, 'x');
  std::string out = format(ANDROID_LOG_ERROR, "t", big.c_str());
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 1u);
  // The first ": " ends the header, because the colons in the time are followed by digits. What
  // remains after those two characters is the body.
  EXPECT_EQ(lines[0].size() - lines[0].find(": ") - 2, static_cast<size_t>(BOARD_LOG_MSG_MAX));

  char tiny[8];
  timespec when{0, 0};
  // The header alone is longer than 8 bytes, so no line fits and the buffer holds an empty string.
  EXPECT_EQ(board_log_format(tiny, sizeof tiny, &when, 1, 1, ANDROID_LOG_INFO, "t", "text"), 0u);
  EXPECT_EQ(tiny[0], '\0');
}

TEST(LogFormat, WriteWithoutBoardLogDoesNotFail) {
  // No /dev/log/main on the host: the message still counts as written (to stderr).
  EXPECT_GT(__android_log_print(ANDROID_LOG_INFO, "unit", "value %d", 5), 0);
  // The buffer id does not change where the message goes, so this takes the same path as the call
  // above.
  EXPECT_GT(__android_log_buf_print(LOG_ID_RADIO, ANDROID_LOG_INFO, "unit", "radio %s", "x"), 0);
}

}  // namespace
