// Board tests' view of modem-sim's modem log channels, through sim-ctl.
#pragma once

#include <string>
#include <vector>

namespace msim_log {

// sim-ctl with these arguments: its exit status, its output in *out.
int ctl(const std::vector<std::string>& args, std::string* out = nullptr);
// modem-sim's log (sim-ctl log).
std::string entries();
// "hls 12227": request 12227 seen on the hls channel ("pf" and "pfm" name the same device);
// "pfm filter": bytes outside frames (filter data) seen there.
bool saw(const std::string& what);
// The log channels back at their defaults (answers, causes, streams, counters, uplink files,
// dump-flag words) and the log cleared.
bool reset();
// Every byte the host wrote on a channel device ("/dev/ykn10" ...), as modem-sim recorded it
// (a root-only file: it holds the access codes sent).
std::string uplink(const std::string& device);

}  // namespace msim_log
