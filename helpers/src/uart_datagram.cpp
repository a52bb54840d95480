/*
 * Works on counted bytes, so datagrams need no terminating zero. The address is only checked and
 * stays in the text that is forwarded.
 */
#include "uart_datagram.h"

#include <arpa/inet.h>

#include <cstring>

namespace helpers {

bool uart_target(const char* data, size_t len, in_addr* target) {
  if (len == 0) return false;
  const char* colon = static_cast<const char*>(memchr(data, ':', len));
  if (!colon) return false;  // no payload part: not a relay datagram
  size_t alen = static_cast<size_t>(colon - data);
  char text[INET_ADDRSTRLEN];
  // The buffer holds 16 bytes, so 15 characters is the longest address, as in 255.255.255.255.
  if (alen == 0 || alen >= sizeof(text)) return false;
  memcpy(text, data, alen);
  text[alen] = '\0';
  if (inet_pton(AF_INET, text, target) != 1) return false;
  return target->s_addr != htonl(INADDR_ANY) && target->s_addr != htonl(INADDR_BROADCAST);
}

int uart_build_command(const char* data, size_t len, char* out, size_t max_len) {
  static const char kHead[] = "AT^UARTSEND=\"";
  static const char kTail[] = "\"\r\n";
  // Head and tail add 13 + 3 bytes: with a max_len of 1024, a datagram of 1008 bytes still fits.
  size_t total = sizeof(kHead) - 1 + len + sizeof(kTail) - 1;
  if (total > max_len) return -1;
  memcpy(out, kHead, sizeof(kHead) - 1);
  if (len > 0) memcpy(out + sizeof(kHead) - 1, data, len);
  memcpy(out + sizeof(kHead) - 1 + len, kTail, sizeof(kTail) - 1);
  out[total] = '\0';
  return static_cast<int>(total);
}

}  // namespace helpers
