/*
 * Stands in for loading a kernel module: the image is not loaded, the request is appended to a
 * record file and the result comes from a settings file. The answer is read first because the
 * recorded line tells whether the call failed.
 */
#include "board/module.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The first init_module line with a number wins and its value becomes errno. Without such a line,
// or without the file, the answer is 0, which means success.
int configured_answer() {
  std::ifstream in("/data/board/hw-sim.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string k;
    int v;
    if (ls >> k >> v && k == "init_module") return v;
  }
  return 0;
}

}  // namespace

extern "C" int board_init_module(const void* image, unsigned long size, const char* params) {
  if (image == nullptr || params == nullptr) {
    errno = EFAULT;
    return -1;
  }
  int err = configured_answer();
  char line[256];
  // The parameter text is the caller's: bounded, and cut at a line end so one request stays
  // one line.
  int plen = static_cast<int>(strcspn(params, "\r\n"));
  if (plen > 128) plen = 128;
  if (err == 0)
    snprintf(line, sizeof line, "init_module %lu %.*s\n", size, plen, params);
  else
    snprintf(line, sizeof line, "init_module %lu %.*s failed %d\n", size, plen, params, err);
  mkdir("/data/board", 0755);
  int fd = open("/data/board/modules", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    ssize_t w = write(fd, line, strlen(line));
    (void)w;
    close(fd);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}
