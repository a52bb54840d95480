// Log agent PC commands: whatever a PC sends, the agent answers at most one reply that ends
// in OK or ERROR, opens or closes only the five channels, and leaves no channel marked open
// after a close.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "wrp/wrp.h"

extern "C" const char g_dump_log_tag[] = "kt-qsv-wrp";

namespace {
std::string g_reply;
int32_t capture(const uint8_t* data, uint32_t len) {
  g_reply.append(reinterpret_cast<const char*>(data), len);
  return 0;
}
int32_t fake_open(int32_t i) { return i >= 0 && i < 5 ? 0 : (abort(), 0); }
int32_t fake_close(int32_t i) { return i >= 0 && i < 5 ? 0 : (abort(), 0); }
bool ends_with(const std::string& s, const char* t) {
  size_t n = strlen(t);
  return s.size() >= n && s.compare(s.size() - n, n, t) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  pc_log_init();
  g_wrp_pc_writer = capture;
  g_wrp_channel_ops = {fake_open, fake_close};
  g_reply.clear();
  // First byte: which PC path; the rest: one block as the PC sent it.
  bool socket_path = data[0] & 1;
  const uint8_t* block = data + 1;
  uint32_t len = static_cast<uint32_t>(size - 1);
  if (socket_path) {
    pc_log_handle_for_socket(block, len, data[0] % 5, "", 0);
  } else {
    pc_log_handle(block, len);
  }
  if (!g_reply.empty() && !ends_with(g_reply, "\r\nOK\r\n") && !ends_with(g_reply, "\r\nERROR\r\n")) abort();
  if (wrp_open_index() != -1) abort();
  return 0;
}
