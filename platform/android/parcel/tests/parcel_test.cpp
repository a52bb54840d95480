/*
 * Checks the exact bytes a Parcel writes for strings and ints, its refusal of malformed strings,
 * and the UTF-8 and UTF-16 converters in both directions. The helpers copy raw buffers into
 * standard containers so that results compare by value. A parcel has one position for writing and
 * reading, so a test goes back to 0 before it reads what it wrote.
 */
#include <binder/Parcel.h>
#include <cutils/jstring.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using android::Parcel;

namespace {

std::vector<uint8_t> bytes(const Parcel& p) { return {p.data(), p.data() + p.dataSize()}; }

std::u16string to16(const char* s) {
  size_t n = 0;
  char16_t* w = strdup8to16(s, &n);
  // The length comes from n, not from a terminator; the copy must be made before the buffer is
  // freed.
  std::u16string out(w, n);
  std::free(w);
  return out;
}

std::string to8(const std::u16string& s) {
  char* c = strndup16to8(s.data(), s.size());
  // Copies up to the first zero byte, so text after an embedded zero does not reach the
  // comparison.
  std::string out(c);
  std::free(c);
  return out;
}

// A string is a little-endian 32-bit count, the UTF-16 units, a zero unit, then zeros up to a
// multiple of 4. "AB" takes 4 + 4 + 2 = 10 bytes, padded to 12; "ABC" takes exactly 12. Null is
// the count -1 alone, which keeps it distinct from the empty string.
TEST(Parcel, StringLayouts) {
  struct Case {
    const char16_t* text;
    size_t len;
    std::vector<uint8_t> want;
  } cases[] = {
      {nullptr, 0, {0xff, 0xff, 0xff, 0xff}},
      {u"", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {u"A", 1, {1, 0, 0, 0, 'A', 0, 0, 0}},
      {u"AB", 2, {2, 0, 0, 0, 'A', 0, 'B', 0, 0, 0, 0, 0}},
      {u"ABC", 3, {3, 0, 0, 0, 'A', 0, 'B', 0, 'C', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Parcel p;
    p.writeString16(c.text, c.len);
    EXPECT_EQ(bytes(p), c.want) << c.len;
    p.setDataPosition(0);
    // No case has length 99, so a read that left n unset would show in the comparison.
    size_t n = 99;
    const char16_t* s = p.readString16Inplace(&n);
    if (c.text == nullptr) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(std::u16string(s, n), std::u16string(c.text, c.len));
    }
    EXPECT_EQ(p.dataAvail(), 0u);
  }
}

TEST(Parcel, IntsAndShortData) {
  Parcel p;
  p.writeInt32(-2);
  p.writeInt32(0x01020304);
  EXPECT_EQ(bytes(p), (std::vector<uint8_t>{0xfe, 0xff, 0xff, 0xff, 4, 3, 2, 1}));
  p.setDataPosition(0);
  EXPECT_EQ(p.readInt32(), -2);
  EXPECT_EQ(p.readInt32(), 0x01020304);
  // A failed read must leave the caller's value alone, while the form without an argument gives 0.
  int32_t v = 7;
  EXPECT_EQ(p.readInt32(&v), android::NOT_ENOUGH_DATA);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(p.readInt32(), 0);
}

TEST(Parcel, MalformedStringsAreRefusedWithoutMoving) {
  const std::vector<std::vector<uint8_t>> bad = {
      {2, 0, 0, 0, 'A', 0, 'B', 0},                  // terminator and padding missing
      {2, 0, 0, 0, 'A', 0, 'B', 0, 'C', 0, 0, 0},    // not terminated
      {0xfe, 0xff, 0xff, 0xff},                      // negative count
      {0xff, 0xff, 0xff, 0x7f, 0, 0},                // largest count
      {0xfe, 0xff, 0xff, 0x7f, 0, 0},                // count far beyond the data
      {1, 0, 0},                                     // short count word
  };
  for (const auto& b : bad) {
    Parcel p;
    p.setData(b.data(), b.size());
    size_t n = 5;
    EXPECT_EQ(p.readString16Inplace(&n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p.dataPosition(), 0u);
  }
}

TEST(Utf, RoundTripsAndRepairs) {
  EXPECT_EQ(to16("abc"), u"abc");
  EXPECT_EQ(to16("\xc3\xa9\xe2\x82\xac"), u"\u00e9\u20ac");
  // U+1F600 minus 0x10000 is 0xF600: its top ten bits give 0xD83D, its low ten 0xDE00.
  EXPECT_EQ(to16("\xf0\x9f\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  EXPECT_EQ(to8(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(to8(std::u16string({0xD83D, 0xDE00})), "\xf0\x9f\x98\x80");
  // Broken input becomes U+FFFD and never runs past its end.
  EXPECT_EQ(to16("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(to16("\xe2\x82"), u"\uFFFD");
  // An overlong form of zero counts as broken and must not yield a zero unit.
  EXPECT_EQ(to16("\xc0\x80"), u"\uFFFD");
  EXPECT_EQ(to8(std::u16string({'a', 0xD800})), "a\xef\xbf\xbd");
  EXPECT_EQ(to8(std::u16string({0xDC00, 'b'})), "\xef\xbf\xbd" "b");
  EXPECT_EQ(to8(std::u16string({'a', 0, 'b'})), "a");
  EXPECT_EQ(strdup8to16(nullptr, nullptr), nullptr);
  EXPECT_EQ(strndup16to8(nullptr, 3), nullptr);
}

}  // namespace
