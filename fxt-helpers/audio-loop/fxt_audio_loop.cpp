// fxt-audio-loop: keeps a codec loop-back mode switched on through the codec driver node
// until the stop file appears. Runs in the background: the parent returns at once, the child
// records its pid, repeats the mode command every second and sends "x 0 0" at the stop.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board_rt.h"

namespace {

const char kStopFile[] = "/tmp/fxt-audio-loop.stop";

// The driver node answers nothing back; a failed line is simply sent again next round.
void shell(const char* line) {
  if (system(line) != 0) return;
}

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The child's standard descriptors go to /dev/null: it outlives whoever started it.
void detach_stdio() {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  for (int i = 0; i < 3; ++i) dup2(fd, i);
  if (fd > 2) close(fd);
}

int child(int mode) {
  detach_stdio();
  const char* mode_cmd = mode == 0   ? "echo h 0 0 > /proc/driver/codec "
                         : mode == 1 ? "echo m 0 0 > /proc/driver/codec "
                                     : nullptr;
  if (mode_cmd != nullptr) shell(mode_cmd);
  char pid_cmd[64];
  snprintf(pid_cmd, sizeof pid_cmd, "echo %d > /tmp/fxt-audio-loop.pid", static_cast<int>(getpid()));
  shell(pid_cmd);
  for (;;) {
    board::sleep_scaled_ms(1000);
    if (exists(kStopFile)) break;
    if (mode_cmd != nullptr) shell(mode_cmd);
  }
  shell("echo x 0 0 > /proc/driver/codec");
  unlink(kStopFile);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unlink(kStopFile);
  int mode = -1;
  if (argc > 1) {
    mode = atoi(argv[1]);
    if (mode != 0 && mode != 1) return 0;
  }
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) return 0;
  _exit(child(mode));
}
