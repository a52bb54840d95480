// AT answer table: parsing, matching and text escapes.
#include "at_table.h"

#include <ctype.h>
#include <stdio.h>
#include <strings.h>

namespace msim_sim {
namespace {

constexpr size_t kMaxPattern = 256;
// Applies to the decoded response, so an escape such as \x41 counts as one byte.
constexpr size_t kMaxResponse = 16384;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Without the line end (CR, LF) of a table or control line.
std::string without_line_end(const std::string& s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
  return s.substr(0, e);
}

// Without leading blanks; the rest is kept as written (a response may end in blanks).
std::string without_leading_blanks(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) b++;
  return s.substr(b);
}

// CR and LF are cut only at the end, not at the front; line_command therefore skips leading LFs
// itself before it calls this.
std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
  return s.substr(b, e - b);
}

bool same_pattern(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

// On failure *out holds what was decoded before the bad escape, so use it only when the result is
// true.
bool unescape(const std::string& in, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (i + 1 >= in.size()) {
      *error = "unfinished escape at the end";
      return false;
    }
    char e = in[++i];
    switch (e) {
      case 'r': out->push_back('\r'); break;
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case 'x': {
        // A digit past the end of the input counts as -1, like a character that is no hex digit,
        // so "\x4" fails. For "\x1A" hi is 1 and lo is 10, which gives 26.
        int hi = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *error = "\\x needs two hex digits";
          return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + (isprint(static_cast<unsigned char>(e)) ? std::string(1, e) : "?");
        return false;
    }
  }
  return true;
}

// A quote is left bare although unescape also accepts \". Since a hex escape has two digits here
// and unescape reads exactly two, unescape gives back the original bytes even when a digit follows
// the escaped byte.
std::string escape(const std::string& in) {
  std::string out;
  // Unsigned, so bytes from 0x80 up compare as 128..255 and take the hex branch instead of turning
  // negative.
  for (unsigned char c : in) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[5];
          snprintf(buf, sizeof(buf), "\\x%02X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

bool pattern_matches(const std::string& pattern, const std::string& command) {
  if (!pattern.empty() && pattern.back() == '*') {
    // The star itself is not compared: "AT+C*" gives n = 4 and matches "at+csq". A lone "*" gives
    // n = 0 and matches any command, the empty one too.
    size_t n = pattern.size() - 1;
    return command.size() >= n && strncasecmp(pattern.c_str(), command.c_str(), n) == 0;
  }
  return same_pattern(pattern, command);
}

std::string normalize_command(const std::string& line) { return trim(line); }

std::vector<std::string> take_lines(std::string* buf, bool flush_rest, size_t max_rest) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < buf->size(); i++) {
    const char c = (*buf)[i];
    if (c == '\r' || c == kCtrlZ) {
      // The Ctrl-Z stays on the line because line_command recognises a text line by it. An LF
      // after a CR is not removed here: "AT\r\nAT+C" yields "AT" and leaves "\nAT+C" in the
      // buffer.
      lines.push_back(buf->substr(start, i - start + (c == kCtrlZ ? 1 : 0)));
      start = i + 1;
    }
  }
  buf->erase(0, start);
  if (flush_rest && !buf->empty()) {
    lines.push_back(*buf);
    buf->clear();
  }
  // Measured after the complete lines are gone and after any flush, so only an unfinished rest can
  // be dropped, and then as a whole.
  if (buf->size() > max_rest) buf->clear();
  return lines;
}

bool opens_text_prompt(const std::string& answer) {
  return answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "> ") == 0;
}

std::string line_command(const std::string& line, std::string* prompted) {
  size_t from = 0;
  while (from < line.size() && line[from] == '\n') from++;
  // With no '=' in the prompting command, find gives npos and substr takes the whole of it, so
  // "AT+CMGW" becomes "AT+CMGW^Z".
  if (from < line.size() && line.back() == kCtrlZ) {
    const std::string name = prompted->substr(0, prompted->find('='));
    prompted->clear();
    return name + "^Z";
  }
  std::string command = normalize_command(line.substr(from));
  // A line of only blanks or LFs leaves the prompt open, so the LF of a CR LF pair does not close
  // it before the text arrives.
  if (!command.empty()) prompted->clear();
  return command;
}

// Splits at the first "=>", so a response may hold further ones but a pattern cannot. *rule is
// written only after the checks have passed; on failure it keeps its old content.
bool parse_rule(const std::string& line, Rule* rule, std::string* error) {
  size_t sep = line.find("=>");
  if (sep == std::string::npos) {
    *error = "missing '=>' between pattern and response";
    return false;
  }
  std::string pattern = trim(line.substr(0, sep));
  // The response runs to the end of the line: trailing blanks belong to it ("\r\n> ").
  std::string raw = without_leading_blanks(without_line_end(line.substr(sep + 2)));
  if (pattern.empty()) {
    *error = "empty pattern";
    return false;
  }
  if (pattern.size() > kMaxPattern) {
    *error = "pattern longer than 256 characters";
    return false;
  }
  for (unsigned char c : pattern) {
    if (c < 0x20 || c >= 0x7F) {
      *error = "pattern holds a control or non-ASCII byte";
      return false;
    }
  }
  size_t star = pattern.find('*');
  if (star != std::string::npos && star != pattern.size() - 1) {
    *error = "'*' is allowed only at the end of a pattern";
    return false;
  }
  std::string response;
  if (!unescape(raw, &response, error)) return false;
  if (response.empty()) {
    *error = "empty response";
    return false;
  }
  if (response.size() > kMaxResponse) {
    *error = "response longer than 16384 bytes";
    return false;
  }
  rule->pattern = pattern;
  rule->response = response;
  return true;
}

TableParse parse_table(const std::string& text) {
  TableParse result;
  size_t pos = 0;
  unsigned line_no = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    line_no++;
    // The trimmed copy only decides whether to skip the line. parse_rule gets the line with its
    // trailing blanks, since they belong to the response.
    const std::string t = trim(line);
    if (!t.empty() && t[0] != '#') {
      Rule rule;
      std::string error;
      if (parse_rule(without_leading_blanks(without_line_end(line)), &rule, &error)) {
        // A repeated pattern takes the place of the earlier rule, so the last response in the file
        // wins without an error entry.
        set_rule(&result.rules, rule);
      } else {
        result.errors.push_back("line " + std::to_string(line_no) + ": " + error);
      }
    }
    if (end == text.size()) break;
  }
  return result;
}

// The result points into the vector, so a later set_rule or remove_rule on it can leave the
// pointer dangling.
const Rule* find_rule(const std::vector<Rule>& rules, const std::string& command) {
  // Exact patterns win over prefix patterns; among prefixes the longest wins.
  const Rule* best = nullptr;
  size_t best_len = 0;
  for (const Rule& r : rules) {
    if (!pattern_matches(r.pattern, command)) continue;
    bool exact = r.pattern.empty() || r.pattern.back() != '*';
    if (exact) return &r;
    // For "AT+CGMI", "AT+CG*" (6) beats "AT+C*" (5) in either order. Two matching prefixes of
    // equal length can differ only in case, and set_rule does not keep both.
    if (best == nullptr || r.pattern.size() > best_len) {
      best = &r;
      best_len = r.pattern.size();
    }
  }
  return best;
}

void set_rule(std::vector<Rule>* rules, const Rule& rule) {
  for (Rule& r : *rules) {
    if (same_pattern(r.pattern, rule.pattern)) {
      r = rule;
      return;
    }
  }
  rules->push_back(rule);
}

bool remove_rule(std::vector<Rule>* rules, const std::string& pattern) {
  for (auto it = rules->begin(); it != rules->end(); ++it) {
    // Compares pattern texts and does not match commands: removing "AT*" leaves a rule "AT+CSQ"
    // alone. Stopping at the first hit is enough for a list built by set_rule, which holds a
    // pattern once.
    if (same_pattern(it->pattern, pattern)) {
      rules->erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace msim_sim
