// The factory application's text drawing: arbitrary bytes (menu names, modem answers, file
// lines end up on screen) drawn at an arbitrary position on a small surface. The first four
// bytes give x and y; the rest is the text. Drawing stays on the surface, and the text's
// end is where its measured width says.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "graphics.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = gr_init_memory(48, 40, 2) == 0;
  check(ready);
  if (size < 4) return 0;
  int16_t x, y;
  memcpy(&x, data, 2);
  memcpy(&y, data + 2, 2);
  std::string text(reinterpret_cast<const char*>(data + 4), size - 4);  // cut at a zero byte
  gr_color(data[0], data[1], data[2], data[3]);
  int end = gr_text(x, y, text.c_str());
  check(end == x + gr_measure(text.c_str()));
  check(end >= x);
  gr_flip();
  gr_fill(x, y, x + 5, y + 5);
  gr_circle(x % 64, y % 64, data[1] % 70);
  return 0;
}
