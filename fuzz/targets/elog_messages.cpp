// kt-elog's outside messages: a socket client's text of any bytes and any datagram as a
// restart notice; the text stays terminated and within its buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "elog_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A client's read, in a buffer of exactly the socket's size.
  std::vector<char> buf(ELOG_CLIENT_MSG_MAX + 1, 'x');
  size_t n = size < ELOG_CLIENT_MSG_MAX ? size : ELOG_CLIENT_MSG_MAX;
  memcpy(buf.data(), data, n);
  size_t len = 0;
  int handover = elog_client_message(buf.data(), static_cast<ssize_t>(n), &len);
  if (len != n || buf[len] != '\0') abort();
  if (handover != (memmem(data, n, "pc_log_start", 12) != nullptr)) abort();
  // The same bytes as a notice.
  std::vector<uint8_t> dgram(data, data + size);
  std::string text;
  int event = elog_notice_event(dgram.data(), dgram.size(), &text);
  if (event < ELOG_NOTICE_NONE || event > ELOG_NOTICE_TAVD_RESTART || text.size() > 511) abort();
  if (size < 16 && (event != ELOG_NOTICE_NONE || !text.empty())) abort();
  return 0;
}
