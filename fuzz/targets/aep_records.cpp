// Fuzz target: modem responses and indications as the built-in plug-ins read them: the record
// split of "AT^DFSR" and "AT^DMNSR" responses and the parameter walks of each record.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <tavd/at_param.h>

#include "aep_common.h"

namespace {

struct Walk {
  const char* format;
};

void walk_record(char* record, void* ctx) {
  const char* format = static_cast<Walk*>(ctx)->format;
  (void)aep::param_count(record);
  uint32_t u[9] = {};
  char s1[32] = {};
  char s2[32] = {};
  char* cursor = record;
  if (strcmp(format, "LLL") == 0) {
    sc_atiext_parse(&cursor, format, &u[0], &u[1], &u[2]);
  } else {
    sc_atiext_parse(&cursor, format, &u[0], &u[1], 9, s1, 19, s2, &u[2], &u[3]);
  }
  free(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t markers = 0;
  Walk dfsr{"LLL"};
  aep::split_records(text.c_str(), "\r\n^DFSR: ", 2050, walk_record, &dfsr, &markers);
  Walk dmnsr{"LLSSLL"};
  aep::split_records(text.c_str(), "\r\n^DMNSR: ", 70, walk_record, &dmnsr, &markers);
  // A "^DSCI: " call line.
  std::string line = text;
  char* cursor = &line[0];
  uint32_t u[8] = {};
  char number[30] = {};
  if (aep::param_count(cursor) > 0) {
    sc_atiext_parse(&cursor, "LLLLLSLLL", &u[0], &u[1], &u[2], &u[3], &u[4], 29, number, &u[5],
                    &u[6], &u[7]);
  }
  return 0;
}
