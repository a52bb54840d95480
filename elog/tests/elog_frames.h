// Modem log frames for the collector's tests: pf messages (with type-17 blocks) and hls
// messages, laid out as the modem sends them.
#pragma once

#include <stdint.h>

#include <string>

namespace elog_frames {

inline void put_be(std::string& s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

// pf message: 0xB9, control type at 5, data type at 6, payload length at 7-8.
inline std::string pf_msg(uint8_t ctl, uint8_t type, const std::string& payload) {
  std::string f(9, '\0');
  f[0] = '\xB9';
  f[1] = '\x01';
  f[5] = static_cast<char>(ctl);
  f[6] = static_cast<char>(type);
  put_be(f, 7, static_cast<uint32_t>(payload.size()), 2);
  return f + payload;
}

// Data-type-17 message: 10-byte block head (module id at 4-7, kind at 9) and the block.
inline std::string pf_block(uint32_t module, uint8_t kind, const std::string& text) {
  std::string head(10, '\0');
  put_be(head, 4, module, 4);
  head[9] = static_cast<char>(kind);
  return pf_msg(0, 17, head + text);
}

// hls message: 26-byte header (message id at 18, little-endian time stamp at 22).
inline std::string hls_msg(uint32_t id, const std::string& payload, uint32_t ts = 0) {
  std::string f(26, '\0');
  f[0] = '\xF3';
  f[1] = '\x64';
  put_be(f, 2, static_cast<uint32_t>(24 + payload.size()), 2);
  f[5] = '\x02';
  put_be(f, 8, static_cast<uint32_t>(18 + payload.size()), 2);
  put_be(f, 14, 13002, 4);
  put_be(f, 18, id, 4);
  for (int i = 0; i < 4; ++i) f[22 + i] = static_cast<char>(ts >> (8 * i));
  return f + payload;
}

}  // namespace elog_frames
