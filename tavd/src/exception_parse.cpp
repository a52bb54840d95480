// Parameter parser of the modem's "^LUC: " request (modem text: outside input).
#include <string.h>

#include "tavd/plugin.h"

namespace {

// An unsigned decimal of 0..255 at *p, ended by "," when more must follow, else by CR, LF,
// space, "," or the end. -> true and the cursor past the value (and its ",").
bool parse_u8(const char** p, const char* end, uint8_t* out, bool more) {
  const char* s = *p;
  uint32_t value = 0;
  int digits = 0;
  while (s < end && *s == ' ') ++s;
  while (s < end && *s >= '0' && *s <= '9') {
    value = value * 10 + static_cast<uint32_t>(*s - '0');
    if (value > 255) return false;
    ++s;
    ++digits;
  }
  if (digits == 0) return false;
  if (more) {
    if (s >= end || *s != ',') return false;
    ++s;
  } else if (s < end && *s != '\r' && *s != '\n' && *s != ' ' && *s != ',') {
    return false;
  }
  *out = static_cast<uint8_t>(value);
  *p = s;
  return true;
}

}  // namespace

extern "C" int32_t aep_modem_parse_luc_values(const char* text, uint8_t* value1,
                                              uint8_t* value2) {
  if (text == nullptr || value1 == nullptr || value2 == nullptr) return -1;
  const char* p = text;
  const char* end = text + strlen(text);
  uint8_t v1 = 0;
  uint8_t v2 = 0;
  if (!parse_u8(&p, end, &v1, true) || !parse_u8(&p, end, &v2, false)) return -1;
  *value1 = v1;
  *value2 = v2;
  return 0;
}
