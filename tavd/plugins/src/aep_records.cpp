// Text helpers of the plug-ins for modem responses and indications: pure functions over
// zero-terminated text (also driven by the fuzz target of the plug-ins' records).
#include <stdlib.h>
#include <string.h>

#include <tavd/at_param.h>

#include "aep_common.h"

namespace aep {

char* find_text(std::string& text, const char* needle) {
  const size_t at = text.find(needle);
  return at == std::string::npos ? nullptr : &text[at];
}


uint8_t param_count(const char* text) {
  uint8_t count = 0;
  if (text == nullptr || sc_atiext_parse_param_number(text, &count) != 0) return 0;
  return count;
}

int32_t split_records(const char* response, const char* marker, size_t window,
                      void (*on_record)(char* copy, void* ctx), void* ctx, uint32_t* markers) {
  *markers = 0;
  const size_t marker_len = strlen(marker);
  const char* cursor = response;
  for (uint32_t n = 0; n < kMaxRecords; ++n) {
    const char* found = strstr(cursor, marker);
    if (found == nullptr || static_cast<size_t>(found - cursor) >= window) break;
    const char* start = found + marker_len;
    const char* end = strstr(start, "\r\n");
    if (end == nullptr) return -1;
    ++*markers;
    if (end > start) {
      const size_t len = static_cast<size_t>(end - start) + 2;
      char* copy = static_cast<char*>(malloc(len + 1));
      if (copy != nullptr) {
        memcpy(copy, start, len);
        copy[len] = '\0';
        on_record(copy, ctx);
      }
    }
    // The record's CR LF may also begin the next marker (records separated by a single
    // CR LF): the search goes on from it.
    cursor = end;
  }
  return 0;
}

}  // namespace aep
