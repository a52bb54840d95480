// Radio reports from the AT channel, split as its reader splits them and handed to the table.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "radiolink/at_channel.h"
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
  char buf[512];
  size_t held = 0;
  for (size_t i = 0; i < size; ++i) {
    if (held >= sizeof(buf)) held = 0;  // the reader's buffer-full restart
    buf[held++] = static_cast<char>(data[i]);
    std::string line;
    while (at_split_line(buf, &held, &line)) {
      if (held > sizeof(buf)) abort();
      const int code = at_unsolicited_code(line.data(), line.size());
      if (code >= 0) radiolink_dispatch(code, at_unsolicited_text(line, code).c_str(), &t);
    }
  }
  return 0;
}
