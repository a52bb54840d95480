/*
 * Flattens a uevent's NUL-separated fields in place, so that one strstr can find the temperature
 * beyond the first field.
 */
#include "thermal_event.h"

#include <climits>
#include <cstdlib>
#include <cstring>

bool thermal_parse_event(char* msg, size_t len, int* temperature) {
  for (size_t i = 0; i < len; ++i)
    if (msg[i] == '\0') msg[i] = ' ';
  msg[len] = '\0';
  const char* p = strstr(msg, "THERMAL=");
  if (!p) return false;
  // Eight is the length of "THERMAL=": "THERMAL=126 " gives 126, and a value without digits gives
  // 0.
  long v = strtol(p + 8, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *temperature = static_cast<int>(v);
  return true;
}
