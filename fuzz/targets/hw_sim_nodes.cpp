// hw-sim's driver nodes: whatever a board process writes into them. The first byte picks the
// node, the rest is written; the codec's register text must stay well formed and the battery
// node must answer only after a request. Journals go nowhere (a missing folder).
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "hw_nodes.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  hwsim::Paths paths;
  paths.board_dir = "/nonexistent/hw-sim-fuzz";
  paths.settings = "/nonexistent/hw-sim-fuzz.conf";
  hwsim::Nodes nodes(paths);
  int node = data[0] % static_cast<int>(hwsim::kNodes.size());
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  nodes.write(node, text);
  std::string regs = nodes.read(hwsim::Nodes::find("/proc_driver/codec"));
  // "0xRR 0xVV\n" lines only.
  size_t pos = 0;
  while (pos < regs.size()) {
    size_t nl = regs.find('\n', pos);
    check(nl != std::string::npos);
    std::string line = regs.substr(pos, nl - pos);
    check(line.size() >= 9 && line.compare(0, 2, "0x") == 0 && line[4] == ' ');
    pos = nl + 1;
  }
  std::string vbatt = nodes.read(hwsim::Nodes::find("/proc_driver/vexal_battery"));
  check(vbatt.empty() || vbatt == "3700\n");
  return 0;
}
