// The modem's AT answer table and the text escapes shared with the control protocol.
//
// Table file: one rule a line, "PATTERN => RESPONSE"; blank lines and lines starting with '#'
// are skipped. PATTERN is compared with the command line (without its CR/LF and outer
// blanks) ignoring case; a trailing '*' matches any rest. RESPONSE is the modem's answer
// with the escapes \r \n \t \\ \" and \xHH; it runs to the end of the line, trailing blanks
// included.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace msim_sim {

// Decodes escapes. -> false with *error set on a bad or unfinished escape.
bool unescape(const std::string& in, std::string* out, std::string* error);
// Printable form of bytes (escapes for CR, LF, TAB, backslash and other control bytes).
std::string escape(const std::string& in);

struct Rule {
  std::string pattern;   // as written (case kept)
  std::string response;  // decoded
};

// True when the command line matches the pattern.
bool pattern_matches(const std::string& pattern, const std::string& command);
// Command text of a received line: CR/LF and outer blanks removed.
std::string normalize_command(const std::string& line);

// Ctrl-Z: ends the text a command prompted for (AT+CMGS text), as on a modem.
constexpr char kCtrlZ = 0x1A;

// Splits the complete lines off buf: a CR ends a line (and is not kept), a Ctrl-Z ends a text
// line (and is kept). flush_rest also takes an unfinished rest as a line; an unfinished rest
// longer than max_rest is dropped.
std::vector<std::string> take_lines(std::string* buf, bool flush_rest, size_t max_rest);

// True when an answer ends in the text prompt "> " (AT+CMGS, AT+CMGW).
bool opens_text_prompt(const std::string& answer);

// The command a received line is answered as, "" for an empty line. A text line is answered as
// the name of the command that prompted for it followed by "^Z" (the text after AT+CMGS="123"
// is "AT+CMGS^Z"; with no prompt open it is "^Z"); any other line by its command text. A line
// that is not empty closes the prompt (*prompted, the prompting command, becomes "").
std::string line_command(const std::string& line, std::string* prompted);

// Parses one rule "PATTERN => RESPONSE". -> false with *error on a bad line.
bool parse_rule(const std::string& line, Rule* rule, std::string* error);

struct TableParse {
  std::vector<Rule> rules;
  std::vector<std::string> errors;  // "line N: ..." for every bad line (skipped)
};
// Parses a whole table text; bad lines are reported and skipped, the rest kept.
TableParse parse_table(const std::string& text);

// First rule whose pattern matches (later rules of the same pattern replace earlier ones
// through set_rule). -> nullptr when none.
const Rule* find_rule(const std::vector<Rule>& rules, const std::string& command);
// Adds the rule, or replaces the one with the same pattern (case-insensitive).
void set_rule(std::vector<Rule>* rules, const Rule& rule);
// Removes the rule with this pattern. -> true when there was one.
bool remove_rule(std::vector<Rule>* rules, const std::string& pattern);

}  // namespace msim_sim
