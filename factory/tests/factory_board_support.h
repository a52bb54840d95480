// Driving the factory application in a board: its log, the shown screen and hw-ctl keys.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/board_test.h"

namespace factory_test {

inline size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

inline size_t log_count(const std::string& text) {
  return occurrences(board_test::read_file("/dev/log/main"), text);
}

// Waits until the log holds the text more often than `before` times.
inline bool wait_log(const std::string& text, size_t before) {
  return board_test::wait_for([&] { return log_count(text) > before; });
}

// The shown pixel as RRGGBB, "" when hw-ctl fails.
inline std::string pixel(int x, int y) {
  std::string out;
  if (board_test::run({"hw-ctl", "pixel", std::to_string(x), std::to_string(y)}, &out) != 0) return "";
  return out.substr(0, 6);
}

inline bool key(int code) { return board_test::run({"hw-ctl", "key", std::to_string(code)}) == 0; }

// Presses a key and waits until the log shows then_log once more; false when either fails.
inline bool pressed(int code, const std::string& then_log) {
  size_t before = log_count(then_log);
  return key(code) && wait_log(then_log, before);
}

// The same as test assertions.
inline void press(int code, const std::string& then_log) {
  size_t before = log_count(then_log);
  ASSERT_EQ(board_test::run({"hw-ctl", "key", std::to_string(code)}), 0);
  ASSERT_TRUE(wait_log(then_log, before)) << "after key " << code << ": no \"" << then_log << "\"";
}

}  // namespace factory_test
