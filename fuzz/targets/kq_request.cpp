// KQ+ request framing and parsing, then the argument readers of every row, on arbitrary text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kq/kq.h"

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The request buffer holds at most 199 bytes of text and a terminator.
  if (size > 199) size = 199;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the buffer ends at its first NUL
  kq_request_st r{};
  int kind = kq_parse_request(text.c_str(), &r);
  CHECK(kind == KQ_PARSE_ERROR || kind == KQ_PARSE_CALL || kind == KQ_PARSE_AT);
  if (kind != KQ_PARSE_CALL) return 0;
  CHECK(r.row >= 0 && r.row < kKqCmdCount);
  CHECK(r.arg >= text.c_str() && r.arg <= text.c_str() + text.size());
  char name[kKqServiceNameMax + 1];
  memset(name, 'Z', sizeof(name));
  if (kq_parse_service_name(r.arg, name, sizeof(name)) == 0) {
    CHECK(kq_service_name_ok(name));
    CHECK(strlen(name) <= kKqServiceNameMax);
    CHECK(strpbrk(name, " ;|&$`\"'\\/<>()\r\n") == nullptr);
  }
  int value = -1;
  if (kq_parse_auto_start_arg(r.arg, name, sizeof(name), &value) == 0) CHECK(value >= 0 && value <= 2);
  int sw = kq_parse_switch(r.arg);
  CHECK(sw >= -1 && sw <= 1);
  char cmd[kKqBufSize];
  if (kq_read_quoted(r.arg, cmd, sizeof(cmd)) == 0) CHECK(cmd[0] != '\0' && strchr(cmd, '"') == nullptr);
  return 0;
}
