// Modem text through the AT channel's line splitter as the reader receives it: chunks into
// the 512-byte receive buffer (the first input byte picks their size), each line matched
// against the unsolicited reports. Checks that a line never reaches past the bytes held, that
// the held count only shrinks by what was taken, and that a report's text lies within its line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "radiolink/at_channel.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 96;
  char buf[512];
  size_t held = 0;
  for (size_t at = 1; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    if (n > sizeof(buf) - 1 - held) {
      held = 0;  // the reader reconnects and drops what it held
      n = n > sizeof(buf) - 1 ? sizeof(buf) - 1 : n;
    }
    memcpy(buf + held, data + at, n);
    held += n;
    std::string line;
    for (;;) {
      const size_t before = held;
      if (!at_split_line(buf, &held, &line)) {
        check(held == before);
        break;
      }
      check(line.size() + 2 + held <= before);
      const int code = at_unsolicited_code(line.data(), line.size());
      if (code >= 0) check(at_unsolicited_text(line, code).size() < line.size());
    }
  }
  return 0;
}
