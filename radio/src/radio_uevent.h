// Kernel uevents radiowatch acts on.
#pragma once

#include <stddef.h>

namespace radio {

enum class UeventKind { Recovery, UsbConfigured, Other };

// Turns the message's zero-separated fields into one string (every zero byte inside the first
// len bytes becomes a blank; msg[len] must exist and is set to zero) and classifies it.
UeventKind classify_uevent(char* msg, size_t len);

}  // namespace radio
