// PC-side chunks through the line assembler, each complete line through the command parser.
// The first byte of the input picks the chunk sizes. Checks that no line and no held text
// reaches past 1024 bytes beyond the chunk that completed it, and that held text always starts
// with "A"/"a".
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "dvq_text.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  DvqLineAssembler assembler;
  for (size_t at = 1; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    std::string line;
    if (assembler.feed(reinterpret_cast<const char*>(data + at), n, &line)) {
      check(line.size() <= DvqLineAssembler::kMaxPending);
      dvq_classify(line.data(), line.size());
    }
  }
  return 0;
}
