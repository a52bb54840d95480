// The touch screen's virtual-key file and the touch events that hit its keys: the first
// byte gives the length of the file's text, the rest after it are input events (type, code,
// value) fed to the translator. At most three keys are read, and only codes of the key
// table are ever queued.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keys.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t len = std::min<size_t>(data[0], size - 1);
  std::string text(reinterpret_cast<const char*>(data + 1), len);
  std::vector<VirtualKey> keys = parse_virtual_keys(text);
  check(keys.size() <= 3);
  KeyQueue q;
  KeyTranslator t(keys);
  for (size_t p = 1 + len; p + 8 <= size; p += 8) {
    input_event ev{};
    memcpy(&ev.type, data + p, 2);
    memcpy(&ev.code, data + p + 2, 2);
    memcpy(&ev.value, data + p + 4, 4);
    t.feed(ev, &q);
  }
  check(q.count() >= 0 && q.count() <= static_cast<int>(kKeyQueueMax));
  while (q.count() > 0) {
    int code = q.wait();
    check(code >= 0 && code < kKeyStates);
  }
  return 0;
}
