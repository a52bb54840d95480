// The factory items' readers of outside bytes: the first byte picks the reader (NV IMEI, NV
// serial number, power-supply node texts, wave list, modem answer); the rest is the input.
// Results stay in their bounds: 15 digit groups, a serial number without NUL or line feed,
// readings within their ranges, wave names without line ends.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "files.h"
#include "item_parsers.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      unsigned char nv[8] = {};
      memcpy(nv, in.data(), in.size() < 8 ? in.size() : 8);
      char out[64];
      imei_from_nv(nv, out, sizeof out);
      size_t n = strlen(out);
      check(n >= 15 && n <= 30);
      for (size_t i = 0; i < n; ++i) check(out[i] >= '0' && out[i] <= '9');
      break;
    }
    case 1: {
      char out[40];
      std::string bytes = in.substr(0, 32);
      if (sn_from_nv(bytes.data(), bytes.size(), out, sizeof out)) {
        check(strlen(out) <= 32 && strchr(out, '\n') == nullptr);
      }
      break;
    }
    case 2: {
      std::string text = in.substr(0, 20);
      Reading s = parse_battery_status(text.c_str());
      check(s.valid && s.value >= 1 && s.value <= 4);
      Reading h = parse_battery_health(text.c_str());
      check(h.value >= 0 && h.value <= 6 && h.value != 5);
      Reading t = parse_battery_technology(text.c_str());
      check(t.value == 0 || t.value == 2 || t.value == 3);
      break;
    }
    case 3: {
      std::string text = in.substr(0, 10);
      Reading v = parse_battery_number(text.c_str(), -200, 700, 1);
      check(!v.valid || (v.value >= -200 && v.value <= 700));
      Reading mv = parse_battery_number(text.c_str(), 3400, 4350, 1000);
      check(!mv.valid || (mv.value >= 3400 && mv.value <= 4350));
      break;
    }
    case 4:
      for (const std::string& name : wave_list_from_text(in)) {
        check(!name.empty() && name.size() <= 99);
        check(name.find_first_of("\r\n;") == std::string::npos);
      }
      break;
    default: {
      char answer[256];
      size_t n = in.size() < 255 ? in.size() : 255;
      memcpy(answer, in.data(), n);
      answer[n] = '\0';
      check(modem_answer_ok(answer) == (strstr(answer, "\r\nOK\r\n") != nullptr));
      break;
    }
  }
  return 0;
}
