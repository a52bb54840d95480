// Both AT^DTTEST conversions: a request message into the modem's binary form and command
// line, and the modem's binary answer into a response message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fxt/fxt_at.h"
#include "fxt/fxt_msg.h"

// Runs both conversions and the hex decoder on the same input and aborts when a reported length or
// marker byte does not fit. The input serves first as a request message, zero-padded to full size,
// then at its exact length as the answer and as hex text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> msg(FXT_MSG_MAX, 0);
  memcpy(msg.data(), data, size < FXT_MSG_MAX ? size : FXT_MSG_MAX);
  std::vector<uint8_t> bin(FXT_MSG_MAX);
  std::vector<char> cmd(FXT_MSG_MAX);
  uint32_t len = 0;
  if (fxt_build_dttest_command(msg.data(), bin.data(), cmd.data(), &len) == ERR_NONE) {
    if (len >= FXT_MSG_MAX || cmd[len] != '\0' || cmd[len - 1] != '\r') abort();
  }
  // A deliberately small output buffer, so that the conversion has to respect the capacity it is
  // given.
  std::vector<uint8_t> small(16);
  fxt_convert_req_fxt_data_2_at_data(msg.data(), small.data(), small.size(), &len);
  if (len > small.size()) abort();

  std::vector<uint8_t> answer(data, data + size);
  std::vector<uint8_t> rsp(FXT_MSG_MAX);
  if (fxt_convert_rsp_at_data_2_fxt_data(answer.data(), static_cast<uint32_t>(answer.size()),
                                         rsp.data(), FXT_MSG_MAX) == ERR_NONE) {
    if (fxt_msg_get_length(rsp.data()) > FXT_MSG_MAX || rsp[3] != data[0]) abort();
  }
  // Two digits make one byte; the extra one keeps the buffer from being empty when size is 0 or 1.
  std::vector<uint8_t> decoded(size / 2 + 1);
  const int32_t n = fxt_hex_decode(reinterpret_cast<const char*>(data), size, decoded.data(),
                                   decoded.size());
  if (n > static_cast<int32_t>(decoded.size())) abort();
  return 0;
}
