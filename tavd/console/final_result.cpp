// Final result codes of an AT command line.
#include "final_result.h"

#include <string.h>

namespace at_console {
namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

bool is_verbose_final(const std::string& line) {
  static const char* const kWhole[] = {"OK", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER",
                                       "NO DIALTONE", "CONNECT"};
  for (const char* w : kWhole) {
    if (line == w) return true;
  }
  return starts_with(line, "CONNECT ") || starts_with(line, "+CME ERROR:") ||
         starts_with(line, "+CMS ERROR:");
}

bool is_numeric_final(const std::string& line) {
  return line.size() == 1 && strchr("0134678", line[0]) != nullptr;
}

bool FinalResultWatch::feed(const char* data, size_t length) {
  for (size_t i = 0; i < length && !done_; i++) {
    const char c = data[i];
    if (numeric_cr_) {
      numeric_cr_ = false;
      // CR LF after a digit ends a line of text; a numeric result code ends with its CR alone.
      if (c == '\n') continue;
      done_ = true;
      break;
    }
    if (c == '\r' || c == '\n') {
      if (is_verbose_final(line_)) {
        done_ = true;
      } else if (c == '\r' && is_numeric_final(line_)) {
        numeric_cr_ = true;
      }
      line_.clear();
    } else if (static_cast<unsigned char>(c) >= 0x20 && line_.size() < kMaxLine) {
      // Other control bytes (a line feed character changed with ATS4) are no part of a line.
      line_.push_back(c);
    }
  }
  // The answer stops after a numeric code's CR or at the text prompt: nothing more comes.
  if (!done_ && (numeric_cr_ || line_ == "> ")) done_ = true;
  numeric_cr_ = false;
  return done_;
}

void FinalResultWatch::reset() {
  line_.clear();
  numeric_cr_ = false;
  done_ = false;
}

}  // namespace at_console
