/*
 * Encodes and decodes socket records in three layers: single words, bounds-checked integers and
 * strings at an offset, and a writer and a cursor that carry the offset along. Words are handled
 * byte by byte, so no offset needs alignment. Only the length word of a request is big-endian; the
 * other words are stored low byte first. A length word can be set only when the total is known, so
 * the finish functions come after the last parameter.
 */
#include <dwp/dwp_records.h>

#include <cstring>

namespace dwp {

uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int32_t get_le32(const uint8_t* p) {
  uint32_t v = p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(v);
}

void put_le32(uint8_t* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

int write_int(uint8_t* buf, size_t cap, size_t offset, int32_t value) {
  // Testing the offset first keeps the subtraction from wrapping; with cap 10 and offset 7 only 3
  // bytes are left, so the write is refused.
  if (offset > cap || cap - offset < 4) return DWP_E_STRING_TOO_LONG;
  put_le32(buf + offset, value);
  return 4;
}

int write_string(uint8_t* buf, size_t cap, size_t offset, const char* text, size_t len,
                 size_t bound) {
  if (text == nullptr) len = 0;
  size_t need = string_size(len);
  // The bound covers the start offset plus the bare text, without length word or fill: at offset
  // 16 with bound 16380 the longest text is 16364 bytes. The capacity check below covers the
  // padded size.
  if (offset > bound || len > bound - offset) return DWP_E_STRING_TOO_LONG;
  if (offset > cap || need > cap - offset) return DWP_E_STRING_TOO_LONG;
  put_le32(buf + offset, static_cast<int32_t>(len));
  if (len > 0) std::memcpy(buf + offset + 4, text, len);
  // A text of 5 bytes needs 12 in all, so 12 - 4 - 5 = 3 fill bytes are zeroed.
  std::memset(buf + offset + 4 + len, 0, need - 4 - len);
  return static_cast<int>(need);
}

int read_int(const uint8_t* rec, size_t rec_len, size_t offset, int32_t* out) {
  if (offset > rec_len || rec_len - offset < 4) return DWP_E_SHORT_ANSWER;
  *out = get_le32(rec + offset);
  return 4;
}

int read_string(const uint8_t* rec, size_t rec_len, size_t offset, char* buf, size_t size) {
  int32_t len = 0;
  // A negative length must be refused before the cast, which would turn it into a huge size.
  if (read_int(rec, rec_len, offset, &len) < 0 || len < 0) return DWP_E_SHORT_ANSWER;
  if (len == 0) return 4;
  size_t need = string_size(static_cast<size_t>(len));
  if (need > rec_len - offset) return DWP_E_SHORT_ANSWER;
  if (buf != nullptr) {
    // Equality is refused as well, to keep room for the terminator: 8 bytes of text need a size of
    // 9.
    if (static_cast<size_t>(len) >= size) return DWP_E_STRING_OVER_BUFFER;
    std::memcpy(buf, rec + offset + 4, static_cast<size_t>(len));
    buf[len] = '\0';
  }
  return static_cast<int>(need);
}

void finish_request(uint8_t* rec, size_t total) { put_be32(rec, static_cast<uint32_t>(total - 4)); }

void finish_response(uint8_t* rec, size_t total) { put_le32(rec, static_cast<int32_t>(total - 4)); }

RecordWriter record_writer(uint8_t* buf, size_t cap, size_t start, size_t string_bound) {
  return RecordWriter{buf, cap, start, string_bound, false};
}

bool writer_put_int(RecordWriter* w, int32_t value) {
  int r = write_int(w->buf, w->cap, w->len, value);
  if (r < 0) {
    // The flag stays set, so a caller can add several parameters and check once. A later, smaller
    // write may still succeed after a failure, so the last result alone is not enough.
    w->failed = true;
    return false;
  }
  w->len += static_cast<size_t>(r);
  return true;
}

bool writer_put_string(RecordWriter* w, const char* text, size_t len) {
  int r = write_string(w->buf, w->cap, w->len, text, len, w->string_bound);
  if (r < 0) {
    w->failed = true;
    return false;
  }
  w->len += static_cast<size_t>(r);
  return true;
}

bool writer_put_cstring(RecordWriter* w, const char* text) {
  return writer_put_string(w, text, text ? std::strlen(text) : 0);
}

int cursor_int(RecordCursor* c, int32_t* out) {
  int r = read_int(c->rec, c->len, c->off, out);
  if (r < 0) return r;
  c->off += static_cast<size_t>(r);
  return 0;
}

int cursor_string(RecordCursor* c, char* buf, size_t size) {
  // read_string leaves the buffer untouched for an empty string, so it is emptied here first.
  if (buf != nullptr && size > 0) buf[0] = '\0';
  int r = read_string(c->rec, c->len, c->off, buf, size);
  // The offset has not moved, so after a too small buffer the same string can be read again with a
  // larger one.
  if (r < 0) return r;
  c->off += static_cast<size_t>(r);
  return 0;
}

size_t put_response_header(uint8_t* rec, int32_t command_id, int32_t serial, int32_t error,
                           int32_t count) {
  put_le32(rec + 4, command_id);
  put_le32(rec + 8, serial);
  put_le32(rec + 12, error);
  put_le32(rec + 16, count);
  // Sets the length for a bare header, 20 - 4 = 16; a response with parameters needs
  // finish_response again with its full total.
  finish_response(rec, kResponseHeaderSize);
  return kResponseHeaderSize;
}

}  // namespace dwp
