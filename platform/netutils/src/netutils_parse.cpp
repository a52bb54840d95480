// Pure parsers of the DHCP client's published values.
#include "netutils/dhcp.h"

extern "C" in_addr_t prefixLengthToIpv4Netmask(int prefix_length) {
  if (prefix_length <= 0) return 0;
  if (prefix_length > 32) prefix_length = 32;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case; length 24 gives ~0xFF,
  // which is 0xFFFFFF00.
  uint32_t mask = prefix_length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length);
  return htonl(mask);
}

extern "C" int netutils_parse_prefix(const char* text, uint32_t* prefix) {
  if (text == nullptr || prefix == nullptr || *text == '\0') return -1;
  uint32_t v = 0;
  int digits = 0;
  for (const char* p = text; *p; ++p) {
    // Two digits at most keep v below 100, so it cannot overflow; "024" is refused.
    if (*p < '0' || *p > '9' || ++digits > 2) return -1;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (v > 32) return -1;
  *prefix = v;
  return 0;
}
