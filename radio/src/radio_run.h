// Running a fixed command line without a shell.
#pragma once

#include <initializer_list>

namespace radio {

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it. Its exit status,
// or -1 when it could not be started.
int run_command(std::initializer_list<const char*> argv);

}  // namespace radio
