// Data distribution of the AT road: received bytes, in chunks as reads deliver them, are cut
// into lines (S3, S4, Ctrl-Z, the CR LF rule, joining with an unfinished line), edited for
// backspaces and routed. Checks that every line lies inside its chunk, lines do not
// overlap, only finished lines are routed, joined lines stay within the line limit, and
// routing follows the line's first bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tavd/distribution.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Routes one finished line and checks the route against the line's bytes.
void route(std::string line, uint8_t s5) {
  auto* bytes = reinterpret_cast<uint8_t*>(line.data());
  const uint32_t n = dt_apply_backspace(bytes, static_cast<uint32_t>(line.size()), s5);
  check(n <= line.size());
  for (uint32_t i = 0; i < n; ++i) check(bytes[i] != s5);
  if (n == 0) return;
  const dt_line_route_e r = dt_classify_line(bytes, n);
  const bool at = n > 3 && (bytes[0] | 0x20) == 'a' && (bytes[1] | 0x20) == 't';
  const bool plus = n >= 3 && memcmp(bytes, "+++", 3) == 0;
  check((r == DT_LINE_TO_HANDLER) == (at || plus));
  if (r == DT_LINE_ANSWER_OK) {
    const std::string s(reinterpret_cast<char*>(bytes), n);
    check(s.find("AT\r") != std::string::npos || s.find("at\r") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Settings from the first bytes: default or custom S3, S4, S5.
  const uint8_t s3 = (data[0] & 1) ? data[1] : 13;
  const uint8_t s4 = (data[0] & 2) ? data[2] : 10;
  const uint8_t s5 = (data[0] & 4) ? static_cast<uint8_t>(data[1] ^ data[2]) : 8;
  const uint32_t chunk_limit = 1u + (data[0] >> 3) * 97u;  // up to ~3000 bytes a read
  data += 3;
  size -= 3;

  std::string pending;  // the unfinished line kept in the uplink queue
  std::vector<dt_line_span_st> lines;
  while (size > 0) {
    const size_t n = size < chunk_limit ? size : chunk_limit;
    std::vector<uint8_t> chunk(data, data + n);
    data += n;
    size -= n;
    const bool tail_unfinished = !pending.empty();
    dt_split_input_lines(chunk.data(), static_cast<uint32_t>(chunk.size()), s3, s4,
                         tail_unfinished, &lines);
    uint32_t previous_end = 0;
    bool dropped = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const dt_line_span_st& l = lines[i];
      check(l.length > 0);
      check(l.start >= previous_end);
      check(l.start + l.length <= chunk.size());
      previous_end = l.start + l.length;
      const bool finished = dt_line_is_finished(chunk.data() + l.start, l.length);
      // Only the last line of a chunk may be unfinished, and then it ends the chunk.
      check(finished || (i + 1 == lines.size() && previous_end == chunk.size()));
      if (l.length > DT_LINE_MAX) dropped = true;
    }
    if (dropped) continue;  // the whole input is dropped, the queue stays as it was
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line(reinterpret_cast<char*>(chunk.data()) + lines[i].start, lines[i].length);
      if (i == 0 && tail_unfinished) {
        if (pending.size() + line.size() > DT_LINE_MAX) {
          pending.clear();
          break;
        }
        line = pending + line;
        pending.clear();
      }
      check(line.size() <= DT_LINE_MAX);
      if (dt_line_is_finished(reinterpret_cast<const uint8_t*>(line.data()),
                              static_cast<uint32_t>(line.size()))) {
        route(line, s5);
      } else {
        pending = line;
      }
    }
  }
  return 0;
}
