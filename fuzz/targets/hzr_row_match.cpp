// hzr's reader: a received message (at most 100 bytes, terminated as the reader does) matched
// against the command table. Checks that a matched row's group and option occur in the
// message and that its argument is the text after the option, terminated within 19 bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hzr_table.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char msg[hzr::kMessageMax + 1];
  size_t n = size < hzr::kMessageMax ? size : hzr::kMessageMax;
  memcpy(msg, data, n);
  msg[n] = '\0';
  char arg[hzr::kArgMax + 1];
  memset(arg, 0x55, sizeof arg);
  int row = hzr::match_row(msg, arg);
  check(row >= -1 && row < static_cast<int>(hzr::kRowCount));
  check(memchr(arg, '\0', sizeof arg) != nullptr);
  if (row < 0) {
    check(arg[0] == '\0');
    return 0;
  }
  const hzr::Row& r = hzr::kRows[row];
  check(strstr(msg, r.group) != nullptr);
  const char* opt = strstr(msg, r.option);
  check(opt != nullptr);
  const char* rest = opt + strlen(r.option);
  check(strncmp(rest, arg, strlen(arg)) == 0);
  check(strlen(arg) == strnlen(rest, hzr::kArgMax));
  // No earlier row matches.
  for (int i = 0; i < row; ++i)
    check(strstr(msg, hzr::kRows[i].group) == nullptr || strstr(msg, hzr::kRows[i].option) == nullptr);
  return 0;
}
