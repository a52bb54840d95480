// Line splitting, backspace editing and line routing of data distribution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavd/distribution.h"

namespace {

struct SplitCase {
  const char* name;
  std::string input;
  // True when the previous read ended in the middle of a line, so the first line here completes
  // it.
  bool tail_unfinished;
  uint8_t s3;
  uint8_t s4;
  std::vector<std::string> lines;
};

// Takes the input by value because the splitter rewrites it in place. Spans are offsets into that
// edited copy, which is why "AT#ATI#" with S3 set to '#' yields lines ending in CR.
std::vector<std::string> split(std::string input, bool tail_unfinished, uint8_t s3, uint8_t s4) {
  std::vector<dt_line_span_st> spans;
  auto* bytes = reinterpret_cast<uint8_t*>(input.data());
  dt_split_input_lines(bytes, static_cast<uint32_t>(input.size()), s3, s4, tail_unfinished,
                       &spans);
  std::vector<std::string> out;
  for (const auto& s : spans) {
    EXPECT_LE(s.start + s.length, input.size());
    out.emplace_back(input.substr(s.start, s.length));
  }
  return out;
}

TEST(DistributionSplit, Table) {
  // The explicit length keeps the embedded zero byte, where a plain literal would be cut off.
  const std::string nul("AT\r\0AT\r", 7);
  const std::string nul_mid("AT\0\r", 4);
  // In "AT\r\nATI\r" the LF at offset 3 is skipped, giving spans 0+3 and 4+4. With an unfinished
  // tail the LF after the first line is kept and opens the second line instead.
  const SplitCase cases[] = {
      {"bare AT", "AT\r", false, 13, 10, {"AT\r"}},
      {"CR LF is one line end", "AT\r\nATI\r", false, 13, 10, {"AT\r", "ATI\r"}},
      {"trailing CR LF", "AT\r\n", false, 13, 10, {"AT\r"}},
      {"unfinished last byte", "A", false, 13, 10, {"A"}},
      {"lone LF", "\n", false, 13, 10, {}},
      {"ends in LF without CR", "AB\n", false, 13, 10, {}},
      {"LF inside a line", "AB\nC", false, 13, 10, {"AB\nC"}},
      {"Ctrl-Z ends a line, LF after it is not skipped", "AT\x1A\nX\r", false, 13, 10,
       {"AT\x1A", "\nX\r"}},
      {"two CRs", "AT\r\r", false, 13, 10, {"AT\r", "\r"}},
      {"CR LF LF", "AT\r\n\n", false, 13, 10, {"AT\r"}},
      {"joined line keeps its LF", "\r\nAT\r", true, 13, 10, {"\r", "\nAT\r"}},
      {"only the first line is joined", "T\r\nAT\r\nB", true, 13, 10, {"T\r", "\nAT\r", "B"}},
      {"zero byte stops the scan", nul, false, 13, 10, {"AT\r"}},
      {"zero byte drops the open line", nul_mid, false, 13, 10, {}},
      {"S3 ends a line", "AT#ATI#", false, '#', 10, {"AT\r", "ATI\r"}},
      {"S4 is skipped after CR", "AT\r$ATI\r", false, 13, '$', {"AT\r", "ATI\r"}},
      {"empty input", "", false, 13, 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.input, c.tail_unfinished, c.s3, c.s4), c.lines) << c.name;
  }
}

TEST(DistributionSplit, ReplacesS3AndS4InPlace) {
  std::string in = "AT#$";
  std::vector<dt_line_span_st> spans;
  // The '$' is skipped as part of the line end, yet it is still rewritten to LF in the buffer.
  dt_split_input_lines(reinterpret_cast<uint8_t*>(in.data()), 4, '#', '$', false, &spans);
  EXPECT_EQ(in, "AT\r\n");
}

TEST(DistributionSplit, LineFinished) {
  EXPECT_TRUE(dt_line_is_finished(reinterpret_cast<const uint8_t*>("AT\r"), 3));
  EXPECT_TRUE(dt_line_is_finished(reinterpret_cast<const uint8_t*>("AT\x1A"), 3));
  EXPECT_FALSE(dt_line_is_finished(reinterpret_cast<const uint8_t*>("AT"), 2));
  // An empty line has no last byte to test and counts as unfinished.
  EXPECT_FALSE(dt_line_is_finished(reinterpret_cast<const uint8_t*>(""), 0));
}

// Each S5 byte removes itself and the byte before it, if there is one. In "AB\b\b\b\r" two of them
// erase B and A, the third finds nothing, and the CR remains. With S5 at 0x7F, "\b" is ordinary
// data.
TEST(DistributionSplit, Backspace) {
  struct {
    std::string in;
    uint8_t s5;
    std::string out;
  } cases[] = {
      {"AB\bC\r", 8, "AC\r"},
      {"\bA\r", 8, "A\r"},
      {"\b\bA\r", 8, "A\r"},
      {"AB\b\b\b\r", 8, "\r"},
      {"ATX\x7FI\r", 0x7F, "ATI\r"},
      {"AT\bI\r", 0x7F, "AT\bI\r"},
  };
  for (auto& c : cases) {
    std::string s = c.in;
    const uint32_t n =
        dt_apply_backspace(reinterpret_cast<uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), c.s5);
    // Only the first n bytes are the edited line; what follows in the buffer is left over from
    // before the edit.
    EXPECT_EQ(s.substr(0, n), c.out) << c.in;
  }
}

// Mixed case matters only for the bare command: "aT\r" goes to the modem, but "aT+CGMR\r" goes to
// the handler. "AT" CR is answered even behind other bytes, as in "xxAT\r", and "+++" needs no
// line end.
TEST(DistributionSplit, Route) {
  struct {
    std::string line;
    dt_line_route_e route;
  } cases[] = {
      {"AT\r", DT_LINE_ANSWER_OK},       {"at\r", DT_LINE_ANSWER_OK},
      {"At\r", DT_LINE_TO_MODEM},        {"aT\r", DT_LINE_TO_MODEM},
      {"ATI\r", DT_LINE_TO_HANDLER},     {"at+cgmr\r", DT_LINE_TO_HANDLER},
      {"aT+CGMR\r", DT_LINE_TO_HANDLER}, {"+++", DT_LINE_TO_HANDLER},
      {"+++\r", DT_LINE_TO_HANDLER},     {"++\r", DT_LINE_TO_MODEM},
      {"xxAT\r", DT_LINE_ANSWER_OK},     {"\nAT\r", DT_LINE_ANSWER_OK},
      {"hello\x1A", DT_LINE_TO_MODEM},   {"ATE0\x1A", DT_LINE_TO_HANDLER},
      {"\r", DT_LINE_TO_MODEM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dt_classify_line(reinterpret_cast<const uint8_t*>(c.line.data()),
                               static_cast<uint32_t>(c.line.size())),
              c.route)
        << c.line;
  }
}

}  // namespace
