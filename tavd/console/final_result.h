// Final result codes of an AT command line, as at-console watches for them in the answer of
// each line it sends: the verbose ones (OK, ERROR, +CME ERROR: ..., CONNECT ...) and, under
// ATV0, the numeric ones ("0" CR, which no LF follows), and the text prompt "> " after which
// the command waits for its text (AT+CMGS).
#pragma once

#include <stddef.h>

#include <string>

namespace at_console {

// True when one answer line (without its line end) is a verbose final result code.
bool is_verbose_final(const std::string& line);
// True when one answer line is a numeric final result code (0 OK, 1 CONNECT, 3 NO CARRIER,
// 4 ERROR, 6 NO DIALTONE, 7 BUSY, 8 NO ANSWER).
bool is_numeric_final(const std::string& line);

// Watches the answer to one command line, fed as it arrives.
class FinalResultWatch {
 public:
  // Feeds answer bytes. -> true once they complete the final result or end in the text prompt.
  bool feed(const char* data, size_t length);
  // Starts over for the next command line.
  void reset();
  bool done() const { return done_; }

 private:
  static constexpr size_t kMaxLine = 256;  // longer lines are kept only up to here
  std::string line_;
  bool numeric_cr_ = false;  // the last byte was the CR after a numeric code
  bool done_ = false;
};

}  // namespace at_console
