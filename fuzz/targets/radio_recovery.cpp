// The recovery property file reader over arbitrary file contents.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "radio_callbacks.h"

// Serves arbitrary bytes as a read-only memory stream and aborts if the reader reports a null
// line, a key or value over 127 characters, or a key holding '='; a null key ends the checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  radio::read_recovery_properties(
      f,
      [](const char* key, const char* value, const char* line, void*) {
        if (line == nullptr) abort();
        if (key == nullptr) return;
        if (strlen(key) > 127 || strlen(value) > 127 || strchr(key, '=') != nullptr) abort();
      },
      nullptr);
  fclose(f);
  return 0;
}
