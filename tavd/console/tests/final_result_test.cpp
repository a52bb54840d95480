// Final result codes in the answers at-console waits for, fed whole and a byte at a time.
#include "final_result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* what;
  std::string answer;
  bool final_result;
  // Also when fed a byte at a time. A numeric code's CR, or the prompt, ends an answer when
  // nothing follows it yet: in pieces, the text after them comes too late to tell.
  bool in_pieces = true;
};

const Case kCases[] = {
    {"OK", "\r\nOK\r\n", true},
    {"text then OK", "\r\n+CSQ: 24,99\r\n\r\nOK\r\n", true},
    {"ERROR", "\r\nERROR\r\n", true},
    {"CME error", "\r\n+CME ERROR: 10\r\n", true},
    {"CME error text", "\r\n+CME ERROR: SIM not inserted\r\n", true},
    {"CMS error", "\r\n+CMS ERROR: 500\r\n", true},
    {"NO CARRIER", "\r\nNO CARRIER\r\n", true},
    {"CONNECT", "\r\nCONNECT\r\n", true},
    {"CONNECT with rate", "\r\nCONNECT 150000000\r\n", true},
    {"BUSY", "\r\nBUSY\r\n", true},
    {"NO ANSWER", "\r\nNO ANSWER\r\n", true},
    {"NO DIALTONE", "\r\nNO DIALTONE\r\n", true},
    {"text prompt", "\r\n> ", true},
    {"numeric OK", "0\r", true},
    {"numeric text then OK", "+CSQ: 24,99\r\n0\r", true},
    {"numeric ERROR", "4\r", true},
    {"numeric NO CARRIER", "3\r", true},
    {"digit text then numeric OK", "1\r\n0\r", true, false},
    {"echo then OK", "AT+CGMR\r\r\nV1\r\n\r\nOK\r\n", true},
    {"changed line feed character", "\r\x01OK\r\x01", true},
    {"text only", "\r\n+CSQ: 24,99\r\n", false},
    {"OK not yet ended", "\r\nOK", false},
    {"OK inside text", "\r\n+X: OK\r\n", false},
    {"OKAY", "\r\nOKAY\r\n", false},
    {"CONNECTED", "\r\nCONNECTED\r\n", false},
    {"digit line of text", "1\r\n", false, false},
    {"RING is no final result", "2\r", false},
    {"three digits", "000\r", false},
    {"echo alone", "AT+CGMR\r", false},
    {"prompt inside text", "\r\n> x", false, false},
};

TEST(AtConsoleFinalResult, WholeAnswers) {
  for (const Case& c : kCases) {
    at_console::FinalResultWatch w;
    EXPECT_EQ(w.feed(c.answer.data(), c.answer.size()), c.final_result) << c.what;
  }
}

TEST(AtConsoleFinalResult, AnswersInPieces) {
  for (const Case& c : kCases) {
    if (!c.in_pieces) continue;
    at_console::FinalResultWatch w;
    bool done = false;
    for (char b : c.answer) done = w.feed(&b, 1);
    EXPECT_EQ(done, c.final_result) << c.what;
  }
}

TEST(AtConsoleFinalResult, ResetStartsOver) {
  at_console::FinalResultWatch w;
  ASSERT_TRUE(w.feed("\r\nOK\r\n", 6));
  EXPECT_TRUE(w.done());
  w.reset();
  EXPECT_FALSE(w.done());
  EXPECT_FALSE(w.feed("\r\nOK", 4));
  EXPECT_TRUE(w.feed("\r\n", 2));
}

}  // namespace
