/*
 * Spawns a program straight from an argument list, blocks until that child ends and folds the
 * outcome into one int.
 */
#include "radio_run.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace radio {

int run_command(std::initializer_list<const char*> argv) {
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  if (args.empty()) return -1;
  // posix_spawnp finds the end of the arguments by this null entry.
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status.
  if (!WIFEXITED(status)) return -1;
  // posix_spawnp reports a missing program as exit status 127 of the child.
  return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

}  // namespace radio
