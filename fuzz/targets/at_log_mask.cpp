// Log form of AT text: a masked result is the input up to a credential command's '=' followed
// by "***", and nothing before that point is itself a credential to mask.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tavd/at_log_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string masked;
  if (!atiext_log_mask(data, size, &masked)) {
    if (atiext_log_text(reinterpret_cast<const char*>(data), size) !=
        std::string(reinterpret_cast<const char*>(data), size)) {
      abort();
    }
    return 0;
  }
  if (masked.size() < 4 || masked.size() - 3 > size) abort();
  const size_t kept = masked.size() - 3;
  if (masked.compare(kept, 3, "***") != 0 || memcmp(masked.data(), data, kept) != 0) abort();
  if (data[kept - 1] != '=') abort();
  if (atiext_log_mask(data, kept - 1, nullptr)) abort();
  return 0;
}
