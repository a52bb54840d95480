// Messages, atoms, frames and the frame checksum.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fxt/fxt_msg.h"

namespace {

// Copies the first len bytes of the record. The caller gives len instead of the copy taking
// r.length, so a test can compare just the head of a longer frame.
std::vector<uint8_t> bytes_of(const fxt_record_st& r, uint32_t len) {
  return std::vector<uint8_t>(r.data, r.data + len);
}

TEST(FxtCrc, KnownValues) {
  // Empty input gives 0, which fits a checksum that starts at zero and has no final inversion.
  EXPECT_EQ(0u, fxt_frame_crc32(nullptr, 0));
  EXPECT_EQ(0xB37F2436u, fxt_frame_crc32(reinterpret_cast<const uint8_t*>("abc"), 3));
  // These are the first 12 bytes of the pre-response frame. Their checksum 0x1DEE4A76 reappears in
  // the PreResponse test as the trailer 76 4A EE 1D, low byte first.
  const uint8_t head[12] = {0xAA, 0xBB, 0xCC, 0xDD, 0x08, 0, 0, 0, 0x02, 0x02, 0, 0};
  EXPECT_EQ(0x1DEE4A76u, fxt_frame_crc32(head, sizeof(head)));
}

TEST(FxtFrame, PreResponse) {
  fxt_record_st r;
  fxt_fill_pre_rsp(&r);
  const std::vector<uint8_t> want = {0xAA, 0xBB, 0xCC, 0xDD, 0x08, 0x00, 0x00, 0x00,
                                     0x02, 0x02, 0x00, 0x00, 0x76, 0x4A, 0xEE, 0x1D};
  EXPECT_EQ(16u, r.length);
  EXPECT_EQ(want, bytes_of(r, r.length));
}

TEST(FxtFrame, WrapAndUnwrap) {
  fxt_record_st r = {};
  fxt_msg_init(r.data, 3);
  fxt_msg_add_int(r.data, 1, 0);
  ASSERT_EQ(ERR_NONE, fxt_convert_app_2_pc(&r));
  // The message is a 6-byte head plus a 9-byte integer atom, 15 bytes. Framing adds 12 bytes in
  // front and a 4-byte checksum behind, so 31 in all. The frame's length field holds 0x17 = 23,
  // the message plus 8.
  ASSERT_EQ(15u + 16u, r.length);
  const std::vector<uint8_t> head = {0xAA, 0xBB, 0xCC, 0xDD, 0x17, 0, 0, 0, 2, 0, 0, 0,
                                     0x0F, 0x00, 0xBB, 0x03};
  EXPECT_EQ(head, bytes_of(r, 16));
  const uint32_t crc = fxt_frame_crc32(r.data, 27);
  // The checksum covers head and message, bytes 0 to 26, and is stored low byte first. The top
  // byte is widened before the shift because a value of 0x80 or more would not fit a signed int.
  EXPECT_EQ(crc, static_cast<uint32_t>(r.data[27] | r.data[28] << 8 | r.data[29] << 16 |
                                       static_cast<uint32_t>(r.data[30]) << 24));
  // The checksum and the length field are not checked when unwrapping.
  r.data[27] ^= 0xFF;
  r.data[4] = 0x99;
  ASSERT_EQ(ERR_NONE, fxt_convert_pc_2_app(&r));
  // The length comes from the record, 31 - 16 = 15. The altered length field, 0x99, would have
  // given 153 - 8 = 145.
  EXPECT_EQ(15u, r.length);
  EXPECT_EQ(3, fxt_msg_get_id(r.data));
  EXPECT_EQ(0, fxt_msg_get_bool(r.data, 1));
}

TEST(FxtFrame, UnwrapLimits) {
  struct Case {
    uint32_t length;
    bool magic;
    int32_t want;
  };
  // 16 bytes are framing with no message, so 17 is the shortest frame accepted, and 4097 is one
  // byte more than a record may hold. The length is set after the fill, which would otherwise
  // leave it at 16.
  const Case cases[] = {{0, true, ERR_INVALID_PARAM},     {16, true, ERR_OPERATION_FAILED},
                        {17, true, ERR_NONE},             {17, false, ERR_OPERATION_FAILED},
                        {4097, true, ERR_OPERATION_FAILED}};
  for (const Case& c : cases) {
    fxt_record_st r = {};
    if (c.magic) fxt_fill_pre_rsp(&r);
    r.length = c.length;
    EXPECT_EQ(c.want, fxt_convert_pc_2_app(&r)) << c.length << " magic " << c.magic;
  }
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_convert_pc_2_app(nullptr));
}

TEST(FxtFrame, WrapLimits) {
  fxt_record_st r = {};
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_convert_app_2_pc(&r));  // empty message
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_convert_app_2_pc(nullptr));
  r.length = FXT_FRAME_MSG_MAX + 1;
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_convert_app_2_pc(&r));
  // The largest message plus the 16 bytes of framing fills the record exactly; one byte more is
  // refused above.
  r.length = FXT_FRAME_MSG_MAX;
  EXPECT_EQ(ERR_NONE, fxt_convert_app_2_pc(&r));
  EXPECT_EQ(FXT_MSG_MAX, r.length);
}

TEST(FxtMsg, BuildsAtoms) {
  uint8_t m[FXT_MSG_MAX];
  fxt_msg_init(m, 0x42);
  EXPECT_EQ(ERR_NONE, fxt_msg_add_int(m, 1, -2));
  EXPECT_EQ(ERR_NONE, fxt_msg_add_byte(m, 2, 7));
  EXPECT_EQ(ERR_NONE, fxt_msg_add_string(m, 3, "ab"));
  EXPECT_EQ(ERR_NONE, fxt_msg_add_bytes(m, 4, "\x01\x02", 2));
  // A null string or null data counts as success but appends no atom, even with a length of 3: ids
  // 5 and 6 are absent from the expected bytes.
  EXPECT_EQ(ERR_NONE, fxt_msg_add_string(m, 5, nullptr));
  EXPECT_EQ(ERR_NONE, fxt_msg_add_bytes(m, 6, nullptr, 3));
  // The atoms take 9 + 6 + 7 + 7 = 29 bytes, the 0x1D in the head. With the 6-byte head the total
  // is 35, the 0x23 in front. Both counts must grow with each append.
  const std::vector<uint8_t> want = {0x23, 0x00, 0xBB, 0x42, 0x1D, 0x00,
                                     0xEE, 1, 1, 4, 0, 0xFE, 0xFF, 0xFF, 0xFF,
                                     0xEE, 2, 4, 1, 0, 7,
                                     0xEE, 3, 2, 2, 0, 'a', 'b',
                                     0xEE, 4, 3, 2, 0, 1, 2};
  EXPECT_EQ(want, std::vector<uint8_t>(m, m + want.size()));
  EXPECT_EQ(0x23, fxt_msg_get_length(m));
  EXPECT_EQ(0, fxt_msg_get_length(nullptr));
  EXPECT_EQ(0, fxt_msg_get_id(nullptr));
}

TEST(FxtMsg, AppendPastTheMessageIsRefused) {
  uint8_t m[FXT_MSG_MAX];
  fxt_msg_init(m, 1);
  // Sized so that exactly 5 bytes stay free, enough for an atom head and no value.
  std::vector<uint8_t> big(FXT_MSG_MAX - FXT_MSG_HEAD_LEN - FXT_ATOM_HEAD_LEN - 5, 0x55);
  ASSERT_EQ(ERR_NONE, fxt_msg_add_bytes(m, 9, big.data(), static_cast<uint32_t>(big.size())));
  const uint16_t total = fxt_msg_get_length(m);
  std::vector<uint8_t> before(m, m + FXT_MSG_MAX);
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_msg_add_int(m, 1, 5));  // 9 bytes, 5 left
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_msg_add_bytes(m, 2, "abcde", 5));
  // The whole buffer is compared, so a refused append must not leave even a partial atom behind
  // the message's end.
  EXPECT_EQ(before, std::vector<uint8_t>(m, m + FXT_MSG_MAX));
  EXPECT_EQ(ERR_NONE, fxt_msg_add_bytes(m, 2, "", 0));
  EXPECT_EQ(total + 5, fxt_msg_get_length(m));
  EXPECT_EQ(FXT_MSG_MAX, fxt_msg_get_length(m));
}

TEST(FxtMsg, Readers) {
  uint8_t m[FXT_MSG_MAX];
  fxt_msg_init(m, 9);
  fxt_msg_add_int(m, 1, 11);
  fxt_msg_add_int(m, 1, 22);
  fxt_msg_add_string(m, 3, "hello");
  fxt_msg_add_bytes(m, 5, "\x34\x12", 2);
  fxt_msg_add_bytes(m, 6, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  EXPECT_EQ(11, fxt_msg_get_int(m, 1));  // the first of two
  // A value shorter than four bytes is read low byte first and zero-extended; from a longer one
  // only the first four bytes count.
  EXPECT_EQ(0x1234, fxt_msg_get_int(m, 5));
  EXPECT_EQ(0x04030201, fxt_msg_get_int(m, 6));
  EXPECT_EQ(0, fxt_msg_get_int(m, 99));
  // A missing atom reads as true here, while the integer reader gives 0, so callers cannot take 1
  // as proof that the atom exists.
  EXPECT_EQ(1, fxt_msg_get_bool(m, 99));
  char buf[16];
  // With size 0 the result is the room needed including the terminator, 5 + 1. Otherwise it is the
  // number of characters copied without it, so a buffer of 5 yields 4.
  EXPECT_EQ(6u, fxt_msg_get_string(m, 3, buf, 0));
  EXPECT_EQ(5u, fxt_msg_get_string(m, 3, buf, 6));
  EXPECT_STREQ("hello", buf);
  EXPECT_EQ(4u, fxt_msg_get_string(m, 3, buf, 5));
  EXPECT_STREQ("hell", buf);
  EXPECT_EQ(0u, fxt_msg_get_string(m, 3, nullptr, 5));
  EXPECT_EQ(0u, fxt_msg_get_string(m, 99, buf, 5));
  uint8_t b[4];
  // Size 0 asks for the full value length; otherwise the count copied is returned, cut to the
  // buffer.
  EXPECT_EQ(8u, fxt_msg_get_bytes(m, 6, b, 0));
  EXPECT_EQ(4u, fxt_msg_get_bytes(m, 6, b, sizeof(b)));
  EXPECT_EQ(0, memcmp(b, "\x01\x02\x03\x04", 4));
  EXPECT_EQ(0u, fxt_msg_get_bytes(m, 99, b, sizeof(b)));
}

TEST(FxtMsg, WalkStopsAtAForeignByte) {
  uint8_t m[FXT_MSG_MAX];
  fxt_msg_init(m, 9);
  fxt_msg_add_int(m, 1, 11);
  fxt_msg_add_int(m, 2, 22);
  // The first atom takes 9 bytes after the head, so this is where the second begins. Atoms before
  // the damage stay readable.
  m[FXT_MSG_HEAD_LEN + 9] = 0xEF;  // the second atom's marker
  EXPECT_EQ(11, fxt_msg_get_int(m, 1));
  EXPECT_EQ(0, fxt_msg_get_int(m, 2));
  EXPECT_EQ(nullptr, fxt_msg_find_atom(m, 2));
}

// A value length pointing past the 4096-byte message reads nothing outside it (the record is
// followed by guard bytes that a sanitizer build would report).
TEST(FxtMsg, ValuePastTheMessageReadsNothing) {
  std::vector<uint8_t> heap(FXT_MSG_MAX);
  uint8_t* m = heap.data();
  fxt_msg_init(m, 9);
  // An atom near the end whose value length runs 100 bytes past the message.
  const uint32_t pos = FXT_MSG_MAX - 20;
  m[0] = static_cast<uint8_t>(FXT_MSG_MAX & 0xFF);
  m[1] = static_cast<uint8_t>(FXT_MSG_MAX >> 8);
  // The body length claims 65535 bytes, so it cannot serve as the bound that keeps the walk inside
  // the message.
  m[4] = 0xFF;
  m[5] = 0xFF;
  // Each empty atom is 5 bytes, and 814 of them lead from offset 6 exactly to 4076, so the walk
  // does arrive at the bad atom.
  for (uint32_t p = FXT_MSG_HEAD_LEN; p < pos; p += 5) {  // empty atoms up to it
    m[p] = 0xEE;
    m[p + 1] = 50;
    m[p + 2] = 3;
  }
  m[pos] = 0xEE;
  m[pos + 1] = 7;
  m[pos + 2] = 3;
  // The value would start at 4081, where only 15 bytes remain, so the atom is treated as missing
  // and each reader returns its default.
  m[pos + 3] = 120;
  m[pos + 4] = 0;
  char buf[200];
  uint8_t raw[200];
  EXPECT_EQ(nullptr, fxt_msg_find_atom(m, 7));
  EXPECT_EQ(0, fxt_msg_get_int(m, 7));
  EXPECT_EQ(1, fxt_msg_get_bool(m, 7));
  EXPECT_EQ(0u, fxt_msg_get_bytes(m, 7, raw, sizeof(raw)));
  EXPECT_EQ(0u, fxt_msg_get_string(m, 7, buf, sizeof(buf)));
}

TEST(FxtHexLog, LongBurstIsCut) {
  std::vector<uint8_t> burst(300, 0xAB);
  char text[FXT_HEX_TEXT_SIZE];
  fxt_hex_text(burst.data(), 300, text, sizeof(text));
  EXPECT_EQ(std::string(500, 'A').size() + 3, strlen(text));
  std::string want;
  for (int i = 0; i < 250; i++) want += "AB";
  EXPECT_EQ(want + "...", std::string(text));
  const uint8_t small[] = {0x00, 0x1F, 0xF0};
  EXPECT_STREQ("001FF0", fxt_hex_text(small, 3, text, sizeof(text)));
  // 250 bytes is the longest burst shown whole: 500 digits and no dots.
  std::vector<uint8_t> exact(250, 0x01);
  fxt_hex_text(exact.data(), 250, text, sizeof(text));
  EXPECT_EQ(500u, strlen(text));
}

}  // namespace
