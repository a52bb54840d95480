// Parameter parsers of tavd's AT commands and the error builder's texts in every CMEE mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tavd/at_param.h"
#include "tavd/response.h"

namespace {

// Parameters are told apart by commas, and quotes do not shield one: "\"a,b\"\r" gives 2. Counting
// ends at the first CR, and in "5,6" the last parameter is left out because no CR follows it,
// which gives 1.
TEST(AtParam, ParamNumber) {
  struct {
    const char* text;
    int count;
  } cases[] = {
      {"", 0},          {"\r", 0},       {"\x1a" "5\r", 0}, {"5\r", 1},     {"5,6\r", 2},
      {"5,\r", 1},      {",5\r", 1},     {",\r", 0},        {"1,2,3\r", 3}, {"1,2,\r", 3},
      {"5,6", 1},       {"\"a,b\"\r", 2}, {"5\r,6", 1},
  };
  for (const auto& c : cases) {
    // 99 is no expected count, so a result of 0 must have been written by the call.
    uint8_t count = 99;
    EXPECT_EQ(sc_atiext_parse_param_number(c.text, &count), 0) << c.text;
    EXPECT_EQ(count, c.count) << ::testing::PrintToString(std::string(c.text));
  }
  uint8_t count = 0;
  EXPECT_EQ(sc_atiext_parse_param_number(nullptr, &count), -1);
  EXPECT_EQ(sc_atiext_parse_param_number("1\r", nullptr), -1);
}

// One "L"-style walk with a single scalar output of 32 bits (letters H and L).
struct WalkCase {
  const char* format;
  const char* text;
  int32_t rc;
  uint32_t value;     // expected output (untouched: 0xDEAD)
  ptrdiff_t stop;     // cursor offset after the walk
};

// On failure the cursor stays at the offending character: "4294967296" stops at offset 9, on the
// digit that would overflow. The output may have changed by then, as "1x" returns -1 with 1
// stored, so callers must look at the return code before using the value.
TEST(AtParam, ThirtyTwoBitLetters) {
  const WalkCase cases[] = {
      {"L", "4294967295\r", 0, 4294967295u, 10},
      {"L", "4294967296\r", -1, 0xDEAD, 9},
      {"L", "1x\r", -1, 1, 1},
      {"l", "7\r", 0, 7, 1},
      {"L", "\r", 0, 0xDEAD, 0},
      {"L", "", 0, 0xDEAD, 0},
      {"L", ",\r", 0, 0xDEAD, 1},
      {"L", "5,6\r", 0, 5, 2},  // the format is used up: 6 is ignored
      {"L", "-1\r", -1, 0, 0},
      {"H", "ff,\r", 0, 0xFF, 3},
      {"h", "DeadBeef\r", 0, 0xDEADBEEF, 8},
      {"H", "123456789\r", -1, 0xDEAD, 8},
      {"H", "12g\r", -1, 0xDEAD, 2},
      {"Q", "1\r", -1, 0xDEAD, 0},
  };
  for (const WalkCase& c : cases) {
    std::string text = c.text;
    char* cursor = &text[0];
    uint32_t value = 0xDEAD;
    EXPECT_EQ(sc_atiext_parse(&cursor, c.format, &value), c.rc) << c.format << " " << c.text;
    EXPECT_EQ(value, c.value) << c.format << " " << c.text;
    // A comma is consumed but a CR is not: "5,6\r" stops at 2, past the comma, and "7\r" stops at
    // 1, on the CR.
    EXPECT_EQ(cursor - &text[0], c.stop) << c.format << " " << c.text;
  }
}

TEST(AtParam, NarrowLettersAndTheirLimits) {
  struct {
    char letter;
    const char* text;
    int32_t rc;
    uint32_t value;
  } cases[] = {
      {'I', "127\r", 0, 127},   {'I', "128\r", -1, 0},      {'i', "0\r", 0, 0},
      {'J', "32767\r", 0, 32767}, {'J', "32768\r", -1, 0},
      {'U', "255\r", 0, 255},   {'U', "256\r", -1, 0},      {'u', "00012\r", 0, 12},
      {'V', "65535\r", 0, 65535}, {'V', "65536\r", -1, 0},  {'v', "x\r", -1, 0},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    char* cursor = &text[0];
    const char format[2] = {c.letter, 0};
    uint32_t got = 0;
    int32_t rc;
    // The letter decides how many bytes the parser writes, so the variable's type has to match it.
    if (c.letter == 'I' || c.letter == 'i' || c.letter == 'U' || c.letter == 'u') {
      uint8_t v = 0;
      rc = sc_atiext_parse(&cursor, format, &v);
      got = v;
    } else {
      uint16_t v = 0;
      rc = sc_atiext_parse(&cursor, format, &v);
      got = v;
    }
    EXPECT_EQ(rc, c.rc) << c.letter << " " << c.text;
    // The value in a failing row is a filler and is not compared.
    if (c.rc == 0) {
      EXPECT_EQ(got, c.value) << c.letter << " " << c.text;
    }
  }
}

TEST(AtParam, EmptyAndMissingParametersLeaveOutputs) {
  std::string text = "5,\r";
  char* cursor = &text[0];
  uint8_t a = 0xEE, b = 0xEE;
  EXPECT_EQ(sc_atiext_parse(&cursor, "UU", &a, &b), 0);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 0xEE);

  // Assigning may move the string's storage, so the cursor has to be taken again.
  text = ",7\r";
  cursor = &text[0];
  a = b = 0xEE;
  EXPECT_EQ(sc_atiext_parse(&cursor, "UU", &a, &b), 0);
  EXPECT_EQ(a, 0xEE);
  EXPECT_EQ(b, 7);

  text = "1,,3\r";
  cursor = &text[0];
  uint8_t c3 = 0xEE;
  a = b = 0xEE;
  // The fourth letter finds no parameter left. That is no error, but its pointer still has to be
  // passed.
  EXPECT_EQ(sc_atiext_parse(&cursor, "UUUU", &a, &b, &c3, &a), 0);
  EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(c3, 3);
}

// S reads a quoted string and D a bare word. In "\"a\"b\",1\r" the quote at offset 2 is followed
// by b and stays text, the one at 4 closes the string, and the cursor stops at 6, past the comma.
TEST(AtParam, StringsAndWords) {
  struct {
    char letter;
    int max;
    const char* text;
    int32_t rc;
    const char* out;  // nullptr: untouched
    ptrdiff_t stop;
  } cases[] = {
      {'S', 3, "\"abc\"\r", 0, "abc", 5},
      {'S', 3, "\"abcd\"\r", -1, nullptr, 4},
      {'S', 8, "\"a\"b\",1\r", 0, "a\"b", 6},  // a quote not before , or CR is text
      {'S', 8, "\"a,b\"\r", 0, "a,b", 5},
      {'S', 8, "\"ab\r", -1, nullptr, 4},  // ends before its closing quote
      {'S', 8, "ab\"\r", -1, nullptr, 0},  // no opening quote
      {'s', 0, "\"\"\r", 0, "", 2},
      {'D', 3, "abc,1\r", 0, "abc", 4},
      {'D', 3, "abcd\r", -1, nullptr, 4},  // too long: the cursor still moves
      {'d', 8, "a b\r", 0, "a b", 3},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    char* cursor = &text[0];
    char out[16];
    // The fill shows how far the parser wrote; the zero in the last byte keeps string comparisons
    // inside the array.
    memset(out, 'Z', sizeof(out));
    out[15] = 0;
    const char format[2] = {c.letter, 0};
    EXPECT_EQ(sc_atiext_parse(&cursor, format, c.max, out), c.rc) << c.text;
    if (c.out == nullptr) {
      // Text that is too long or badly quoted is refused whole, with nothing copied.
      EXPECT_EQ(out[0], 'Z') << c.text;
    } else {
      EXPECT_STREQ(out, c.out) << c.text;
    }
    EXPECT_EQ(cursor - &text[0], c.stop) << c.text;
    // Never more than max characters and a zero byte.
    EXPECT_EQ(out[c.max + 1], 'Z') << c.text;
  }
}

TEST(AtParam, MixedFormat) {
  std::string text = "\"name\",1F,200,word\r";
  char* cursor = &text[0];
  char name[8] = {0}, word[8] = {0};
  uint32_t hex = 0;
  uint8_t u = 0;
  // S and D take a maximum and a buffer, H and U a pointer alone. The maximum of 7 leaves the
  // eighth byte for the zero.
  EXPECT_EQ(sc_atiext_parse(&cursor, "SHUD", 7, name, &hex, &u, 7, word), 0);
  EXPECT_STREQ(name, "name");
  EXPECT_EQ(hex, 0x1Fu);
  EXPECT_EQ(u, 200);
  EXPECT_STREQ(word, "word");
  EXPECT_EQ(*cursor, '\r');
}

// A large number is no error here. Ten digits are used at most and the result is clamped:
// "9999999999," gives 2147483647, and "12345678901" gives 1234567890 with its eleventh digit
// dropped.
TEST(AtParam, SignedDecimal) {
  struct {
    const char* text;
    int32_t rc, value;
  } cases[] = {
      {"", -1, 0},       {",", -1, 0},         {"\r", -1, 0},    {"007,", 0, 7},
      {"-5\r", 0, -5},   {"12-3\r", 0, 12},    {"1a", -1, 0},    {"127", 0, 127},
      {"9999999999,", 0, 2147483647},          {"12345678901", 0, 1234567890},
  };
  for (const auto& c : cases) {
    int32_t v = -77;
    EXPECT_EQ(dvq_at_parse_int(c.text, &v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(dvq_at_parse_int(nullptr, nullptr), -1);
}

class CmeError : public ::testing::Test {
 protected:
  // The mode is global, so it is put back to numeric for the tests that run afterwards.
  void TearDown() override { atiext_set_cmee_mode(ATIEXT_CMEE_NUMERIC); }
  static std::string build(uint8_t mode, int32_t code) {
    g_atiext_dte_settings.cmee_mode = mode;
    atiext_at_rsp_st rsp{};
    EXPECT_EQ(sc_atiext_cme_error(&rsp, code), 0);
    std::string out(rsp.str, rsp.len);
    // The builder allocates str and leaves freeing it to the caller, so the text is copied out
    // first.
    free(rsp.str);
    return out;
  }
};

TEST_F(CmeError, EveryModeAndCode) {
  struct {
    int32_t code;
    const char* text;  // mode 2 text
  } cases[] = {
      {100, "unknown\r\n"},
      {10, "SIM not inserted\r\n"},
      {0, "phone failure\r\n"},
      {32, "network not allowed - emergency calls only\r\n"},
      {48, "hidden key required"},
      {5, "unknown\r\n"},      // empty entry
      {57, "unknown\r\n"},     // entries that hold other codes' texts
      {80, "unknown\r\n"},
      {93, "unknown\r\n"},
      {94, "unknown\r\n"},
      {257, "unknown\r\n"},
      {703, "first input PIN/PIN2/PUK/PUK2 is invalid value\r\n"},
      {709, "SIM type incompatible\r\n"},
      {800, "The maximal length of numbers exceed 20\r\n"},
      {806, "The maximal length of subaddress exceed 44\r\n"},
      {65280, "reserved\r\n"},
      {65283, "parameters error\r\n"},
      {65284, "unknown\r\n"},
      {-1, "unknown\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build(ATIEXT_CMEE_PLAIN, c.code), "\r\nERROR\r\n") << c.code;
    EXPECT_EQ(build(ATIEXT_CMEE_NUMERIC, c.code),
              "\r\n+CME ERROR: " + std::to_string(c.code) + "\r\n")
        << c.code;
    // A mode outside the named ones behaves like the numeric one.
    EXPECT_EQ(build(7, c.code), "\r\n+CME ERROR: " + std::to_string(c.code) + "\r\n") << c.code;
    // The builder adds CR LF even to texts that bring their own: code 10 ends in two line ends,
    // code 48 in one.
    EXPECT_EQ(build(ATIEXT_CMEE_TEXT, c.code), std::string("\r\n+CME ERROR: ") + c.text + "\r\n")
        << c.code;
  }
}

TEST_F(CmeError, Code100InEveryMode) {
  EXPECT_EQ(build(ATIEXT_CMEE_PLAIN, 100), "\r\nERROR\r\n");
  EXPECT_EQ(build(ATIEXT_CMEE_NUMERIC, 100), "\r\n+CME ERROR: 100\r\n");
  EXPECT_EQ(build(ATIEXT_CMEE_TEXT, 100), "\r\n+CME ERROR: unknown\r\n\r\n");
  EXPECT_EQ(sc_atiext_cme_error(nullptr, 100), -1);
}

}  // namespace
