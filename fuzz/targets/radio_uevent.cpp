// Classification of a kernel uevent message by radiowatch.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "radio_uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) size = 1024;
  std::vector<char> msg(data, data + size);
  msg.push_back('x');
  const radio::UeventKind kind = radio::classify_uevent(msg.data(), size);
  if (strlen(msg.data()) != size) abort();  // every zero byte became a blank
  const bool recovery = strstr(msg.data(), "RECOVERY_STATE=UP") != nullptr ||
                        strstr(msg.data(), "RECOVERY_STATE=DOWN") != nullptr;
  if (recovery != (kind == radio::UeventKind::Recovery)) abort();
  return 0;
}
