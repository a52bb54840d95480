// Modem text on the downlink: result-code formatting (ATV0, S3, S4), the CMEE mode 0
// replacement, the error-number parser and the mode 2 error texts. Modem text has no zero
// byte of its own: every transform must stay inside the given length, never grow it, and
// keep the bytes outside the replaced part.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tavd/response.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  // Exactly size bytes on the heap, so a read past the text is caught.
  std::vector<uint8_t> text(data, data + size);
  const uint8_t s3 = (mode & 2) ? static_cast<uint8_t>('#') : 13;
  const uint8_t s4 = (mode & 4) ? static_cast<uint8_t>('$') : 10;
  const uint32_t n = atiext_format_result_codes_with(text.data(), static_cast<uint32_t>(size),
                                                     mode & 1, s3, s4);
  check(n <= size);

  std::vector<uint8_t> err(data, data + size);
  const uint32_t m = atiext_cme_error_to_plain(err.data(), static_cast<uint32_t>(size));
  check(m <= size);
  if (size > 0 && (m != size || memcmp(err.data(), data, size) != 0)) {
    const int32_t at = atiext_find_text(data, static_cast<uint32_t>(size), "\r\n+CME ERROR: ");
    check(at >= 0);
    check(memcmp(err.data(), data, static_cast<size_t>(at)) == 0);
    check(memcmp(err.data() + at, "\r\nERROR\r\n", 9) == 0);
  }

  int32_t value = 0;
  if (atiext_parse_int_bounded(data, static_cast<uint32_t>(size), &value) == 0) {
    const char* t = atiext_modem_error_text(value);
    if (t != nullptr) check(strlen(t) > 0);
  }
  return 0;
}
