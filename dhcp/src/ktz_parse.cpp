// Checks of the values that come from a DHCP server or a property.
#include <arpa/inet.h>

#include <cstring>

#include "dhcp_ktz/Ktz.h"

namespace Ktz {

// Accepts dotted IPv4 text and splits a "start:end" range into two such texts, copying them out
// only when both halves pass the same IPv4 check.
bool isIpv4Text(const char* text) {
  if (text == nullptr) return false;
  in_addr a;
  return strnlen(text, 16) < 16 && inet_pton(AF_INET, text, &a) == 1;
}

bool parseIpRange(const char* text, char* start, size_t start_size, char* end,
                  size_t end_size) {
  if (text == nullptr || start_size < 16 || end_size < 16) return false;
  const char* colon = strchr(text, ':');
  if (colon == nullptr) return false;
  const char* second = colon + 1;
  const char* stop = strchr(second, ':');
  size_t len1 = static_cast<size_t>(colon - text);
  size_t len2 = stop ? static_cast<size_t>(stop - second) : strlen(second);
  // At most 15 characters leaves room for the terminator in the 16-byte buffers.
  if (len1 == 0 || len1 > 15 || len2 == 0 || len2 > 15) return false;
  char a[16], b[16];
  memcpy(a, text, len1);
  a[len1] = '\0';
  memcpy(b, second, len2);
  b[len2] = '\0';
  if (!isIpv4Text(a) || !isIpv4Text(b)) return false;
  // Written last, so a refused range leaves the caller's buffers as they were.
  memcpy(start, a, len1 + 1);
  memcpy(end, b, len2 + 1);
  return true;
}

}  // namespace Ktz
