// Broadcast intents through the platform's "am" tool, started as a child process without a
// shell, one argument per value, and not waited for (a detached reaper collects it).
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace aep {

struct Intent {
  std::string action;
  std::vector<std::pair<std::string, uint32_t>> int_extras;
  std::vector<std::pair<std::string, std::string>> string_extras;
};

// The argument vector of the tool: "broadcast", "-a", action, then "--ei" name value for each
// integer extra and "--es" name text for each string extra.
std::vector<std::string> intent_argv(const Intent& intent);

// Starts the tool with the intent. -> 0 started, -1 not.
int32_t broadcast_intent(const Intent& intent);

// Tests: every intent goes to hook in place of the tool (an empty hook restores the tool).
void set_broadcast_hook_for_test(std::function<void(const Intent&)> hook);

// Path of the tool ("/system/bin/am"); tests point it elsewhere. NULL restores the default.
void set_am_path_for_test(const char* path);

}  // namespace aep
