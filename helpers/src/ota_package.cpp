/*
 * Both functions work only on their arguments: one compares the text before an underscore, the
 * other formats a fixed-size record.
 */
#include "ota_package.h"

#include <cstdio>
#include <cstring>

namespace helpers {

bool ota_prefix_matches(const char* path, const char* prefix) {
  const char* us = strchr(path, '_');
  size_t len = us ? static_cast<size_t>(us - path) : strlen(path);
  return len == strlen(prefix) && memcmp(path, prefix, len) == 0;
}

bool ota_build_command(const char* path, char (&record)[kRecoveryFieldLen + 1]) {
  memset(record, 0, sizeof(record));
  int n = snprintf(record, kRecoveryFieldLen, "--update_package=%s", path);
  // At most 149 characters fit beside the terminating zero, 17 of them the option text.
  if (n < 0 || static_cast<size_t>(n) >= kRecoveryFieldLen) {
    memset(record, 0, sizeof(record));
    return false;
  }
  record[kRecoveryFieldLen] = '\n';
  return true;
}

}  // namespace helpers
