// The recovery property file: a "[property]" section of key=value lines.
#include <stdio.h>
#include <string.h>

#include "radio_callbacks.h"

namespace radio {

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". An empty key or value is
// accepted, and a newline left by fgets stays in the value.
bool split_property_line(const char* line, char* key, size_t key_cap, char* value,
                         size_t value_cap) {
  constexpr size_t kMax = 127;
  // Each buffer needs 128 bytes or more, so that a part of 127 characters still has room for its
  // terminator.
  if (line == nullptr || key == nullptr || value == nullptr || key_cap <= kMax ||
      value_cap <= kMax)
    return false;
  const char* eq = strchr(line, '=');
  if (eq == nullptr) return false;
  const size_t klen = static_cast<size_t>(eq - line);
  const size_t vlen = strlen(eq + 1);
  if (klen > kMax || vlen > kMax) return false;
  memcpy(key, line, klen);
  key[klen] = '\0';
  memcpy(value, eq + 1, vlen + 1);
  return true;
}

void read_recovery_properties(FILE* f, RecoveryApply apply, void* ctx) {
  if (f == nullptr || apply == nullptr) return;
  char line[256];
  if (fgets(line, sizeof(line), f) == nullptr || strstr(line, "[property]") == nullptr) return;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strstr(line, "[property_end]") != nullptr) break;
    // The rest of a line longer than the buffer is skipped with it.
    const bool whole = strchr(line, '\n') != nullptr || feof(f);
    // Without this drain the next fgets would return the tail of the long line as a line of its
    // own.
    if (!whole) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    char key[128], value[128];
    if (!whole || !split_property_line(line, key, sizeof(key), value, sizeof(value))) {
      // Null key and value mark a line that could not be split.
      apply(nullptr, nullptr, line, ctx);
      continue;
    }
    apply(key, value, line, ctx);
  }
}

}  // namespace radio
