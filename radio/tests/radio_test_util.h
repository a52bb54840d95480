// What the radio event daemon's board tests read: its log and the status LED files.
#pragma once

#include <string>

#include "support/board_test.h"

namespace radio_test {

const std::string kLeds = "/sys/devices/a0590000.kt3150_led_gpio/";

// How often text occurs in the board's log.
inline size_t log_count(const std::string& text) {
  const std::string log = board_test::read_file("/dev/log/main");
  size_t n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
  return n;
}

// LED1, LED2, LED3 as "abc" of 0/1 ('?' for an empty file).
inline std::string leds() {
  std::string s;
  for (const char* f : {"kt3150_led", "kt3150_led2", "kt3150_led3"}) {
    const std::string v = board_test::read_file(kLeds + f);
    s += v.empty() ? '?' : v[0];
  }
  return s;
}

}  // namespace radio_test
