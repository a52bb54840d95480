// Radio reports from the AT pseudo-terminal, fed in two chunks to a small line buffer.
#include <cstdint>
#include <cstdlib>

#include "radiolink/radiolink_events.h"

namespace {
int g_calls = 0;
void any(int, int, void* data) {
  if (data != nullptr) abort();
  ++g_calls;
}
void except(int event, int, void* data) {
  if (event != 1 || data == nullptr) abort();
  ++g_calls;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  radiolink_callbacks t = {except, any, any, any, any, any, any, any};
  char held[64];
  size_t len = 0;
  const char* text = reinterpret_cast<const char*>(data);
  const size_t cut = size / 2;
  radiolink_feed(held, &len, sizeof(held), text, cut, &t);
  if (len > sizeof(held)) abort();
  radiolink_feed(held, &len, sizeof(held), text + cut, size - cut, &t);
  if (len > sizeof(held)) abort();
  return 0;
}
