// The hls access-code setting's text: any bytes either give three whole codes or are refused.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "elog/elog_engine.h"

extern "C" const char g_dump_log_tag[] = "kt-elog";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t codes[3][16];
  memset(codes, 0xA5, sizeof(codes));
  const bool ok = elog_parse_access_codes(reinterpret_cast<const char*>(data), size, codes);
  // Accepted text is three lines of 32 hex digits, the last line feed optional.
  if (ok && (size < 3 * 32 + 2 || size > 3 * 34)) abort();
  return 0;
}
