// The DHCP values from outside: the range property, a leased address and a prefix length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netutils/dhcp.h>

#include "dhcp_ktz/Ktz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();  // stops at the first zero, as a property value does
  char a[16], b[16];
  memset(a, 'x', sizeof a);
  memset(b, 'x', sizeof b);
  if (Ktz::parseIpRange(s, a, sizeof a, b, sizeof b)) {
    if (memchr(a, 0, sizeof a) == nullptr || memchr(b, 0, sizeof b) == nullptr) abort();
    if (!Ktz::isIpv4Text(a) || !Ktz::isIpv4Text(b)) abort();
  }
  uint32_t prefix = 99;
  if (netutils_parse_prefix(s, &prefix) == 0 && prefix > 32) abort();
  (void)prefixLengthToIpv4Netmask(static_cast<int>(prefix));
  (void)Ktz::isIpv4Text(s);
  return 0;
}
