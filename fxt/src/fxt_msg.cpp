// Messages, atoms, frames and the frame checksum.
#include "fxt/fxt_msg.h"

#include <stdio.h>
#include <string.h>

namespace {

// Bytes are combined low first by hand, so p needs no alignment and the host's byte order does not
// matter: 08 01 reads as 0x0108, 264.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The atom goes where the message's total length says the message ends, so fxt_msg_init must have
// run on msg first. A repeated id is appended like any other, but fxt_msg_find_atom then still
// returns the earlier atom.
int32_t append_atom(uint8_t* msg, uint8_t atom_id, uint8_t type, const void* value, uint32_t len) {
  if (msg == nullptr) return ERR_INVALID_PARAM;
  const uint32_t total = rd16(msg);
  // len is tested on its own before it enters the sum, since a huge len could wrap the 32-bit
  // addition and pass the size check.
  if (total < FXT_MSG_HEAD_LEN || len > FXT_MSG_MAX ||
      total + FXT_ATOM_HEAD_LEN + len > FXT_MSG_MAX) {
    return ERR_INVALID_PARAM;
  }
  uint8_t* a = msg + total;
  a[0] = FXT_ATOM_HEAD_MARK;
  a[1] = atom_id;
  a[2] = type;
  wr16(a + 3, len);
  if (len > 0) memcpy(a + FXT_ATOM_HEAD_LEN, value, len);
  const uint32_t new_total = total + FXT_ATOM_HEAD_LEN + len;
  // Both lengths must change together: the total tells the next append where to write, and the
  // atom length at offset 4 tells fxt_msg_find_atom where to stop.
  wr16(msg, new_total);
  wr16(msg + 4, new_total - FXT_MSG_HEAD_LEN);
  return ERR_NONE;
}

// Value of the first matching atom; false when there is none inside the message.
bool find_value(const uint8_t* msg, uint8_t atom_id, const uint8_t** value, uint16_t* len) {
  const uint8_t* a = fxt_msg_find_atom(msg, atom_id);
  if (a == nullptr) return false;
  *len = rd16(a + 3);
  *value = a + FXT_ATOM_HEAD_LEN;
  return true;
}

// dflt answers for a missing atom and also supplies the upper bytes of a short value. With dflt 1,
// a one-byte value 0 gives 0, but an empty value leaves 1. Bytes beyond the fourth are ignored.
int32_t read_int(const uint8_t* msg, uint8_t atom_id, uint32_t dflt) {
  const uint8_t* v = nullptr;
  uint16_t len = 0;
  if (!find_value(msg, atom_id, &v, &len)) return static_cast<int32_t>(dflt);
  const uint32_t n = len < 4 ? len : 4;
  for (uint32_t i = 0; i < n; i++) {
    dflt &= ~(0xFFu << (8 * i));
    dflt |= static_cast<uint32_t>(v[i]) << (8 * i);
  }
  return static_cast<int32_t>(dflt);
}

struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
  }
};

const uint8_t kPreRsp[16] = {0xAA, 0xBB, 0xCC, 0xDD, 0x08, 0x00, 0x00, 0x00,
                             0x02, 0x02, 0x00, 0x00, 0x76, 0x4A, 0xEE, 0x1D};

}  // namespace

extern "C" {

// Clears FXT_MSG_MAX bytes whatever the message will hold, so the buffer must be at least that
// large. The atom length starts at 0 through this clearing.
void fxt_msg_init(uint8_t* msg, uint8_t id) {
  if (msg == nullptr) return;
  memset(msg, 0, FXT_MSG_MAX);
  wr16(msg, FXT_MSG_HEAD_LEN);
  msg[2] = FXT_MSG_HEAD_MARK;
  msg[3] = id;
}

int32_t fxt_msg_add_int(uint8_t* msg, uint8_t atom_id, int32_t value) {
  uint8_t v[4];
  wr32(v, static_cast<uint32_t>(value));
  return append_atom(msg, atom_id, FXT_ATOM_INT, v, 4);
}

int32_t fxt_msg_add_byte(uint8_t* msg, uint8_t atom_id, uint8_t value) {
  return append_atom(msg, atom_id, FXT_ATOM_BYTE, &value, 1);
}

// Null data counts as success and adds nothing, whereas a non-null pointer with length 0 adds an
// atom with an empty value.
int32_t fxt_msg_add_bytes(uint8_t* msg, uint8_t atom_id, const void* data, uint32_t length) {
  if (msg == nullptr) return ERR_INVALID_PARAM;
  if (data == nullptr) return ERR_NONE;
  return append_atom(msg, atom_id, FXT_ATOM_BYTES, data, length);
}

// The terminating NUL is not stored, which is why fxt_msg_get_string adds room for it.
int32_t fxt_msg_add_string(uint8_t* msg, uint8_t atom_id, const char* text) {
  if (msg == nullptr) return ERR_INVALID_PARAM;
  if (text == nullptr) return ERR_NONE;
  return append_atom(msg, atom_id, FXT_ATOM_STRING, text, static_cast<uint32_t>(strlen(text)));
}

uint8_t fxt_msg_get_id(const uint8_t* msg) { return msg == nullptr ? 0 : msg[3]; }

uint16_t fxt_msg_get_length(const uint8_t* msg) { return msg == nullptr ? 0 : rd16(msg); }

// Hops from atom to atom by their stored lengths and returns a pointer into msg itself, so the
// result lives only as long as that buffer. A wrong mark ends the search as if the atom were
// absent.
const uint8_t* fxt_msg_find_atom(const uint8_t* msg, uint8_t atom_id) {
  if (msg == nullptr) return nullptr;
  const uint16_t atoms_len = rd16(msg + 4);
  uint32_t pos = FXT_MSG_HEAD_LEN;
  uint16_t walked = 0;
  while (walked < atoms_len) {
    if (pos + FXT_ATOM_HEAD_LEN > FXT_MSG_MAX) return nullptr;
    const uint8_t* a = msg + pos;
    if (a[0] != FXT_ATOM_HEAD_MARK) return nullptr;
    const uint32_t step = FXT_ATOM_HEAD_LEN + rd16(a + 3);
    if (pos + step > FXT_MSG_MAX) return nullptr;  // value would run past the message
    // The id is compared only after the bounds test, so find_value can hand out the whole value of
    // a returned atom.
    if (a[1] == atom_id) return a;
    pos += step;
    walked = static_cast<uint16_t>(walked + step);
  }
  return nullptr;
}

uint16_t fxt_atom_value_length(const uint8_t* atom) { return atom == nullptr ? 0 : rd16(atom + 3); }

int32_t fxt_msg_get_int(const uint8_t* msg, uint8_t atom_id) { return read_int(msg, atom_id, 0); }

// Unlike fxt_msg_get_int, a missing atom reads as 1, that is, as true.
int32_t fxt_msg_get_bool(const uint8_t* msg, uint8_t atom_id) { return read_int(msg, atom_id, 1); }

uint32_t fxt_msg_get_bytes(const uint8_t* msg, uint8_t atom_id, void* buf, uint32_t size) {
  const uint8_t* v = nullptr;
  uint16_t len = 0;
  if (buf == nullptr || !find_value(msg, atom_id, &v, &len)) return 0;
  // A size of 0 asks for the full value length, though buf must still be non-null. Otherwise the
  // result is the number of bytes copied, which may be less than the value holds.
  if (size == 0) return len;
  memset(buf, 0, size);
  const uint32_t n = len < size ? len : size;
  memcpy(buf, v, n);
  return n;
}

uint32_t fxt_msg_get_string(const uint8_t* msg, uint8_t atom_id, char* buf, uint32_t size) {
  const uint8_t* v = nullptr;
  uint16_t len = 0;
  if (buf == nullptr || !find_value(msg, atom_id, &v, &len)) return 0;
  if (size == 0) return static_cast<uint32_t>(len) + 1;
  memset(buf, 0, size);
  // One byte is kept for the NUL left by the memset: a five-byte value read with size 4 yields
  // three characters and returns 3.
  const uint32_t n = len < size - 1 ? len : size - 1;
  memcpy(buf, v, n);
  return n;
}

int32_t fxt_convert_pc_2_app(fxt_record_st* rec) {
  if (rec == nullptr || rec->length == 0) return ERR_INVALID_PARAM;
  if (rec->length < FXT_FRAME_OVERHEAD + 1 || rec->length > FXT_MSG_MAX) return ERR_OPERATION_FAILED;
  if (rec->data[0] != 0xAA || rec->data[1] != 0xBB || rec->data[2] != 0xCC || rec->data[3] != 0xDD) {
    return ERR_OPERATION_FAILED;
  }
  // The checksum behind the message moves along with it, and the reduced length then leaves it
  // out.
  memmove(rec->data, rec->data + FXT_FRAME_HEAD_LEN, rec->length - FXT_FRAME_HEAD_LEN);
  rec->length -= FXT_FRAME_OVERHEAD;
  return ERR_NONE;
}

// Wraps the message in place. A record length of 0 means that the length is taken from the message
// header, which suits answers built after a memset. Calling it twice would wrap the frame again.
int32_t fxt_convert_app_2_pc(fxt_record_st* rec) {
  if (rec == nullptr) return ERR_INVALID_PARAM;
  uint32_t len = rec->length != 0 ? rec->length : fxt_msg_get_length(rec->data);
  if (len == 0 || len > FXT_FRAME_MSG_MAX) return ERR_INVALID_PARAM;
  // The message must move up before the frame head is written, or the head would overwrite its
  // first bytes.
  memmove(rec->data + FXT_FRAME_HEAD_LEN, rec->data, len);
  wr32(rec->data, FXT_FRAME_MAGIC);
  wr32(rec->data + 4, len + 8);
  rec->data[8] = 2;
  rec->data[9] = 0;
  wr16(rec->data + 10, 0);
  // The checksum covers the head as well as the message, so every head field has to be set before
  // this.
  wr32(rec->data + FXT_FRAME_HEAD_LEN + len, fxt_frame_crc32(rec->data, FXT_FRAME_HEAD_LEN + len));
  rec->length = len + FXT_FRAME_OVERHEAD;
  return ERR_NONE;
}

// The register starts at 0 and shifts left, while the table is built with right shifts, so the
// result differs from the usual CRC-32 of libraries such as zlib. Empty or null data gives 0.
uint32_t fxt_frame_crc32(const uint8_t* data, uint32_t length) {
  static const CrcTable table;
  uint32_t crc = 0;
  auto feed = [&crc](uint8_t b) { crc = ((crc << 8) | b) ^ table.t[crc >> 24]; };
  for (uint32_t i = 0; data != nullptr && i < length; i++) feed(data[i]);
  // Four zero bytes push the last data bytes through the table. For the single byte 01, the
  // register goes 1, 0x100, 0x10000, 0x1000000 and ends as table entry 1, 0x77073096.
  for (int i = 0; i < 4; i++) feed(0);
  return crc;
}

// The record receives a finished frame, so it is sent without fxt_convert_app_2_pc.
void fxt_fill_pre_rsp(fxt_record_st* rec) {
  if (rec == nullptr) return;
  memset(rec, 0, sizeof(*rec));
  memcpy(rec->data, kPreRsp, sizeof(kPreRsp));
  rec->length = sizeof(kPreRsp);
}

char* fxt_hex_text(const uint8_t* data, uint32_t length, char* text, size_t size) {
  if (text == nullptr || size == 0) return text;
  text[0] = '\0';
  if (data == nullptr) return text;
  static const char kDigits[] = "0123456789ABCDEF";
  const uint32_t shown = length < FXT_HEX_LOG_MAX ? length : FXT_HEX_LOG_MAX;
  size_t o = 0;
  // Stops while a NUL still fits after both digits: a size of 5 holds two bytes as four digits
  // plus the NUL.
  for (uint32_t i = 0; i < shown && o + 2 < size; i++) {
    text[o++] = kDigits[data[i] >> 4];
    text[o++] = kDigits[data[i] & 0xF];
  }
  // The dots mark data cut at FXT_HEX_LOG_MAX, not data cut because text was too small.
  if (length > shown) {
    for (int i = 0; i < 3 && o + 1 < size; i++) text[o++] = '.';
  }
  text[o] = '\0';
  return text;
}

}  // extern "C"
