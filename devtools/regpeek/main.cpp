// regpeek: console register editor on the register-access driver.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "regpeek.h"

namespace {
const char kDevice[] = "/dev/vexal-ureg";
// ioctl is variadic in the C library, so its address does not match Io::ioctl; this wrapper
// supplies the fixed three-argument signature.
int driver_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }
}  // namespace

int main() {
  int fd = open(kDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    printf("open device : %s failed\n", kDevice);
    return 0;
  }
  regpeek::Io io{driver_ioctl, system, stdin, stdout, stderr};
  regpeek::menu_loop(io, fd);
  // menu_loop leaves the descriptor open on return.
  close(fd);
  return 0;
}
