// hzr: drives the radio test hooks from the command line. The arguments are joined into one
// message and passed through the fifo "hzr_fifo" in the current folder to a reader thread,
// which matches it against the command table and runs the row's handler.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hzr_table.h"

namespace {

const char kFifo[] = "hzr_fifo";

void* reader(void*) {
  int fd = open(kFifo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("open");
    exit(1);
  }
  char msg[hzr::kMessageMax + 1];
  ssize_t n;
  do {
    n = read(fd, msg, hzr::kMessageMax);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    perror("read");
    n = 0;
  }
  close(fd);
  msg[n] = '\0';
  printf("process====recv:%s!\n", msg);
  if (strstr(msg, "usage") != nullptr) hzr::print_help();
  char arg[hzr::kArgMax + 1];
  int row = hzr::match_row(msg, arg);
  if (row >= 0) {
    printf("param:%s!\n", arg);
    hzr::kRows[row].handler(arg);
  }
  fflush(stdout);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (mkfifo(kFifo, 0766) != 0 && errno != EEXIST) {
    perror("mkfifo");
    return 1;
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, reader, nullptr) != 0) {
    perror("pthread_create");
    return 1;
  }
  int fd = open(kFifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("open");
    exit(1);
  }

  char msg[hzr::kMessageMax + 1] = "usage";
  if (argc > 2) {
    // Joined without separators; whatever passes the bound is left off.
    size_t len = 0;
    msg[0] = '\0';
    for (int i = 1; i < argc && len < hzr::kMessageMax; ++i) {
      size_t n = strnlen(argv[i], hzr::kMessageMax - len);
      memcpy(msg + len, argv[i], n);
      len += n;
    }
    msg[len] = '\0';
    printf("input %s!\n", msg);
    fflush(stdout);
  }
  size_t len = strlen(msg);
  if (write(fd, msg, len) != static_cast<ssize_t>(len)) {
    perror("write");
    exit(1);
  }
  close(fd);
  pthread_join(thread, nullptr);
  return 0;
}
