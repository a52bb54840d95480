// factory: the factory test application, started without arguments.
#include "board/board_rt.h"
#include "factory_main.h"

int main() {
  board::keep_std_fds_open();
  return factory_main();
}
