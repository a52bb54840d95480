// rild-ctl: one command to rild-sim's control socket from a shell inside the board, e.g.
// `rild-ctl live status` or `rild-ctl live drop`. Prints the reply; exit 0 when it is OK.
#include <rildsim/ctl.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rild-ctl COMMAND [ARGS...]\n");
    return 2;
  }
  std::string command;
  for (int i = 1; i < argc; ++i) command += (i > 1 ? " " : "") + std::string(argv[i]);
  std::string status;
  std::vector<std::string> lines;
  if (!rildsim::ctl(command, &status, &lines)) {
    std::fprintf(stderr, "rild-ctl: rild-sim cannot be reached\n");
    return 1;
  }
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  std::printf("%s\n", status.c_str());
  return status.compare(0, 2, "OK") == 0 ? 0 : 1;
}
