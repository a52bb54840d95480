// The UART relay datagrams: "ADDR:TEXT" on port 9527 and the forwarded AT^UARTSEND line.
#pragma once

#include <netinet/in.h>

#include <cstddef>

namespace helpers {

constexpr size_t kUartMsgMax = 1024;

// Target address of a relay datagram: the text before its first ':' as a dotted IPv4 address,
// neither 0.0.0.0 nor 255.255.255.255. False for an empty or malformed datagram or
// one without ':'.
bool uart_target(const char* data, size_t len, in_addr* target);

// Writes AT^UARTSEND="<datagram>"\r\n into out (room for max_len bytes and a zero).
// Returns its length, or -1 when it would be longer than max_len.
int uart_build_command(const char* data, size_t len, char* out, size_t max_len);

}  // namespace helpers
