// reboot: the board's reboot command. Debian's asks a service manager the board does not
// have; this one records "reboot" in /data/board/powerctl and ends the board.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "board/power.h"

int main() {
  board_reboot();
  fprintf(stderr, "reboot: %s\n", strerror(errno));
  return 1;
}
