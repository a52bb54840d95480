// Protocol-frame output of the pfm channel: any stream, in pieces of any size, is split
// without reading outside it, and its plain, special and still-pending bytes add up to it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "elog/elog_file.h"

extern "C" const char g_dump_log_tag[] = "kt-elog";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets the piece size, so splits fall everywhere.
  size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  std::vector<uint8_t> out;
  size_t plain = 0, special = 0;
  ElogPfSplitter s([&](const uint8_t* d, uint32_t n, int is_special, uint32_t) {
    if (n == 0) abort();
    out.insert(out.end(), d, d + n);
    (is_special ? special : plain) += n;
    return 0;
  });
  for (size_t at = 0; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    // A copy of exactly the piece, so a read past it is caught.
    std::vector<uint8_t> p(data + at, data + at + n);
    if (s.feed(p.data(), static_cast<uint32_t>(n)) != 0) abort();
  }
  if (plain + special + s.pending() != size) abort();
  // What was handed on is the stream's beginning, in order.
  if (out.size() > size || (!out.empty() && memcmp(out.data(), data, out.size()) != 0)) abort();
  return 0;
}
