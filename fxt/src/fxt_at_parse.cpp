// Binary forms of AT^DTTEST and the parsers of the dedicated modem answers.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fxt/fxt_at.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_msg.h"

namespace {

// Converts bare messages to the binary form that AT^DTTEST carries as hexadecimal, converts the
// modem's binary answers back into messages, and picks values out of its text answers. Outbound,
// fxt_build_dttest_command flattens a message through fxt_convert_req_fxt_data_2_at_data and then
// writes the digits. Inbound, fxt_convert_rsp_at_data_2_fxt_data walks the bytes with a
// bounds-checked Reader and adds atoms chosen by the command id. Most text parsers build on
// fxt_at_info_value, while the DATOMR parser scans its own line. Nothing is remembered between
// calls: results go to buffers the caller owns.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Integers in modem answers come high byte first, while length prefixes come low byte first. The
// bytes 00 00 01 02 give 258 here.
int32_t rd32be(const uint8_t* p) {
  return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) |
                              (static_cast<uint32_t>(p[1]) << 16) |
                              (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The search is bounded by hay_len, so the answer needs no terminating zero; the needle does.
const char* find(const char* hay, size_t hay_len, const char* needle) {
  return static_cast<const char*>(memmem(hay, hay_len, needle, strlen(needle)));
}

// Reads the answer fields after the result, checking each length against what is left.
class Reader {
 public:
  Reader(const uint8_t* d, uint32_t n) : d_(d), n_(n) {}
  bool take(uint32_t len, const uint8_t** out) {
    // Compared by subtraction because pos_ + len could wrap for a length near 2^32 read from the
    // data. This relies on pos_ never passing n_.
    if (len > n_ - pos_) return false;
    *out = d_ + pos_;
    pos_ += len;
    return true;
  }
  bool i32be(int32_t* v) {
    const uint8_t* p = nullptr;
    if (!take(4, &p)) return false;
    *v = rd32be(p);
    return true;
  }
  // A u32 (or u16) little-endian length, then that many bytes; a length of 0 fails.
  bool counted(uint32_t width, const uint8_t** out, uint32_t* len) {
    // The width must be 2 or 4, since anything but 2 is read as four bytes. With width 2, the
    // bytes 03 00 AA BB CC give a length of 3 and a pointer to AA.
    const uint8_t* p = nullptr;
    if (!take(width, &p)) return false;
    *len = width == 2 ? rd16(p) : rd32le(p);
    return *len != 0 && take(*len, out);
  }
  bool done() const { return pos_ >= n_; }
  // Steps over the id byte and the four result bytes. The data must hold at least 5 bytes, or the
  // subtraction in take would wrap.
  void skip_result() { pos_ = 5; }

 private:
  const uint8_t* d_;
  uint32_t n_;
  uint32_t pos_ = 0;
};

}  // namespace

extern "C" {

// Writes the id byte, then the atom values in order with their heads stripped. For id 151 each
// value also gets a two-byte little-endian length in front. A message with id 24 and one integer
// atom holding 05 00 00 00 becomes 18 05 00 00 00, length 5. On failure *length stays 0, though
// out may be partly written.
int32_t fxt_convert_req_fxt_data_2_at_data(const uint8_t* msg, uint8_t* out, uint32_t size,
                                           uint32_t* length) {
  if (msg == nullptr || out == nullptr || length == nullptr || size == 0) return ERR_INVALID_PARAM;
  *length = 0;
  if (msg[2] != FXT_MSG_HEAD_MARK) {
    FXT_LOGE("command head mismatch: %02X != %02X", msg[2], FXT_MSG_HEAD_MARK);
    return ERR_OPERATION_FAILED;
  }
  uint32_t total = rd16(msg);
  // Keeps the walk within FXT_MSG_MAX bytes whatever the 16-bit length field claims; an atom that
  // crosses this limit is refused below.
  if (total > FXT_MSG_MAX) total = FXT_MSG_MAX;
  const uint8_t id = msg[3];
  uint32_t o = 0;
  out[o++] = id;
  uint32_t pos = FXT_MSG_HEAD_LEN;
  while (pos < total) {
    // The atom head has to fit before its type and length bytes may be read.
    if (pos + FXT_ATOM_HEAD_LEN > total) {
      FXT_LOGE("atom runs past the message: %u > %u", pos + FXT_ATOM_HEAD_LEN, total);
      return ERR_OPERATION_FAILED;
    }
    const uint8_t* a = msg + pos;
    if (a[0] != FXT_ATOM_HEAD_MARK) {
      FXT_LOGE("atom head mismatch: %02X != %02X", a[0], FXT_ATOM_HEAD_MARK);
      return ERR_OPERATION_FAILED;
    }
    const uint16_t vlen = rd16(a + 3);
    switch (a[2]) {
      case FXT_ATOM_INT:
        if (vlen != 4) {
          FXT_LOGE("atom length mismatch: %02X != %02X", vlen, 4);
          return ERR_OPERATION_FAILED;
        }
        break;
      case FXT_ATOM_BYTE:
        if (vlen != 1) {
          FXT_LOGE("atom length mismatch: %02X != %02X", vlen, 1);
          return ERR_OPERATION_FAILED;
        }
        break;
      case FXT_ATOM_STRING:
      case FXT_ATOM_BYTES:
        break;
      default:
        FXT_LOGE("unknown atom value type: %02X", a[2]);
        return ERR_OPERATION_FAILED;
    }
    if (pos + FXT_ATOM_HEAD_LEN + vlen > total) {
      FXT_LOGE("atom runs past the message: %u > %u", pos + FXT_ATOM_HEAD_LEN + vlen, total);
      return ERR_OPERATION_FAILED;
    }
    // o never exceeds size, so size - o cannot wrap. A 10-byte value needs 12 bytes under id 151
    // and 10 under other ids.
    const uint32_t need = (id == 151 ? 2u : 0u) + vlen;
    if (need > size - o) {
      FXT_LOGE("binary request does not fit: %u > %u", o + need, size);
      return ERR_OPERATION_FAILED;
    }
    if (id == 151) {
      out[o++] = static_cast<uint8_t>(vlen);
      out[o++] = static_cast<uint8_t>(vlen >> 8);
    }
    memcpy(out + o, a + FXT_ATOM_HEAD_LEN, vlen);
    o += vlen;
    pos += FXT_ATOM_HEAD_LEN + vlen;
  }
  *length = o;
  return ERR_NONE;
}

// Turns id, big-endian result and id-specific fields into a message whose first atom is the
// result. The bytes 1A 00 00 00 00 00 00 00 07 (id 26) give atom 1 = 0 and atom 13 = 7. Bytes left
// after the expected fields are ignored. On failure msg may already hold its head and result, so
// callers must go by the return code.
int32_t fxt_convert_rsp_at_data_2_fxt_data(const uint8_t* data, uint32_t length, uint8_t* msg,
                                           uint32_t size) {
  if (data == nullptr || msg == nullptr || size != FXT_MSG_MAX || length < 5) {
    return ERR_INVALID_PARAM;
  }
  const uint8_t id = data[0];
  fxt_msg_init(msg, id);
  int32_t rc = fxt_msg_add_int(msg, 1, rd32be(data + 1));
  if (rc != ERR_NONE) return rc;
  Reader r(data, length);
  r.skip_result();
  if (r.done()) return ERR_NONE;  // the answer ends after the result
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  int32_t v = 0;
  bool ok = true;
  // Each case reads its fields before adding atoms, so a short answer adds nothing beyond the
  // result. Ids without a case keep just the result and still succeed.
  switch (id) {
    case 8:
      ok = r.take(15, &p) && (rc = fxt_msg_add_bytes(msg, 21, p, 15)) == ERR_NONE;
      break;
    case 24:
      ok = r.i32be(&v) && r.counted(4, &p, &len) &&
           (rc = fxt_msg_add_int(msg, 12, v)) == ERR_NONE &&
           (rc = fxt_msg_add_bytes(msg, 4, p, len)) == ERR_NONE;
      break;
    case 26:
      ok = r.i32be(&v) && (rc = fxt_msg_add_int(msg, 13, v)) == ERR_NONE;
      break;
    case 46:
      ok = r.i32be(&v) && r.take(64, &p) && (rc = fxt_msg_add_int(msg, 19, v)) == ERR_NONE &&
           (rc = fxt_msg_add_bytes(msg, 18, p, 64)) == ERR_NONE;
      break;
    case 48:
    case 62:
    case 114:
      ok = r.counted(4, &p, &len) && (rc = fxt_msg_add_bytes(msg, 4, p, len)) == ERR_NONE;
      break;
    case 60:
      ok = r.i32be(&v) && (rc = fxt_msg_add_int(msg, 24, v)) == ERR_NONE;
      break;
    case 78:
      ok = r.counted(4, &p, &len) && (rc = fxt_msg_add_bytes(msg, 34, p, len)) == ERR_NONE;
      break;
    case 100:
      ok = r.take(1, &p) && (rc = fxt_msg_add_byte(msg, 41, p[0])) == ERR_NONE;
      break;
    case 106:
      ok = r.counted(4, &p, &len) && (rc = fxt_msg_add_bytes(msg, 43, p, len)) == ERR_NONE;
      break;
    case 110:
      ok = r.take(1, &p) && (rc = fxt_msg_add_byte(msg, 44, p[0])) == ERR_NONE;
      break;
    case 152:
    case 221:
      ok = r.counted(2, &p, &len) && (rc = fxt_msg_add_bytes(msg, 62, p, len)) == ERR_NONE;
      break;
    default:
      break;
  }
  if (!ok) {
    FXT_LOGE("modem answer %u does not hold its fields (%u bytes)", id, length);
    // rc is still ERR_NONE when a field was missing or had length 0, so that becomes
    // ERR_INVALID_PARAM; a failed add keeps its own code.
    return rc != ERR_NONE ? rc : ERR_INVALID_PARAM;
  }
  return ERR_NONE;
}

// bin is scratch space and must hold FXT_MSG_MAX bytes, as must cmd. The binary form 18 05 00 00
// 00 becomes "AT^DTTEST=1805000000" plus a carriage return, and *cmd_len is 21, not counting the
// final zero.
int32_t fxt_build_dttest_command(const uint8_t* msg, uint8_t* bin, char* cmd, uint32_t* cmd_len) {
  if (cmd_len == nullptr || cmd == nullptr || bin == nullptr) return ERR_INVALID_PARAM;
  *cmd_len = 0;
  uint32_t n = 0;
  if (fxt_convert_req_fxt_data_2_at_data(msg, bin, FXT_MSG_MAX, &n) != ERR_NONE) {
    return ERR_OPERATION_FAILED;
  }
  static const char kHead[] = "AT^DTTEST=";
  const long head = sizeof(kHead) - 1;
  // The 2 stands for the carriage return and the terminating zero.
  if (!(head + static_cast<long>(n) * 2 + 2 < static_cast<long>(FXT_MSG_MAX))) {
    FXT_LOGE("(%ld + %ld * 2 + 2) < %d", head, static_cast<long>(n), FXT_MSG_MAX);
    return ERR_OPERATION_FAILED;
  }
  memcpy(cmd, kHead, head);
  static const char kDigits[] = "0123456789ABCDEF";
  uint32_t o = static_cast<uint32_t>(head);
  for (uint32_t i = 0; i < n; i++) {
    cmd[o++] = kDigits[bin[i] >> 4];
    cmd[o++] = kDigits[bin[i] & 0xF];
  }
  cmd[o++] = '\r';
  cmd[o] = '\0';
  *cmd_len = o;
  return ERR_NONE;
}

// Accepts digit pairs of either case and no separators: "1aF0" gives 1A F0 and returns 2. Empty
// text returns 0, and an odd length returns -1. Bytes decoded before a bad digit stay in out.
int32_t fxt_hex_decode(const char* text, size_t text_len, uint8_t* out, size_t size) {
  if (text == nullptr || out == nullptr || text_len % 2 != 0 || text_len / 2 > size) return -1;
  for (size_t i = 0; i < text_len; i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return static_cast<int32_t>(text_len / 2);
}

// Copies the text between prefix and the final OK, without leading blanks or trailing line ends.
// With prefix "\r\n^DMSN:", the answer "\r\n^DMSN: ABC\r\n\r\nOK\r\n" yields "ABC" and 3. An
// answer without OK gives -1, and an empty value gives 0.
int32_t fxt_at_info_value(const char* answer, size_t answer_len, const char* prefix, char* out,
                          size_t size) {
  if (answer == nullptr || prefix == nullptr || out == nullptr || size == 0) return -1;
  out[0] = '\0';
  const char* p = find(answer, answer_len, prefix);
  if (p == nullptr) return -1;
  const char* end_all = answer + answer_len;
  p += strlen(prefix);
  while (p < end_all && (*p == ' ' || *p == '\t')) p++;
  // The value may itself end with the line end that starts the final result.
  const char* ok = find(p, static_cast<size_t>(end_all - p), "\r\nOK\r\n");
  if (ok == nullptr) return -1;
  const char* e = ok;
  while (e - p >= 2 && e[-2] == '\r' && e[-1] == '\n') e -= 2;
  const size_t len = static_cast<size_t>(e - p);
  // A long value is cut, but its full length is returned so that callers can notice: with size 40,
  // a 50-character value stores 39 and returns 50.
  const size_t n = len < size - 1 ? len : size - 1;
  memcpy(out, p, n);
  out[n] = '\0';
  return static_cast<int32_t>(len);
}

// Reads station, result and description from one line and does not need a final OK. "12,1,good"
// gives station 12, result 1 and "good".
int32_t fxt_parse_datomr(const char* answer, size_t answer_len, fxt_datomr_st* out) {
  if (answer == nullptr || out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  static const char kPrefix[] = "\r\n^DATOMR: ";
  const char* p = find(answer, answer_len, kPrefix);
  if (p == nullptr) return -1;
  p += strlen(kPrefix);
  const char* end = find(p, static_cast<size_t>(answer + answer_len - p), "\r\n");
  if (end == nullptr) return -1;
  // Station of two digits, else of one ("52" is station 5, result 2).
  auto digit = [end](const char* q) { return q < end && isdigit(static_cast<unsigned char>(*q)); };
  // q stays null until a width fits. Two digits are tried first, so "123" is station 12 with
  // result 3.
  const char* q = nullptr;
  for (int width = 2; width >= 1 && q == nullptr; width--) {
    const char* s = p;
    int station = 0;
    bool ok = true;
    for (int i = 0; i < width && ok; i++) {
      ok = digit(s);
      if (ok) station = station * 10 + (*s++ - '0');
    }
    if (!ok) continue;
    if (s < end && *s == ',') s++;
    if (!digit(s)) continue;
    out->station = station;
    out->result = *s++ - '0';
    q = s;
  }
  if (q == nullptr) return -1;
  p = q;
  if (p < end && *p == ',') p++;
  size_t n = static_cast<size_t>(end - p);
  // The cut leaves the last byte of the cleared structure as terminator.
  if (n > sizeof(out->description) - 1) n = sizeof(out->description) - 1;
  memcpy(out->description, p, n);
  return 0;
}

// Needs four comma-separated numbers. strtok_r merges neighbouring commas, so "1,,2,3" has three
// tokens and fails; fields read before a failure keep their values.
int32_t fxt_parse_dmcc(const char* answer, size_t answer_len, fxt_dmcc_st* out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  char value[40];
  const int32_t len = fxt_at_info_value(answer, answer_len, "\r\n^DMCC:", value, sizeof(value));
  if (len < 0 || len >= 39) return -1;
  int32_t* fields[] = {&out->sim_num, &out->standby_num, &out->rf_set_num, &out->standby0_rat};
  static const char* const kNames[] = {"sim_num", "standby_num", "rf_set_num", "standby0_rat"};
  char* save = nullptr;
  char* tok = strtok_r(value, ",", &save);
  for (int i = 0; i < 4; i++) {
    if (tok == nullptr) {
      FXT_LOGE("%s is null!!!", kNames[i]);
      return -1;
    }
    *fields[i] = static_cast<int32_t>(strtol(tok, nullptr, 10));
    tok = strtok_r(nullptr, ",", &save);
  }
  return 0;
}

// Accepts at most 38 characters that also fit in out. A refused value may still have been copied
// there, cut to size.
int32_t fxt_parse_dmsn(const char* answer, size_t answer_len, char* out, size_t size) {
  const int32_t len = fxt_at_info_value(answer, answer_len, "\r\n^DMSN:", out, size);
  return (len < 0 || len >= 39 || static_cast<size_t>(len) >= size) ? -1 : len;
}

// Accepts at most 14 characters. An empty value passes with 0, while one that starts with byte FF
// is refused.
int32_t fxt_parse_dmfd(const char* answer, size_t answer_len, char* out, size_t size) {
  const int32_t len = fxt_at_info_value(answer, answer_len, "\r\n^DMFD:", out, size);
  if (len < 0 || len >= 15 || static_cast<size_t>(len) >= size) return -1;
  if (len > 0 && static_cast<unsigned char>(out[0]) == 0xFF) return -1;
  return len;
}

// strtol stops at the first character that is no digit, so "2,1" gives 2 and an empty value gives
// 0.
int32_t fxt_parse_dtoc(const char* answer, size_t answer_len, int32_t* sim_type) {
  char value[40];
  const int32_t len = fxt_at_info_value(answer, answer_len, "\r\n^DTOC:", value, sizeof(value));
  if (len < 0 || len >= 39 || sim_type == nullptr) return -1;
  *sim_type = static_cast<int32_t>(strtol(value, nullptr, 10));
  return 0;
}

// Decodes the hexadecimal text after the first comma, dropping a leading "0D" and stopping at
// "0A". The value "1,0D41420A" gives the bytes 41 42 and returns 2.
int32_t fxt_parse_dcmr(const char* answer, size_t answer_len, uint8_t* out, size_t size) {
  if (out == nullptr) return -1;
  char value[410];
  const int32_t len = fxt_at_info_value(answer, answer_len, "\r\n^DCMR:", value, sizeof(value));
  const char* comma = len >= 0 ? strchr(value, ',') : nullptr;
  if (len < 0 || len >= 409 || comma == nullptr) {
    FXT_LOGE("DCMR-query's result[%s] is invalid", len >= 0 ? value : "");
    return -1;
  }
  const char* p = comma + 1;
  while (*p == ' ' || *p == '\t') p++;
  if (p[0] == '0' && (p[1] == 'D' || p[1] == 'd')) p += 2;
  const char* end = p + strlen(p);
  for (const char* q = p; q + 1 < end; q++) {
    if (q[0] == '0' && (q[1] == 'a' || q[1] == 'A')) {
      end = q;
      break;
    }
  }
  size_t n = 0;
  int hi = -1;
  for (; p < end; p++) {
    const int v = hex_value(*p);
    // Characters that are no hexadecimal digits are passed over, so "41 42" decodes like "4142". A
    // single digit left at the end is dropped.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
      continue;
    }
    if (n >= size) break;
    out[n++] = static_cast<uint8_t>(hi << 4 | v);
    hi = -1;
  }
  return static_cast<int32_t>(n);
}

int fxt_has_control_char(const char* text) {
  for (const char* p = text; p != nullptr && *p != '\0'; p++) {
    // Without the unsigned type, bytes from 0x80 up could turn negative where char is signed and
    // be taken for control characters.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) return 1;
  }
  return 0;
}

}  // extern "C"
