// Parameters of the modem's "^LUC: " request. Input: the text after the prefix (given a zero
// byte at its end). A success must give the two decimals the text holds; a failure must
// leave the outputs untouched.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tavd/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t v1 = 0xA5;
  uint8_t v2 = 0x5A;
  const int32_t rc = aep_modem_parse_luc_values(text.c_str(), &v1, &v2);
  if (rc != 0) {
    if (rc != -1 || v1 != 0xA5 || v2 != 0x5A) abort();
    return 0;
  }
  // The same values as a plain decimal reading of the text on both sides of the first comma.
  const char* comma = strchr(text.c_str(), ',');
  if (comma == nullptr) abort();
  if (strtoul(text.c_str(), nullptr, 10) != v1 || strtoul(comma + 1, nullptr, 10) != v2) abort();
  return 0;
}
