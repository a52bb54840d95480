/*
 * Turns NV image bytes, power-supply texts and a wave list into plain values, keeping no state
 * between calls. The word parsers map an unknown word to a fallback code in a valid Reading,
 * whereas the number parser returns an invalid Reading for bad or out-of-range text. The wave list
 * reader skips lines until its header line and then collects names.
 */
#include "item_parsers.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavd_nv/nv_fxt_layout.h"

namespace {

bool starts(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

void imei_from_nv(const unsigned char nv[8], char* out, size_t size) {
  // The low nibble of byte 0 is skipped, and later bytes give their low nibble before the high
  // one, so 0x3A 0x54 starts with "345".
  std::string s = std::to_string(nv[0] >> 4);
  for (int i = 1; i < NVRAM_FXT_IMEI_LEN; ++i) {
    s += std::to_string(nv[i] & 0x0F);
    s += std::to_string(nv[i] >> 4);
  }
  snprintf(out, size, "%s", s.c_str());
}

bool sn_from_nv(const char* bytes, size_t n, char* out, size_t size) {
  if (n == 0 || !isprint(static_cast<unsigned char>(bytes[0]))) return false;
  size_t len = 0;
  while (len < n && bytes[len] != '\0' && bytes[len] != '\n') ++len;
  snprintf(out, size, "%.*s", static_cast<int>(len), bytes);
  return true;
}

Reading parse_battery_number(const char* text, int lo, int hi, int divisor) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || errno != 0) return Reading{};
  // The division truncates before the range check: 3850000 with divisor 1000 becomes 3850, which
  // lies within 3400 to 4350.
  v /= divisor;
  if (v < lo || v > hi) return Reading{};
  return Reading{true, static_cast<int>(v)};
}

Reading parse_battery_status(const char* t) {
  int v = starts(t, "Charging") ? 1 : starts(t, "Discharging") ? 2 : starts(t, "Full") ? 4 : 3;
  return Reading{true, v};
}

Reading parse_battery_health(const char* t) {
  static const struct { const char* text; int v; } kHealth[] = {
      {"Good", 1}, {"Over heat", 2}, {"Dead", 3}, {"Over voltage", 4}, {"Cold", 6}};
  for (const auto& h : kHealth)
    if (starts(t, h.text)) return Reading{true, h.v};
  return Reading{true, 0};
}

Reading parse_battery_technology(const char* t) {
  return Reading{true, starts(t, "Li-ion") ? 2 : starts(t, "Li-pol") ? 3 : 0};
}

std::vector<std::string> wave_list_from_text(const std::string& text) {
  std::vector<std::string> names;
  bool in_list = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines are read up to 99 characters; a longer one goes on as the next line.
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (end - pos > 99) end = pos + 99;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    std::string key = line.substr(0, line.find_first_of("\r\n;"));
    if (!in_list) {
      // The header line itself is not stored; collecting starts with the line after it.
      in_list = key == "//AudioWavePlayFile";
      continue;
    }
    if (!key.empty()) names.push_back(key);
  }
  return names;
}
