// A pseudo-terminal for the service's tests: the test keeps the master, the code under test
// opens the slave by its path. Both sides are raw from the start, so nothing is echoed.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

// The master descriptor (path set to the slave's), or -1.
inline int dvq_test_open_pty(std::string* path) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  *path = ptsname(master);
  const int slave = open(path->c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  close(slave);
  return master;
}
