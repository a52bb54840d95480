// Exact bytes of the telephony interface records and the codec's bounds checks.
#include <dwp/dwp_records.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes request(int32_t id, int32_t serial, const std::vector<std::string>& strings) {
  uint8_t buf[dwp::kRecordBufferSize] = {};
  // Writing starts at offset 4 to leave room for the length word, which finish_request fills in
  // once the final size is known.
  dwp::RecordWriter w = dwp::record_writer(buf, sizeof(buf), 4, dwp::kClientStringBound);
  dwp::writer_put_int(&w, id);
  dwp::writer_put_int(&w, serial);
  dwp::writer_put_int(&w, static_cast<int32_t>(strings.size()));
  for (const auto& s : strings) dwp::writer_put_string(&w, s.data(), s.size());
  dwp::finish_request(buf, w.len);
  return Bytes(buf, buf + w.len);
}

TEST(Records, ExactBytes) {
  // Lengths are big-endian and leave out their own four bytes. "12345" takes 4 + 12 + 4 + 5 + 3
  // fill = 28 bytes, so the length is 24. "12345678" needs no fill and comes to the same 24.
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"request without parameters", request(1, 7, {}),
       {0, 0, 0, 12, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
      {"empty string", request(2, 1, {""}),
       {0, 0, 0, 16, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"4-byte string", request(2, 1, {"1234"}),
       {0, 0, 0, 20, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, '1', '2', '3', '4'}},
      {"5-byte string", request(2, 1, {"12345"}),
       {0, 0, 0, 24, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, '1', '2', '3', '4', '5', 0, 0, 0}},
      {"8-byte string", request(2, 1, {"12345678"}),
       {0, 0, 0, 24, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, '1', '2', '3', '4', '5', '6', '7', '8'}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  uint8_t answer[dwp::kResponseHeaderSize];
  size_t n = dwp::put_response_header(answer, 62, 7, 0, 0);
  // Unlike a request, an answer has a little-endian length word: 16 for the 20-byte header.
  EXPECT_EQ(Bytes(answer, answer + n),
            (Bytes{16, 0, 0, 0, 62, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Records, StringWriterBounds) {
  // The 0xAA fill makes a stray write visible.
  std::vector<uint8_t> buf(dwp::kRecordBufferSize, 0xAA);
  std::string text(100, 'x');
  // Start offset plus length at the bound is accepted, one more is refused untouched.
  EXPECT_EQ(dwp::write_string(buf.data(), buf.size(), dwp::kDaemonStringBound - 100, text.data(),
                              100, dwp::kDaemonStringBound), 104);
  // Start plus length is one over the bound here. The 104 above is the length word plus 100 bytes
  // that need no fill.
  EXPECT_EQ(dwp::write_string(buf.data(), buf.size(), dwp::kDaemonStringBound - 99, text.data(),
                              100, dwp::kDaemonStringBound), dwp::DWP_E_STRING_TOO_LONG);
  // The library bound leaves no room for padding past the buffer.
  EXPECT_EQ(dwp::write_string(buf.data(), buf.size(), dwp::kClientStringBound - 5, text.data(), 5,
                              dwp::kClientStringBound), dwp::DWP_E_STRING_TOO_LONG);
  // Start plus length equals the client bound and is already refused, where the daemon bound
  // accepts equality. The refusal comes before any byte is written.
  EXPECT_EQ(buf[dwp::kClientStringBound - 5], 0xAA);
  // Four bytes from offset 5 would end at 9, past the 8-byte buffer.
  EXPECT_EQ(dwp::write_int(buf.data(), 8, 5, 1), dwp::DWP_E_STRING_TOO_LONG);
}

TEST(Records, ReadersCheckTheRecordLength) {
  // {len 5 "abcde" pad} {len -1} {len 1000}
  Bytes r = {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xe8, 3, 0, 0};
  char buf[8];
  // Returns the padded size, 4 + 5 + 3 = 12, which is also the offset of the next field.
  EXPECT_EQ(dwp::read_string(r.data(), r.size(), 0, buf, sizeof(buf)), 12);
  EXPECT_STREQ(buf, "abcde");
  // Five characters leave no room for the terminator in 5 bytes; 6 is just enough.
  EXPECT_EQ(dwp::read_string(r.data(), r.size(), 0, buf, 5), dwp::DWP_E_STRING_OVER_BUFFER);
  EXPECT_EQ(dwp::read_string(r.data(), r.size(), 0, buf, 6), 12);
  EXPECT_EQ(dwp::read_string(r.data(), r.size(), 0, nullptr, 0), 12);
  EXPECT_EQ(dwp::read_string(r.data(), r.size(), 12, buf, sizeof(buf)), dwp::DWP_E_SHORT_ANSWER);
  EXPECT_EQ(dwp::read_string(r.data(), r.size(), 16, buf, sizeof(buf)), dwp::DWP_E_SHORT_ANSWER);
  // The text itself ends at 9, but its fill runs to 12, so a 10-byte record is too short.
  EXPECT_EQ(dwp::read_string(r.data(), 10, 0, buf, sizeof(buf)), dwp::DWP_E_SHORT_ANSWER);
  // Only two bytes remain at 18, fewer than a length word.
  EXPECT_EQ(dwp::read_string(r.data(), r.size(), 18, buf, sizeof(buf)), dwp::DWP_E_SHORT_ANSWER);
  int32_t v = 0;
  EXPECT_EQ(dwp::read_int(r.data(), r.size(), 16, &v), 4);
  EXPECT_EQ(v, 1000);
  EXPECT_EQ(dwp::read_int(r.data(), r.size(), 17, &v), dwp::DWP_E_SHORT_ANSWER);
  // Adding 4 to this offset wraps round to 2, so a plain sum compared with the size would wrongly
  // pass.
  EXPECT_EQ(dwp::read_int(r.data(), r.size(), SIZE_MAX - 1, &v), dwp::DWP_E_SHORT_ANSWER);
  Bytes empty = {0, 0, 0, 0};
  buf[0] = 'z';
  EXPECT_EQ(dwp::read_string(empty.data(), empty.size(), 0, buf, sizeof(buf)), 4);
  // An empty string writes nothing, not even a terminator, so callers must set the buffer
  // beforehand.
  EXPECT_EQ(buf[0], 'z');
}

}  // namespace
