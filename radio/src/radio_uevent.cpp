/*
 * Flattens a uevent buffer in place, then picks its kind by substring search.
 */
#include "radio_uevent.h"

#include <string.h>

namespace radio {

UeventKind classify_uevent(char* msg, size_t len) {
  if (msg == nullptr) return UeventKind::Other;
  // strstr stops at the first zero, so unconverted separators would hide later fields.
  for (size_t i = 0; i < len; ++i)
    if (msg[i] == '\0') msg[i] = ' ';
  msg[len] = '\0';
  if (strstr(msg, "RECOVERY_STATE=UP") != nullptr || strstr(msg, "RECOVERY_STATE=DOWN") != nullptr)
    return UeventKind::Recovery;
  if (strstr(msg, "USB_STATE=CONFIGURED") != nullptr) return UeventKind::UsbConfigured;
  return UeventKind::Other;
}

}  // namespace radio
