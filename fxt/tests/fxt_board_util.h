// Helpers of the in-board tests of kt-qsv-fxt: requests through fxt-peer, modem-sim control,
// the board's log and restarts of the service with another configuration.
#pragma once

#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/board_test.h"

namespace fxt_bt {

constexpr char kApp[] = "/dev/ttyfxt_app";
constexpr char kCfg[] = "/system/etc/kt-qsv-fxt.cfg";
constexpr char kProg[] = "/system/bin/kt-qsv-fxt";
constexpr char kLog[] = "/dev/log/main";
constexpr int kSlowStartMs = 90000;  // the AT channel is tried for 30 s before giving up

// What fxt-peer printed: the answer's bytes, space-separated hexadecimal ("" without one).
inline std::string request(const std::string& hex, int wait_ms = 60000) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact += c;
  }
  std::string out;
  const int rc =
      board_test::run({"fxt-peer", "app", "-w", std::to_string(wait_ms), compact}, &out);
  if (rc != 0) return "";
  return out.substr(0, out.find('\n'));
}

// The answer as written in the tests: hexadecimal with or without blanks.
inline std::string bytes(const std::string& spaced) {
  std::string compact;
  for (char c : spaced) {
    if (c != ' ') compact += c;
  }
  std::string out;
  for (size_t i = 0; i + 1 < compact.size(); i += 2) {
    if (!out.empty()) out += ' ';
    out += compact.substr(i, 2);
  }
  return out;
}

inline std::string hex_of(const std::string& raw) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

inline int sim_ctl(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv = {"sim-ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return board_test::run(argv, out);
}

// Commands modem-sim received since the last "log clear", one each.
inline std::vector<std::string> modem_commands() {
  std::string out;
  sim_ctl({"log"}, &out);
  std::vector<std::string> cmds;
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    for (const char* kind : {" cmd ", " data "}) {
      const size_t p = line.find(kind);
      if (p != std::string::npos) {
        cmds.push_back(line.substr(p + strlen(kind)));
        break;
      }
    }
  }
  return cmds;
}

inline bool modem_got(const std::string& cmd) {
  for (const std::string& c : modem_commands()) {
    if (c == cmd) return true;
  }
  return false;
}

inline bool modem_got_prefix(const std::string& prefix) {
  for (const std::string& c : modem_commands()) {
    if (c.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Lines of the board's log that hold all the given texts.
inline int log_count(const std::vector<std::string>& texts) {
  std::ifstream f(kLog);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    bool all = true;
    for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
    if (all) n++;
  }
  return n;
}

inline pid_t service_pid() {
  const auto pids = board_test::pids_of({kProg});
  return pids.size() == 1 ? pids[0] : 0;
}

// Waits until the service has opened its AT channel (or found it missing) after a start.
inline bool wait_started(int dlks_before, int missing_before, int deadline_ms = kSlowStartMs) {
  return board_test::wait_for(
      [&] {
        return log_count({"kt-qsv-fxt", "send ==> AT^DLKS=0"}) > dlks_before ||
               log_count({"kt-qsv-fxt", "The AT device is not opened with modem."}) >
                   missing_before;
      },
      deadline_ms);
}

// Restarts the service and waits until it serves again. True when its AT channel is open.
inline bool restart_service() {
  const int dlks = log_count({"kt-qsv-fxt", "send ==> AT^DLKS=0"});
  const int missing = log_count({"kt-qsv-fxt", "The AT device is not opened with modem."});
  const pid_t old = service_pid();
  property_set("ctl.restart", "kt-qsv-fxt");
  if (!board_test::wait_for([&] { return service_pid() != 0 && service_pid() != old; })) return false;
  if (!wait_started(dlks, missing)) return false;
  return log_count({"kt-qsv-fxt", "send ==> AT^DLKS=0"}) > dlks;
}

// Makes sure the service runs with its AT channel open (tavd may have come up late).
inline bool ensure_serving() {
  if (!board_test::wait_prop("init.svc.kt-qsv-fxt", "running", kSlowStartMs)) return false;
  if (!wait_started(0, 0)) return false;
  if (log_count({"kt-qsv-fxt", "The AT device is not opened with modem."}) == 0) return true;
  if (!board_test::wait_for([] { return access("/dev/TTYTAV22", F_OK) == 0; }, kSlowStartMs)) {
    return false;
  }
  return restart_service();
}

// A configuration bound over the image's for the life of the object.
class BoundCfg {
 public:
  explicit BoundCfg(const std::string& extra) {
    std::ifstream in(kCfg);
    std::stringstream s;
    s << in.rdbuf() << "\n" << extra << "\n";
    mkdir("/data/local", 0777);
    mkdir("/data/local/tmp", 0777);
    std::ofstream(path_, std::ios::trunc) << s.str();
    ok_ = mount(path_, kCfg, nullptr, MS_BIND, nullptr) == 0;
  }
  ~BoundCfg() {
    if (ok_) umount2(kCfg, MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  const char* path_ = "/data/local/tmp/fxt-test.cfg";
  bool ok_ = false;
};

}  // namespace fxt_bt
