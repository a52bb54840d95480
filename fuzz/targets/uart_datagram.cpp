// UART relay datagrams: the target address before the first ':' and the forwarded
// AT^UARTSEND line. Checks that an accepted address is neither 0.0.0.0 nor the broadcast
// address, and that a built line is the datagram framed exactly, within its limit.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "uart_datagram.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the received bytes, without a terminating zero, as a datagram arrives.
  std::vector<char> msg(data, data + size);
  in_addr target{};
  if (helpers::uart_target(msg.data(), msg.size(), &target)) {
    check(target.s_addr != htonl(INADDR_ANY) && target.s_addr != htonl(INADDR_BROADCAST));
    check(size > 0);
  }
  std::vector<char> out(helpers::kUartMsgMax + 1, 0x55);
  int n = helpers::uart_build_command(msg.data(), msg.size(), out.data(), helpers::kUartMsgMax);
  if (size + 16 > helpers::kUartMsgMax) {
    check(n == -1);
  } else {
    check(n == static_cast<int>(size + 16));
    check(memcmp(out.data(), "AT^UARTSEND=\"", 13) == 0);
    check(size == 0 || memcmp(out.data() + 13, msg.data(), size) == 0);
    check(memcmp(out.data() + 13 + size, "\"\r\n", 3) == 0);
    check(out[static_cast<size_t>(n)] == '\0');
  }
  return 0;
}
