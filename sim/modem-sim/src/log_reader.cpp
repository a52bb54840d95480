// modem-sim's reader of the host's modem log requests, and the frames it answers with.
#include "log_reader.h"

#include <string.h>

namespace msim_sim {
namespace {

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[1]) << 8 | p[0]; }
uint32_t le32(const uint8_t* p) { return le16(p + 2) << 16 | le16(p); }

void put_be16(std::string* s, size_t at, uint32_t v) {
  (*s)[at] = static_cast<char>(v >> 8);
  (*s)[at + 1] = static_cast<char>(v);
}
void put_be32(std::string* s, size_t at, uint32_t v) {
  put_be16(s, at, v >> 16);
  put_be16(s, at + 2, v);
}
void put_le16(std::string* s, size_t at, uint32_t v) {
  (*s)[at] = static_cast<char>(v);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}
// The low half goes to the lower offset; 0xA1B2C3D4 is stored as D4 C3 B2 A1. put_be32 does the
// reverse.
void put_le32(std::string* s, size_t at, uint32_t v) {
  put_le16(s, at, v);
  put_le16(s, at + 2, v >> 16);
}

const uint8_t kPfHead[4] = {0xB9, 0x01, 0x00, 0x00};
const uint8_t kHlsHead[2] = {0xF3, 0x64};
const uint8_t kPhyHead[4] = {0xF4, 0x64, 0xF3, 0x64};

}  // namespace

size_t LogRequestReader::header_size(LogFormat f) {
  return f == LogFormat::kPf ? 9 : f == LogFormat::kHls ? 26 : 24;
}

// Only the bytes present are compared, so a cut-off header start such as a lone 0xF3 on an hls
// channel still counts as a possible frame. This is what lets feed wait instead of giving those
// bytes away.
bool LogRequestReader::may_start(LogFormat f, const uint8_t* p, size_t n) {
  const uint8_t* head = f == LogFormat::kPf ? kPfHead : f == LogFormat::kHls ? kHlsHead : kPhyHead;
  const size_t head_len = f == LogFormat::kHls ? 2 : 4;
  return memcmp(p, head, n < head_len ? n : head_len) == 0;
}

size_t LogRequestReader::frame_length(LogFormat f, const uint8_t* h) {
  if (!may_start(f, h, header_size(f))) return 0;
  if (f == LogFormat::kPf) return 9 + be16(h + 7);
  // The phy length field counts 16-bit units after the header: a field of 4 gives 24 + 8 = 32
  // bytes.
  if (f == LogFormat::kPhy) return 24 + 2 * le16(h + 4);
  // hls: both length fields must agree and cover the header.
  const size_t len = be16(h + 2) + 2;
  // The field at 2 leaves out the first 2 bytes and the one at 8 the first 8. A 30-byte frame
  // carries 28 and 22; any other pair is no frame.
  if (len < 26 || be16(h + 8) + 8 != len) return 0;
  return len;
}

void LogRequestReader::feed(const uint8_t* data, size_t size, std::vector<LogFrame>* frames,
                            std::string* other) {
  // New bytes join the kept rest first, so a header or payload split over two calls is parsed as
  // if it had come whole.
  pending_.append(reinterpret_cast<const char*>(data), size);
  const size_t hs = header_size(format_);
  size_t pos = 0;
  while (pos < pending_.size()) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pending_.data()) + pos;
    const size_t left = pending_.size() - pos;
    if (left < hs) {
      if (may_start(format_, p, left)) break;  // wait for the rest of the header
      other->push_back(pending_[pos++]);
      continue;
    }
    const size_t len = frame_length(format_, p);
    if (len == 0) {
      // No frame starts here: one byte goes to *other and the search resumes at the next, so a
      // frame directly after filter data is still found.
      other->push_back(pending_[pos++]);
      continue;
    }
    if (left < len) break;  // wait for the rest of the frame
    LogFrame f;
    f.id = format_ == LogFormat::kPf ? p[5] : format_ == LogFormat::kHls ? be32(p + 18) : le32(p + 16);
    f.bytes.assign(reinterpret_cast<const char*>(p), len);
    frames->push_back(std::move(f));
    pos += len;
  }
  // Erasing waits until the loop ends because p points into pending_. What stays is an unfinished
  // frame or header, or nothing.
  pending_.erase(0, pos);
}

std::string pf_frame(uint8_t control, uint8_t data_type, const std::string& payload) {
  std::string f(9, '\0');
  f[0] = static_cast<char>(0xB9);
  f[1] = 0x01;
  f[5] = static_cast<char>(control);
  f[6] = static_cast<char>(data_type);
  put_be16(&f, 7, static_cast<uint32_t>(payload.size()));
  return f + payload;
}

std::string hls_frame(uint32_t id, const std::string& payload, uint32_t time_stamp) {
  std::string f(26, '\0');
  const uint32_t len = static_cast<uint32_t>(26 + payload.size());
  f[0] = static_cast<char>(0xF3);
  f[1] = 0x64;
  put_be16(&f, 2, len - 2);
  f[5] = 0x02;
  put_be16(&f, 8, len - 8);
  put_be32(&f, 14, 13002);
  put_be32(&f, 18, id);
  put_le32(&f, 22, time_stamp);
  return f + payload;
}

std::string phy_frame(uint32_t id, const std::string& payload, uint32_t time_stamp) {
  std::string body = payload;
  // The length field can only express whole 16-bit units, so an odd payload gets one zero byte: 5
  // bytes are sent as 6 with a field of 3.
  if (body.size() % 2) body.push_back('\0');
  std::string f(24, '\0');
  memcpy(&f[0], kPhyHead, 4);
  put_le16(&f, 4, static_cast<uint32_t>(body.size() / 2));
  put_le32(&f, 16, id);
  put_le32(&f, 20, time_stamp);
  return f + body;
}

}  // namespace msim_sim
