// The factory application's readers of radio answers: the first byte picks the SIM answer
// classifier, the scan report or the link report; the rest is the text. Every stored field
// stays within its bound and terminated, and at most 20 access points are kept.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "radio_answers.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      SimAnswer a = sim_classify(text.c_str());
      check(a == SimAnswer::kPresent || a == SimAnswer::kAbsent || a == SimAnswer::kOkOnly ||
            a == SimAnswer::kUnknown);
      return 0;
    }
    case 1: {
      FILE* f = fmemopen(&text[0], text.size() + 1, "r");
      if (f == nullptr) return 0;
      static ApRecord aps[kMaxOpenAps + 1];
      memset(aps, 0x5a, sizeof aps);
      int n = wifi_parse_scan(f, aps, kMaxOpenAps);
      fclose(f);
      check(n >= 0 && n <= kMaxOpenAps);
      for (int i = 0; i < n; ++i) {
        check(memchr(aps[i].ssid, 0, sizeof aps[i].ssid) != nullptr);
        check(memchr(aps[i].bssid, 0, sizeof aps[i].bssid) != nullptr);
        check(aps[i].open);
      }
      // The record past the bound is never written.
      const uint8_t* past = reinterpret_cast<const uint8_t*>(&aps[kMaxOpenAps]);
      for (size_t i = 0; i < sizeof(ApRecord); ++i) check(past[i] == 0x5a);
      return 0;
    }
    default: {
      FILE* f = fmemopen(&text[0], text.size() + 1, "r");
      if (f == nullptr) return 0;
      int signal = 0;
      char rate[kBitrateMax + 1];
      int r = wifi_parse_link(f, &signal, rate);
      fclose(f);
      check(r == 0 || r == 1);
      check(memchr(rate, 0, sizeof rate) != nullptr);
      return 0;
    }
  }
}
