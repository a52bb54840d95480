// Parsers of the modem's answers to the dedicated production-test requests.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fxt/fxt_at.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The answer record is not zero-terminated: parse a copy of exactly its bytes.
  std::vector<char> a(data, data + size);
  const char* p = a.data();
  char v[40];
  int32_t n = fxt_parse_dmsn(p, size, v, sizeof(v));
  if (n >= 39) abort();
  n = fxt_parse_dmfd(p, size, v, 16);
  if (n >= 15) abort();
  int32_t sim = 0;
  fxt_parse_dtoc(p, size, &sim);
  fxt_dmcc_st m;
  fxt_parse_dmcc(p, size, &m);
  fxt_datomr_st r;
  if (fxt_parse_datomr(p, size, &r) == 0) {
    if (r.station < 0 || r.station > 99 || r.result < 0 || r.result > 9) abort();
    if (strnlen(r.description, sizeof(r.description)) >= sizeof(r.description)) abort();
  }
  uint8_t ver[64];
  if (fxt_parse_dcmr(p, size, ver, sizeof(ver)) > static_cast<int32_t>(sizeof(ver))) abort();
  char big[8];
  if (fxt_at_info_value(p, size, "\r\n^", big, sizeof(big)) >= 0 && strnlen(big, sizeof(big)) >= sizeof(big)) {
    abort();
  }
  return 0;
}
