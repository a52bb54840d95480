// Board tests' view of modem-sim's modem log channels.
#include "msim_log_client.h"

#include "support/board_test.h"

namespace msim_log {

int ctl(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"sim-ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return board_test::run(argv, out);
}

std::string entries() {
  std::string out;
  ctl({"log"}, &out);
  return out;
}

// "hls 12227" searches for "elog chl=hls req=12227 "; the closing blank keeps a shorter id such as
// 1222 from matching.
bool saw(const std::string& what) {
  const size_t sp = what.find(' ');
  std::string chan = what.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : what.substr(sp + 1);
  if (chan == "pfm") chan = "pf";
  const std::string entry = "elog chl=" + chan + (rest == "filter" ? " data " : " req=" + rest + " ");
  return entries().find(entry) != std::string::npos;
}

// The log is cleared only after elog-reset succeeded.
bool reset() { return ctl({"elog-reset"}) == 0 && ctl({"log", "clear"}) == 0; }

// "/dev/ykn10" reads /dev/msim/elog-ykn10.up. A name without a slash is used whole, since npos + 1
// is 0.
std::string uplink(const std::string& device) {
  return board_test::read_file("/dev/msim/elog-" + device.substr(device.rfind('/') + 1) + ".up");
}

}  // namespace msim_log
