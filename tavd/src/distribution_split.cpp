// Line splitting, backspace editing and line routing of data distribution. Pure functions
// over the bytes they are given, so they are table-tested and fuzzed on their own.
#include "tavd/distribution.h"

#include <string.h>

namespace {

constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';

bool contains(const uint8_t* text, uint32_t length, const char* needle) {
  const uint32_t n = static_cast<uint32_t>(strlen(needle));
  if (n == 0 || length < n) return false;
  for (uint32_t i = 0; i + n <= length; ++i) {
    if (memcmp(text + i, needle, n) == 0) return true;
  }
  return false;
}

// Clearing bit 0x20 folds ASCII case, so 'a' (0x61) compares as 'A' (0x41); want must be a capital
// letter.
bool upper_is(uint8_t c, char want) { return (c & 0xDF) == static_cast<uint8_t>(want); }

}  // namespace

// The spans index into bytes, which is rewritten in place with s3 and s4 turned into CR and LF.
// With s3 = 13 and s4 = 10, "AT\r\nATI" gives {0,3}, skips the LF and gives {4,3}, an unfinished
// line that later input may complete.
void dt_split_input_lines(uint8_t* bytes, uint32_t length, uint8_t s3, uint8_t s4,
                          bool tail_unfinished, std::vector<dt_line_span_st>* lines) {
  lines->clear();
  if (bytes == nullptr) return;
  uint32_t line_start = 0;
  uint32_t i = 0;
  while (i < length) {
    uint8_t c = bytes[i];
    if (c == s3) {
      c = kCr;
    } else if (c == s4) {
      c = kLf;
    }
    bytes[i] = c;
    // A zero octet ends the input: octets gathered since line_start are dropped along with the
    // rest.
    if (c == 0) break;
    const bool last = (i + 1 == length);
    const bool ends = (c == kCr || c == DT_CTRL_Z || (last && c != kLf));
    if (!ends) {
      ++i;
      continue;
    }
    const bool joined = tail_unfinished && lines->empty();
    lines->push_back({line_start, i + 1 - line_start});
    ++i;
    // A CR LF pair ends a new line once; after a joined line the LF starts the next line.
    if (!joined && c == kCr && i < length) {
      uint8_t next = bytes[i];
      if (next == s3) {
        next = kCr;
      } else if (next == s4) {
        next = kLf;
      }
      if (next == kLf) {
        bytes[i] = next;
        ++i;
      }
    }
    line_start = i;
  }
}

bool dt_line_is_finished(const uint8_t* line, uint32_t length) {
  if (line == nullptr || length == 0) return false;
  const uint8_t last = line[length - 1];
  return last == kCr || last == DT_CTRL_Z;
}

// Edits in place, which works because out never passes i; an s5 with nothing before it just
// vanishes.
uint32_t dt_apply_backspace(uint8_t* line, uint32_t length, uint8_t s5) {
  if (line == nullptr) return 0;
  uint32_t out = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (line[i] == s5) {
      if (out > 0) --out;
    } else {
      line[out++] = line[i];
    }
  }
  return out;
}

dt_line_route_e dt_classify_line(const uint8_t* line, uint32_t length) {
  if (line != nullptr) {
    if (length > 3 && upper_is(line[0], 'A') && upper_is(line[1], 'T')) {
      return DT_LINE_TO_HANDLER;
    }
    if (length >= 3 && line[0] == '+' && line[1] == '+' && line[2] == '+') {
      return DT_LINE_TO_HANDLER;
    }
    // A bare "AT\r" has length 3, so the length > 3 test above lets it through to here. A line
    // with a leading LF, "\nAT\r", also matches here.
    if (contains(line, length, "AT\r") || contains(line, length, "at\r")) {
      return DT_LINE_ANSWER_OK;
    }
  }
  return DT_LINE_TO_MODEM;
}
