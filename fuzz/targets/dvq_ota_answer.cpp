// Datagrams received after an OTA request through the answer check: the first four input
// bytes are the sender's address, the rest the datagram. Checks that the copied value is
// terminated within the buffer and never longer than the record's value field.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dvq_text.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t from;
  memcpy(&from, data, 4);
  for (const char* target : {"192.168.1.9", "all", ""}) {
    char value[40];
    memset(value, 'z', sizeof(value));
    if (dvq_ota_answer_accepted(data + 4, size - 4, target, from, value, sizeof(value)))
      check(memchr(value, '\0', sizeof(value)) != nullptr);
    char full[1100];
    if (dvq_ota_answer_accepted(data + 4, size - 4, target, from, full, sizeof(full)))
      check(strnlen(full, sizeof(full)) <= 1024);
  }
  return 0;
}
