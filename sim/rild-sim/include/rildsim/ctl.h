// Client of rild-sim's control socket, for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

namespace rildsim {

// Sends one command line; the reply's last line ("OK ..." or "ERR ...") in *status and any
// lines before it in *lines. False when rild-sim cannot be reached.
bool ctl(const std::string& command, std::string* status, std::vector<std::string>* lines = nullptr);
// ctl() that must answer OK.
bool ctlOk(const std::string& command);
// The request log lines.
std::vector<std::string> requestLog();

}  // namespace rildsim
