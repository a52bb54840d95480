// AT^DTTEST forms and the parsers of the dedicated modem answers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fxt/fxt_at.h"
#include "fxt/fxt_msg.h"

namespace {

// Takes the length from the message itself, so a comparison covers the whole encoded message and
// none of the buffer behind it.
std::vector<uint8_t> msg_bytes(const uint8_t* m) {
  return std::vector<uint8_t>(m, m + fxt_msg_get_length(m));
}

// The static buffers are reused by each call, but the command is copied into the returned string,
// so earlier results stay valid. The size comes from len and not from a zero byte.
std::string command_for(const uint8_t* msg, int32_t* rc) {
  static uint8_t bin[FXT_MSG_MAX];
  static char cmd[FXT_MSG_MAX];
  uint32_t len = 0;
  *rc = fxt_build_dttest_command(msg, bin, cmd, &len);
  return std::string(cmd, len);
}

// A command is the message id as two hex digits followed by the atom values. Atom ids and types
// are not sent, so the modem must know the order of the values for each id.
TEST(FxtDttest, RequestForms) {
  uint8_t m[FXT_MSG_MAX];
  int32_t rc = 0;
  fxt_msg_init(m, 7);
  EXPECT_EQ("AT^DTTEST=07\r", command_for(m, &rc));
  EXPECT_EQ(ERR_NONE, rc);

  // 151 is 0x97. The three bytes are preceded by their count as two bytes, low byte first: 97,
  // then 0300, then 010203.
  fxt_msg_init(m, 151);  // lengths before each value
  fxt_msg_add_bytes(m, 3, "\x01\x02\x03", 3);
  EXPECT_EQ("AT^DTTEST=970300010203\r", command_for(m, &rc));

  // 25 is 0x19, a form without lengths. The integer goes out low byte first as 04030201, then AB,
  // then the two letters as 48 and 69 with no ending zero.
  fxt_msg_init(m, 25);
  fxt_msg_add_int(m, 1, 0x01020304);
  fxt_msg_add_byte(m, 2, 0xAB);
  fxt_msg_add_string(m, 3, "Hi");
  EXPECT_EQ("AT^DTTEST=1904030201AB4869\r", command_for(m, &rc));
}

TEST(FxtDttest, RequestSizeLimit) {
  uint8_t m[FXT_MSG_MAX];
  int32_t rc = 0;
  // Command id plus a string value: 2041 bytes of binary form are sent, 2042 refused.
  for (uint32_t bin_len : {2041u, 2042u}) {
    fxt_msg_init(m, 5);
    // The command id takes one byte of the binary form, so the string is one shorter: 2040
    // characters for 2041 bytes.
    std::string v(bin_len - 1, 'x');
    // Adding the atom succeeds for both sizes, which shows that the refusal below comes from
    // building the command and not from the message.
    ASSERT_EQ(ERR_NONE, fxt_msg_add_string(m, 1, v.c_str()));
    const std::string cmd = command_for(m, &rc);
    if (bin_len == 2041) {
      EXPECT_EQ(ERR_NONE, rc);
      // 10 characters for the prefix, two hex digits for each byte and the carriage return: 4093
      // in total.
      EXPECT_EQ(10u + 2 * 2041 + 1, cmd.size());
    } else {
      EXPECT_EQ(ERR_OPERATION_FAILED, rc);
    }
  }
}

// Each case spoils one byte of an otherwise valid message. The offsets follow the layout: 0-1
// total length, 2 head marker 0xBB, 3 command id, 4-5 length of the atoms, then per atom 6 marker
// 0xEE, 7 atom id, 8 value type, 9-10 value length and the value from 11.
TEST(FxtDttest, MalformedRequests) {
  uint8_t m[FXT_MSG_MAX];
  uint8_t out[FXT_MSG_MAX];
  uint32_t len = 0;
  struct Case {
    const char* name;
    uint32_t offset;
    uint8_t value;
  };
  const Case cases[] = {{"head marker", 2, 0xBC},
                        {"atom marker", 6, 0xEF},
                        {"integer length", 9, 2},
                        {"value type", 8, 9},
                        {"length past the message", 9, 200}};
  for (const Case& c : cases) {
    fxt_msg_init(m, 5);
    fxt_msg_add_int(m, 1, 1);
    m[c.offset] = c.value;
    EXPECT_EQ(ERR_OPERATION_FAILED, fxt_convert_req_fxt_data_2_at_data(m, out, sizeof(out), &len))
        << c.name;
  }
  fxt_msg_init(m, 5);
  fxt_msg_add_byte(m, 1, 1);
  // A byte atom must have length 1, so 2 is refused as well.
  m[9] = 2;
  EXPECT_EQ(ERR_OPERATION_FAILED, fxt_convert_req_fxt_data_2_at_data(m, out, sizeof(out), &len));
  fxt_msg_init(m, 5);
  fxt_msg_add_bytes(m, 1, "abcdef", 6);
  // This message is well formed, but the output limit of 4 cannot take its six value bytes.
  EXPECT_EQ(ERR_OPERATION_FAILED, fxt_convert_req_fxt_data_2_at_data(m, out, 4, &len));
}

TEST(FxtDttest, AnswerForms) {
  uint8_t m[FXT_MSG_MAX];
  // Response 8: result 0 and 15 IMEI bytes.
  std::vector<uint8_t> a = {0x08, 0, 0, 0, 0};
  // The bytes run from 0x30 to 0x3E and all differ, so a shifted or reordered copy would not
  // compare equal.
  for (int i = 0; i < 15; i++) a.push_back(static_cast<uint8_t>(0x30 + i));
  ASSERT_EQ(ERR_NONE, fxt_convert_rsp_at_data_2_fxt_data(a.data(), a.size(), m, FXT_MSG_MAX));
  // The total 0x23 is 35: 6 bytes of head and 0x1D = 29 of atoms. Those are 5 + 4 for the result
  // in atom 1 and 5 + 15 for the IMEI in atom 0x15.
  std::vector<uint8_t> want = {0x23, 0x00, 0xBB, 0x08, 0x1D, 0x00, 0xEE, 0x01, 0x01, 0x04,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0xEE, 0x15, 0x03, 0x0F, 0x00};
  want.insert(want.end(), a.begin() + 5, a.end());
  EXPECT_EQ(want, msg_bytes(m));

  // The result is big-endian; an answer that ends after it carries only atom 1.
  const uint8_t r5[] = {0x08, 0, 0, 0, 5};
  ASSERT_EQ(ERR_NONE, fxt_convert_rsp_at_data_2_fxt_data(r5, 5, m, FXT_MSG_MAX));
  EXPECT_EQ(5, fxt_msg_get_int(m, 1));
  // 6 bytes of head, 5 of atom head and 4 of value. No empty second atom is added.
  EXPECT_EQ(15u, fxt_msg_get_length(m));

  // 24: i32 big-endian, u32 little-endian length, bytes.
  const uint8_t r24[] = {24, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x02, 3, 0, 0, 0, 'x', 'y', 'z'};
  ASSERT_EQ(ERR_NONE, fxt_convert_rsp_at_data_2_fxt_data(r24, sizeof(r24), m, FXT_MSG_MAX));
  EXPECT_EQ(0x0102, fxt_msg_get_int(m, 12));
  char s[8];
  // The returned count leaves out the ending zero byte.
  EXPECT_EQ(3u, fxt_msg_get_string(m, 4, s, sizeof(s)));
  EXPECT_STREQ("xyz", s);

  // 152: u16 length.
  const uint8_t r152[] = {152, 0, 0, 0, 0, 2, 0, 0xAA, 0xBB};
  ASSERT_EQ(ERR_NONE, fxt_convert_rsp_at_data_2_fxt_data(r152, sizeof(r152), m, FXT_MSG_MAX));
  uint8_t b[2];
  EXPECT_EQ(2u, fxt_msg_get_bytes(m, 62, b, 2));
  const uint8_t r100[] = {100, 0, 0, 0, 0, 7};
  ASSERT_EQ(ERR_NONE, fxt_convert_rsp_at_data_2_fxt_data(r100, sizeof(r100), m, FXT_MSG_MAX));
  // A single byte after the result is enough for this id, and it reads back as an integer.
  EXPECT_EQ(7, fxt_msg_get_int(m, 41));
}

// Every answer here starts with the id byte, and a whole one has four result bytes next. The
// lengths that follow come from the modem and must be held against the bytes received before
// anything is copied.
TEST(FxtDttest, AnswerLengthsAreChecked) {
  uint8_t m[FXT_MSG_MAX];
  // The second entry is used again by index at the end of the test, so keep the order of this
  // table.
  const std::vector<std::vector<uint8_t>> bad = {
      {0x08, 0, 0},                                  // no whole result
      {0x08, 0, 0, 0, 0, 1, 2, 3},                   // 3 of 15 IMEI bytes
      {48, 0, 0, 0, 0, 0, 0, 0, 0},                  // bytes field of length 0
      {48, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 2},      // length past the bytes received
      {152, 0, 0, 0, 0, 0x00, 0x10, 1},              // u16 length past the bytes received
      {46, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2},            // 64 bytes expected
  };
  for (const auto& a : bad) {
    EXPECT_EQ(ERR_INVALID_PARAM, fxt_convert_rsp_at_data_2_fxt_data(a.data(), a.size(), m, FXT_MSG_MAX))
        << "id " << static_cast<int>(a[0]) << " size " << a.size();
  }
  // A field that fits the bytes but not the message.
  std::vector<uint8_t> big = {48, 0, 0, 0, 0, 0xF8, 0x0F, 0, 0};
  // F8 0F is 0xFF8 = 4088, and exactly that many bytes follow, so the check against the received
  // size passes. The message would need 6 + 9 + 5 + 4088 = 4108 bytes, and that is what gets
  // refused.
  big.resize(big.size() + 0xFF8, 0x11);
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_convert_rsp_at_data_2_fxt_data(big.data(), big.size(), m, FXT_MSG_MAX));
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_convert_rsp_at_data_2_fxt_data(bad[1].data(), bad[1].size(), m, 100));
}

TEST(FxtHex, Decode) {
  uint8_t out[4];
  // Upper and lower case digits are both accepted, and the return value counts bytes, not digits.
  EXPECT_EQ(3, fxt_hex_decode("0aFf10", 6, out, sizeof(out)));
  EXPECT_EQ(0x0A, out[0]);
  EXPECT_EQ(0xFF, out[1]);
  EXPECT_EQ(-1, fxt_hex_decode("0g", 2, out, sizeof(out)));
  EXPECT_EQ(-1, fxt_hex_decode("012", 3, out, sizeof(out)));
  // Ten digits make five bytes, one more than out can take. Nothing is cut to fit: the call fails.
  EXPECT_EQ(-1, fxt_hex_decode("0102030405", 10, out, sizeof(out)));
}

// Frames an information line as the modem does, with the final result OK behind it. The parsers
// are given the whole text, framing included.
std::string ok_answer(const std::string& info) { return "\r\n" + info + "\r\n\r\nOK\r\n"; }

TEST(FxtAnswers, Dmsn) {
  char v[64];
  const std::string s38(38, 'S');
  std::string a = ok_answer("^DMSN: " + s38);
  EXPECT_EQ(38, fxt_parse_dmsn(a.data(), a.size(), v, sizeof(v)));
  EXPECT_EQ(s38, v);
  // 39 characters would fit into v, so the limit of 38 belongs to the serial number and not to the
  // buffer. A longer one is refused, not shortened.
  a = ok_answer("^DMSN: " + s38 + "T");
  EXPECT_EQ(-1, fxt_parse_dmsn(a.data(), a.size(), v, sizeof(v)));
  a = "\r\nOK\r\n";
  EXPECT_EQ(-1, fxt_parse_dmsn(a.data(), a.size(), v, sizeof(v)));
  a = "\r\n^DMSN:   AB\r\n\r\n";  // no final result
  EXPECT_EQ(-1, fxt_parse_dmsn(a.data(), a.size(), v, sizeof(v)));
}

TEST(FxtAnswers, Dmfd) {
  char v[16];
  std::string a = ok_answer("^DMFD: 20261226");
  EXPECT_EQ(8, fxt_parse_dmfd(a.data(), a.size(), v, sizeof(v)));
  EXPECT_STREQ("20261226", v);
  // 15 characters and a zero byte would just fill v, yet the value is refused: a date has its own,
  // lower limit.
  a = ok_answer("^DMFD: 123456789012345");
  EXPECT_EQ(-1, fxt_parse_dmfd(a.data(), a.size(), v, sizeof(v)));
  a = ok_answer("^DMFD: \xFF\xFF");
  EXPECT_EQ(-1, fxt_parse_dmfd(a.data(), a.size(), v, sizeof(v)));
}

TEST(FxtAnswers, Dtoc) {
  // Unlike the text parsers, which return a length, this one returns 0 for success and puts the
  // number in t. The -1 makes an unwritten t visible.
  int32_t t = -1;
  std::string a = ok_answer("^DTOC: 3");
  EXPECT_EQ(0, fxt_parse_dtoc(a.data(), a.size(), &t));
  EXPECT_EQ(3, t);
  // The blank after the colon is optional.
  a = ok_answer("^DTOC:1");
  EXPECT_EQ(0, fxt_parse_dtoc(a.data(), a.size(), &t));
  EXPECT_EQ(1, t);
}

TEST(FxtAnswers, Datomr) {
  struct Case {
    std::string answer;
    int32_t rc;
    int32_t station;
    int32_t result;
    std::string description;
  };
  // With a comma the station may have two digits, as in 12,1. Without one, 52 is read as station 5
  // and result 2. The description is optional and is cut to 127 characters, while a missing
  // station or result fails the whole answer.
  const Case cases[] = {
      {ok_answer("^DATOMR: 12,1,RF calibration"), 0, 12, 1, "RF calibration"},
      {ok_answer("^DATOMR: 3,2"), 0, 3, 2, ""},
      {ok_answer("^DATOMR: 52"), 0, 5, 2, ""},
      {ok_answer("^DATOMR: ,1"), -1, 0, 0, ""},
      {ok_answer("^DATOMR: 7,"), -1, 0, 0, ""},
      {ok_answer("^DATOMR: 1,1," + std::string(200, 'd')), 0, 1, 1, std::string(127, 'd')},
  };
  for (const Case& c : cases) {
    fxt_datomr_st r;
    EXPECT_EQ(c.rc, fxt_parse_datomr(c.answer.data(), c.answer.size(), &r)) << c.answer;
    if (c.rc != 0) continue;
    EXPECT_EQ(c.station, r.station);
    EXPECT_EQ(c.result, r.result);
    EXPECT_EQ(c.description, r.description);
  }
}

TEST(FxtAnswers, Dmcc) {
  // Four numbers are required: the third, 2, is rf_set_num and the fourth, 7, is standby0_rat.
  // With only three numbers the answer is refused.
  fxt_dmcc_st m;
  std::string a = ok_answer("^DMCC: 1,1,2,7");
  ASSERT_EQ(0, fxt_parse_dmcc(a.data(), a.size(), &m));
  EXPECT_EQ(1, m.sim_num);
  EXPECT_EQ(2, m.rf_set_num);
  EXPECT_EQ(7, m.standby0_rat);
  a = ok_answer("^DMCC: 1,1,2");
  EXPECT_EQ(-1, fxt_parse_dmcc(a.data(), a.size(), &m));
  a = ok_answer("^DMCC: " + std::string(39, '1'));
  EXPECT_EQ(-1, fxt_parse_dmcc(a.data(), a.size(), &m));
}

TEST(FxtAnswers, Dcmr) {
  uint8_t v[64];
  struct Case {
    std::string info;
    std::string want;
  };
  // The text after the comma is hex. In the first case the leading 0D is dropped and 4C 31 56 5F
  // 30 31 gives L1V_01. In the second the blanks between digits are skipped and the 0a ends the
  // text, so the 4142 behind it is left out.
  const Case cases[] = {
      {"^DCMR: 17, 0D4C31565F3031", "L1V_01"},
      {"^DCMR: 18,0d48 4c53 0a4142", "HLS"},
      {"^DCMR: 17,414", "A"},  // the unpaired digit is dropped
  };
  for (const Case& c : cases) {
    const std::string a = ok_answer(c.info);
    const int32_t n = fxt_parse_dcmr(a.data(), a.size(), v, sizeof(v));
    ASSERT_GE(n, 0) << c.info;
    EXPECT_EQ(c.want, std::string(reinterpret_cast<char*>(v), n)) << c.info;
  }
  std::string a = ok_answer("^DCMR: 17");
  EXPECT_EQ(-1, fxt_parse_dcmr(a.data(), a.size(), v, sizeof(v)));
  // 410 digits stand for 205 bytes, more than the 64 of v.
  a = ok_answer("^DCMR: 17," + std::string(410, 'A'));
  EXPECT_EQ(-1, fxt_parse_dcmr(a.data(), a.size(), v, sizeof(v)));
}

TEST(FxtAnswers, ControlCharacters) {
  EXPECT_FALSE(fxt_has_control_char("station ok, 100%"));
  // A carriage return ends an AT command line, so text containing one could carry a second command
  // to the modem. Escape and 0x7f count as control characters too.
  EXPECT_TRUE(fxt_has_control_char("a\rAT+CFUN=0"));
  EXPECT_TRUE(fxt_has_control_char("a\x1b"));
  EXPECT_TRUE(fxt_has_control_char("\x7f"));
}

}  // namespace
