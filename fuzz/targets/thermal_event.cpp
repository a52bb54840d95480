// Temperature parse of a kernel uevent message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "thermal_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1022) size = 1022;
  std::vector<char> msg(data, data + size);
  msg.push_back('\0');
  int t = 0;
  bool found = thermal_parse_event(msg.data(), size, &t);
  if (memchr(msg.data(), '\0', size) != nullptr) abort();  // every NUL became a blank
  if (found != (strstr(msg.data(), "THERMAL=") != nullptr)) abort();
  return 0;
}
