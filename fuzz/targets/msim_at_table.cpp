// modem-sim's AT answer table: parsing, matching and the text escapes on arbitrary input.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "at_table.h"

#define CHECK(c) \
  do {           \
    if (!(c)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  msim_sim::TableParse parsed = msim_sim::parse_table(text);
  for (const msim_sim::Rule& r : parsed.rules) {
    CHECK(!r.pattern.empty() && r.pattern.size() <= 256);
    CHECK(!r.response.empty() && r.response.size() <= 16384);
    // A pattern always matches itself written as a command (without its '*').
    std::string cmd = r.pattern;
    if (cmd.back() == '*') cmd.pop_back();
    if (!cmd.empty()) CHECK(msim_sim::find_rule(parsed.rules, cmd) != nullptr);
  }
  for (const std::string& e : parsed.errors) CHECK(e.compare(0, 5, "line ") == 0);
  // Any bytes survive escaping and unescaping unchanged.
  std::string back, error;
  CHECK(msim_sim::unescape(msim_sim::escape(text), &back, &error));
  CHECK(back == text);
  msim_sim::find_rule(parsed.rules, msim_sim::normalize_command(text));
  // The same bytes as a channel's input: every line ends where it should, nothing is lost
  // but the bounded rest, and each line is answered as some command.
  std::string buf = text;
  std::string prompted = "AT+CMGS=\"1\"";
  size_t taken = 0;
  for (const std::string& line : msim_sim::take_lines(&buf, false, 64)) {
    CHECK(line.find('\r') == std::string::npos);
    const size_t ctrl_z = line.find(msim_sim::kCtrlZ);
    CHECK(ctrl_z == std::string::npos || ctrl_z == line.size() - 1);
    taken += line.size() + (ctrl_z == std::string::npos ? 1 : 0);
    const std::string command = msim_sim::line_command(line, &prompted);
    if (!command.empty()) msim_sim::find_rule(parsed.rules, command);
  }
  CHECK(buf.size() <= 64);
  CHECK(buf.empty() || taken + buf.size() == text.size());
  return 0;
}
