// Result-code formatting, the CMEE mode 0 replacement and the modem error texts.
#include <gtest/gtest.h>

#include <string>

#include "tavd/response.h"

namespace {

// Takes the text by value, so the formatter can rewrite this copy in place. The returned length
// cuts off what the rewrite leaves behind: six bytes of "\r\nOK\r\n" shrink to "0\r" with n = 2.
std::string format(std::string text, uint8_t v, uint8_t s3, uint8_t s4) {
  const uint32_t n = atiext_format_result_codes_with(reinterpret_cast<uint8_t*>(text.data()),
                                                     static_cast<uint32_t>(text.size()), v, s3, s4);
  return text.substr(0, n);
}

TEST(ResponseFormat, ResultCodes) {
  // 13 and 10 are CR and LF. With v = 1 the text stays and s3 and s4 replace its CR and LF; with v
  // = 0 a known code becomes its digit followed by s3 alone. Only the first code of a chunk is
  // replaced, as the row with two OKs shows.
  struct {
    std::string in;
    uint8_t v, s3, s4;
    std::string out;
  } cases[] = {
      {"\r\nOK\r\n", 0, 13, 10, "0\r"},
      {"\r\nERROR\r\n", 0, 13, 10, "4\r"},
      {"\r\nNO CARRIER\r\n", 0, 13, 10, "3\r"},
      {"\r\n+CGMR: 1.0\r\n\r\nOK\r\n", 0, 13, 10, "+CGMR: 1.0\r\n0\r"},
      // What follows a replaced code stays, nothing stale goes out.
      {"\r\nOK\r\n\r\n+CREG: 1\r\n", 0, 13, 10, "0\r\r\n+CREG: 1\r\n"},
      {"\r\nOK\r\n\r\nOK\r\n", 0, 13, 10, "0\r\r\nOK\r\n"},
      {"\r\n", 0, 13, 10, "\r\n"},
      {"\r\nOK\r\n", 1, 13, 10, "\r\nOK\r\n"},
      {"\r\nOK\r\n", 1, '#', '$', "#$OK#$"},
      {"\r\nOK\r\n", 0, '#', 10, "0#"},
      {"", 0, 13, 10, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.in, c.v, c.s3, c.s4), c.out) << c.in;
  }
}

TEST(ResponseFormat, CmeErrorToPlain) {
  // A line cut off before its number or line end is still replaced. The shortest such row has 14
  // bytes against 9 for "\r\nERROR\r\n", so the result fits in place.
  struct {
    std::string in, out;
  } cases[] = {
      {"\r\n+CME ERROR: 10\r\n", "\r\nERROR\r\n"},
      {"\r\n+CPIN: READY\r\n\r\n+CME ERROR: 3\r\nrest", "\r\n+CPIN: READY\r\n\r\nERROR\r\nrest"},
      {"\r\n+CME ERROR: 10", "\r\nERROR\r\n"},
      {"\r\n+CME ERROR: ", "\r\nERROR\r\n"},
      {"\r\nOK\r\n", "\r\nOK\r\n"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    const uint32_t n =
        atiext_cme_error_to_plain(reinterpret_cast<uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
    // s keeps its old size after the call, so only its first n bytes are compared.
    EXPECT_EQ(s.substr(0, n), c.out) << c.in;
  }
}

TEST(ResponseFormat, ModemErrorTexts) {
  // Many rows sit on the edges of the translated ranges: 32 and 33, 82 and 83, 264 and 265, 65283
  // and 65284. The compare is exact, so the text for 48 must come without a line end.
  struct {
    int32_t n;
    const char* text;  // nullptr: not translated
  } cases[] = {
      {0, "phone failure\r\n"},
      {10, "SIM not inserted\r\n"},
      {32, "network not allowed - emergency calls only\r\n"},
      {5, nullptr},
      {33, nullptr},
      {83, nullptr},
      {-1, nullptr},
      {-100, nullptr},
      {48, "hidden key required"},
      {57, "unknown\r\n"},
      {73, "unknown\r\n"},
      {82, "unknown\r\n"},
      {100, "unknown\r\n"},
      {134, "service option temporarily out of order (#34)\r\n"},
      {257, "network rejected supserv request\r\n"},
      {264, "unknown network message\r\n"},
      {265, nullptr},
      {703, "first input PIN/PIN2/PUK/PUK2 is invalid value\r\n"},
      {709, "SIM type incompatible\r\n"},
      {800, "The maximal length of numbers exceed 20\r\n"},
      {806, "The maximal length of subaddress exceed 44\r\n"},
      {65280, "The maximal length of numbers exceed 20\r\n"},
      {65283, "The maximal length of numbers exceed 80\r\n"},
      {65284, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = atiext_modem_error_text(c.n);
    if (c.text == nullptr) {
      EXPECT_EQ(got, nullptr) << c.n;
    } else {
      ASSERT_NE(got, nullptr) << c.n;
      EXPECT_STREQ(got, c.text) << c.n;
    }
  }
}

TEST(ResponseFormat, ParseIntBounded) {
  // A minus sign counts only in front, so "12-3" stops at 12. A number needs a digit at its start,
  // and reading ends after ten digits.
  struct {
    std::string text;
    int32_t rc, value;
  } cases[] = {
      {"10\r\n", 0, 10}, {"-5,", 0, -5}, {"007,", 0, 7}, {"12-3\r", 0, 12},
      {"", -1, 0},       {"x", -1, 0},   {",5", -1, 0},  {"12345678901", 0, 1234567890},
  };
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(atiext_parse_int_bounded(reinterpret_cast<const uint8_t*>(c.text.data()),
                                       static_cast<uint32_t>(c.text.size()), &v),
              c.rc)
        << c.text;
    // The value is checked only on success; what a failed parse leaves in v is not fixed by this
    // test.
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // The end of the text ends the number even without a terminator.
  int32_t v = 0;
  // Length 2 hides the 5, so a parser that read past its bound would give 105.
  EXPECT_EQ(atiext_parse_int_bounded(reinterpret_cast<const uint8_t*>("105"), 2, &v), 0);
  EXPECT_EQ(v, 10);
}

TEST(ResponseFormat, FindIsBounded) {
  // The searched line fills bytes 0 to 5. Length 5 cuts off its last byte and must give -1, while
  // X at index 6 needs length 7.
  const char text[] = "\r\nOK\r\nX";
  EXPECT_EQ(atiext_find_text(reinterpret_cast<const uint8_t*>(text), 6, "\r\nOK\r\n"), 0);
  EXPECT_EQ(atiext_find_text(reinterpret_cast<const uint8_t*>(text), 5, "\r\nOK\r\n"), -1);
  EXPECT_EQ(atiext_find_text(reinterpret_cast<const uint8_t*>(text), 7, "X"), 6);
}

}  // namespace
