// Line splitting and unsolicited report matching of the AT channel (pure; fuzzed).
#include <string.h>

#include <string>

#include "radiolink/at_channel.h"

namespace {

// Cuts lines out of a held byte buffer and matches them against a table of report prefixes. The
// splitter leaves the leading CR LF on a line because the prefixes include it. A match yields the
// table index, which then tells the text function how much to strip.
const char* const kUnsolicited[] = {"\r\n^DACSI",   "\r\n^DSYSI",   "\r\n^DPDBSI",
                                    "\r\n^DMPRI",   "\r\n^DRPRI",   "\r\n^DAOCNDI",
                                    "\r\n^DEXCEPTINFO"};

}  // namespace

int at_unsolicited_code(const char* line, size_t len) {
  if (line == nullptr) return -1;
  for (int i = 0; i < 7; ++i) {
    const size_t n = strlen(kUnsolicited[i]);
    if (len >= n && memcmp(line, kUnsolicited[i], n) == 0) return i;
  }
  return -1;
}

std::string at_unsolicited_text(const std::string& line, int code) {
  if (code < 0 || code > 6) return std::string();
  // The extra 1 drops the separator: "\r\n^DACSI: 1" with code 0 skips 8 + 1 characters and leaves
  // " 1".
  const size_t skip = strlen(kUnsolicited[code]) + 1;
  return line.size() > skip ? line.substr(skip) : std::string();
}

bool at_split_line(char* buf, size_t* held, std::string* line) {
  const size_t n = *held;
  if (buf == nullptr || n < 5) return false;
  const char* first = static_cast<const char*>(memmem(buf, n, "\r\n", 2));
  if (first == nullptr) return false;
  const size_t from = static_cast<size_t>(first - buf);
  if (from + 2 >= n) return false;
  const char* second = static_cast<const char*>(memmem(first + 2, n - from - 2, "\r\n", 2));
  if (second == nullptr) return false;
  const size_t to = static_cast<size_t>(second - buf);
  // Bytes ahead of the first CR LF are discarded; "\r\nOK\r\n" gives "\r\nOK" and leaves nothing
  // held.
  line->assign(first, to - from);
  const size_t rest = n - to - 2;
  memmove(buf, second + 2, rest);
  *held = rest;
  return true;
}

