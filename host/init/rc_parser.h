// Parser of the init.rc subset that board-init runs.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace board_init {

struct Service {
  std::string name;
  std::vector<std::string> argv;  // argv[0] is the program's path
  bool disabled = false;
  bool oneshot = false;
  bool console = false;
  std::string klass = "default";
  std::string user = "root";  // recorded; every service runs as root on the host board
  std::map<std::string, std::string> env;
  int line = 0;
};

// One command of an action: "start", "stop", "restart", "setprop", "class_start", "class_stop".
struct Command {
  std::vector<std::string> args;
  int line = 0;
};

struct Action {
  std::string trigger;     // "boot", "init", ... for events
  std::string prop_name;   // set for "property:NAME=VALUE"
  std::string prop_value;  // "*" matches any value
  std::vector<Command> commands;
};

struct Config {
  std::vector<Service> services;
  std::vector<Action> actions;
  std::vector<std::string> errors;  // "FILE:LINE: what (line skipped)"
};

// Splits one line into words: blanks separate, "..." groups, backslash escapes inside quotes,
// '#' starts a comment at the start of a word. False on an unterminated quote.
bool split_words(const std::string& line, std::vector<std::string>* words);

Config parse_rc(const std::string& text, const std::string& file_name);
bool parse_rc_file(const std::string& path, Config* config);

}  // namespace board_init
