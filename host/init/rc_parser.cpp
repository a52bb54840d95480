/*
 * Turns init.rc text into a Config of services, actions and error strings. parse_rc joins
 * continued lines, split_words cuts them into words, and Parser routes each by its first word or
 * by the section the last header opened. Options and commands go to the last entry of the services
 * or actions vector, so a header must push its entry before it sets the section. A bad line adds
 * an error and parsing goes on, so callers have to look at Config::errors.
 */
#include "rc_parser.h"

#include <android_host/prop_wire.h>

#include <fstream>
#include <sstream>

namespace board_init {

namespace {

// Longest service name whose "init.svc.NAME" still fits a property name.
constexpr size_t kMaxServiceName = PROP_NAME_MAX - 1 - sizeof("init.svc.") + 1;

bool service_name_ok(const std::string& n) {
  if (n.empty() || n.size() > kMaxServiceName) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.'))
      return false;
  return true;
}

class Parser {
 public:
  Parser(Config* c, const std::string& file) : cfg_(c), file_(file) {}

  // Needs at least one word; parse_rc drops blank lines first. The two header words are tested
  // before the section, so they open a new section wherever they appear.
  void line(int no, const std::vector<std::string>& w) {
    const std::string& kw = w[0];
    if (kw == "service") return service(no, w);
    if (kw == "on") return on(no, w);
    if (section_ == kService) return option(no, w);
    if (section_ == kAction) return command(no, w);
    if (section_ == kSkipped) return;  // belongs to a section already reported
    error(no, "'" + kw + "' outside a service or action");
  }

  void error(int no, const std::string& what) {
    cfg_->errors.push_back(file_ + ":" + std::to_string(no) + ": " + what + " (line skipped)");
  }

 private:
  enum Section { kNone, kService, kAction, kSkipped };

  void service(int no, const std::vector<std::string>& w) {
    // Set before the checks so that every early return leaves the section skipped. Otherwise the
    // options under a rejected header would land on the service before it.
    section_ = kSkipped;
    if (w.size() < 3) return error(no, "service needs a name and a program");
    if (!service_name_ok(w[1])) return error(no, "bad service name '" + w[1] + "'");
    if (w[2].empty() || w[2][0] != '/') return error(no, "program of '" + w[1] + "' is not an absolute path");
    // The first definition stays; a later one is dropped together with its options.
    for (const auto& s : cfg_->services)
      if (s.name == w[1]) return error(no, "service '" + w[1] + "' defined twice");
    Service s;
    s.name = w[1];
    s.argv.assign(w.begin() + 2, w.end());
    s.line = no;
    cfg_->services.push_back(s);
    section_ = kService;
  }

  void on(int no, const std::vector<std::string>& w) {
    section_ = kSkipped;
    if (w.size() != 2) return error(no, "'on' needs exactly one trigger");
    Action a;
    const std::string& t = w[1];
    static const std::string prefix = "property:";
    if (t.compare(0, prefix.size(), prefix) == 0) {
      // For "property:x.y=1" the prefix is 9 long and eq is 12, so the name is the 3 characters
      // "x.y" and the value "1". Only the first '=' splits; later ones stay in the value.
      size_t eq = t.find('=');
      if (eq == std::string::npos) return error(no, "property trigger without '='");
      a.prop_name = t.substr(prefix.size(), eq - prefix.size());
      a.prop_value = t.substr(eq + 1);
      if (!prop_name_valid(a.prop_name.c_str())) return error(no, "bad property name in trigger");
      if (!prop_value_valid(a.prop_value.c_str())) return error(no, "trigger value too long");
    } else if (t.find(':') != std::string::npos || t.find('=') != std::string::npos) {
      return error(no, "unknown trigger '" + t + "'");
    }
    // Holds the whole word for property triggers too; prop_name stays empty for an event.
    a.trigger = t;
    cfg_->actions.push_back(a);
    section_ = kAction;
  }

  void option(int no, const std::vector<std::string>& w) {
    // back() is valid because kService is set only after a push.
    Service& s = cfg_->services.back();
    const std::string& o = w[0];
    // Counts the keyword itself, hence the n - 1 in the error text.
    size_t n = w.size();
    if ((o == "disabled" || o == "oneshot" || o == "console") && n == 1) {
      if (o == "disabled") s.disabled = true;
      if (o == "oneshot") s.oneshot = true;
      if (o == "console") s.console = true;
    } else if (o == "class" && n == 2) {
      s.klass = w[1];
    } else if (o == "user" && n == 2) {
      s.user = w[1];
    } else if (o == "group" && n >= 2) {
      // groups are recorded by nothing on the host board
    } else if (o == "setenv" && n == 3) {
      s.env[w[1]] = w[2];
    } else {
      error(no, "bad service option '" + o + "' with " + std::to_string(n - 1) + " argument(s)");
    }
  }

  void command(int no, const std::vector<std::string>& w) {
    const std::string& c = w[0];
    size_t n = w.size();
    // Stays false for an unknown command as well as for wrong arguments, so both give the same
    // error.
    bool ok = false;
    if (c == "start" || c == "stop" || c == "restart" || c == "class_start" || c == "class_stop")
      ok = n == 2;
    else if (c == "setprop")
      ok = n == 3 && prop_name_valid(w[1].c_str()) && prop_value_valid(w[2].c_str());
    if (!ok) return error(no, "bad command '" + c + "' with " + std::to_string(n - 1) + " argument(s)");
    Command cmd;
    cmd.args = w;
    cmd.line = no;
    cfg_->actions.back().commands.push_back(cmd);
  }

  Config* cfg_;
  std::string file_;
  Section section_ = kNone;
};

}  // namespace

// Quotes may open in mid-word: a"b c"d is the one word "ab cd", and "" gives an empty word.
// Outside quotes a backslash is an ordinary character.
bool split_words(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= n || line[i] == '#') break;
    std::string word;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (quoted) {
        if (c == '"') {
          quoted = false;
        } else if (c == '\\' && i + 1 < n) {
          // Steps over the escaped character, so \" does not close the quote. Apart from n and t,
          // a character stands for itself.
          char e = line[++i];
          word += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          word += c;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        break;
      } else {
        word += c;
      }
      ++i;
    }
    if (quoted) return false;
    words->push_back(word);
  }
  return true;
}

Config parse_rc(const std::string& text, const std::string& file_name) {
  Config cfg;
  Parser p(&cfg, file_name);
  std::istringstream in(text);
  std::string raw;
  int no = 0;
  while (std::getline(in, raw)) {
    ++no;
    // Errors and entries carry the number of the first physical line, while no moves on over the
    // joined ones.
    int first = no;
    // A backslash at the end joins the next line.
    while (!raw.empty() && raw.back() == '\\' && in) {
      raw.pop_back();
      std::string next;
      if (!std::getline(in, next)) break;
      ++no;
      raw += next;
    }
    std::vector<std::string> words;
    if (!split_words(raw, &words)) {
      p.error(first, "unterminated quote");
      continue;
    }
    if (!words.empty()) p.line(first, words);
  }
  return cfg;
}

// False only when the file cannot be opened, and *config is then left alone. Malformed lines still
// return true.
bool parse_rc_file(const std::string& path, Config* config) {
  std::ifstream f(path);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  *config = parse_rc(ss.str(), path);
  return true;
}

}  // namespace board_init
