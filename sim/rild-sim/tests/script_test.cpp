/*
 * Checks the text notation against exact Parcel bytes, then against the built-in answers, and
 * finally round trip, where request text is encoded and decoded again. The decoding cases rely on
 * encodeItems to build their input.
 */
#include <gtest/gtest.h>
#include <rildsim/script.h>

#include <vector>

namespace {

TEST(RildSimScript, ItemsEncodeToParcelBytes) {
  std::vector<uint8_t> b;
  std::string err;
  ASSERT_TRUE(rildsim::encodeItems(rildsim::splitWords("i:258 n s:A s: w:d800 b:ff"), 0, &b,
                                   &err)) << err;
  // 258 is 0x102, stored low byte first as 2, 1, 0, 0. The four 0xff are the null string's length.
  // Each other string has a length, its units and a terminator, padded to four bytes; the last
  // 0xff stands unpadded.
  std::vector<uint8_t> want = {2, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 'A', 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x00, 0xd8, 0, 0, 0xff};
  EXPECT_EQ(b, want);
  for (const char* bad : {"i:x", "s:%4", "w:12345", "b:f", "q"})
    EXPECT_FALSE(rildsim::encodeItems(rildsim::splitWords(bad), 0, &b, &err)) << bad;
}

TEST(RildSimScript, EveryDefaultAnswerParses) {
  // Numbers without an answer of their own pass too, since an empty text encodes successfully.
  for (int32_t req = 1; req < 400; ++req) {
    std::vector<uint8_t> b;
    std::string err;
    EXPECT_TRUE(rildsim::encodeItems(rildsim::splitWords(rildsim::defaultAnswer(req)), 0, &b, &err))
        << req << ": " << err;
  }
}

TEST(RildSimScript, RequestsDecodeByLayout) {
  struct Case {
    const char* items;
    const char* want;
  } cases[] = {
      {"i:19 i:101", "19 101"},
      {"i:2 i:102 i:1 s:1234", "2 102 i:1 s:1234"},
      {"i:73 i:103 i:1 i:105", "73 103 i:1 i:105"},
      {"i:43 i:104 i:5 s:SC s:1 s:0000 s:7 n", "43 104 i:5 s:SC s:1 s:0000 s:7 n"},
      {"i:154 i:105 s:a%20b", "154 105 s:a%20b"},
      {"i:137 i:109 s:pw", "137 109 s:pw"},
      {"i:136 i:110", "136 110"},
      {"i:19 i:106 i:1", "19 106 extra:4 bad"},
      {"i:2 i:107 i:2 s:x", "2 107 i:2 s:x bad"},
      {"i:999 i:108", "999 108 bad"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b;
    std::string err;
    ASSERT_TRUE(rildsim::encodeItems(rildsim::splitWords(c.items), 0, &b, &err));
    int32_t req = 0, token = 0;
    bool ok = false;
    EXPECT_EQ(rildsim::decodeRequest(b.data(), b.size(), &req, &token, &ok), c.want);
  }
}

}  // namespace
