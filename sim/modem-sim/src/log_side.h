// modem-sim's side of the modem log channels: the channel devices (/dev/ykn9 for pf and pfm,
// /dev/ykn10 for hls, /dev/TPC0 and /dev/TPC1 for phy), the "/dev/modem" file with the two
// dump-flag words, the answers to the host's requests and the log streams.
#pragma once

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "control.h"

namespace msim_sim {

struct LogSideHooks {
  std::function<void(const std::string&)> add_log;           // a `sim-ctl log` entry
  std::function<void(uint32_t pl, uint32_t pl1)> publish;     // dump-flag offsets (state page)
};

// Makes the devices; false (logged) when they cannot be made, the rest of modem-sim runs on.
bool log_side_start(const LogSideHooks& hooks);
void log_side_stop();
// Descriptors to watch; each added entry is passed back to log_side_event.
void log_side_fds(std::vector<struct pollfd>* fds);
void log_side_event(const struct pollfd& p);
// Milliseconds until the next delayed answer or stream frame is due, -1 for none.
int log_side_timeout_ms();
// Sends what is due.
void log_side_tick();
// Runs an elog-* verb; false with *error on failure.
bool log_side_control(const Command& cmd, std::vector<std::string>* out, std::string* error);
// Hangs up a channel device (its pseudo-terminal is made anew); false when path is none.
bool log_side_hangup(const std::string& path);

}  // namespace msim_sim
