// Device access of the radio-control library.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>

#include "board/board_rt.h"
#include "radiolink/radiolink_events.h"

// Wraps open, close, write and read on a descriptor with argument checks, repeating writes and
// reads that a signal interrupts. Failures come back as -1.
#define DEV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "RADIOLINK", __VA_ARGS__)

extern "C" {

int open_device(const char* path, int flags, int tries) {
  if (path == nullptr) return -1;
  // At least one attempt is made; tries = 3 means up to three opens with two sleeps between them.
  if (tries < 1) tries = 1;
  for (int attempt = 1;; ++attempt) {
    const int fd = open(path, flags);
    if (fd >= 0) return fd;
    DEV_LOGE("open device %s failed, tried %d (%s)", path, attempt, strerror(errno));
    if (attempt >= tries) return -1;
    board::sleep_scaled_ms(1000);
  }
}

int close_device(int fd) { return fd < 0 ? -1 : close(fd); }

int write_device(int fd, const char* data, int size) {
  if (fd < 0 || data == nullptr || size < 0) return -1;
  int done = 0;
  while (done < size) {
    // A short write resumes at the first unsent byte, so success means the full size went out.
    const ssize_t n = write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<int>(n);
  }
  return size;
}

int read_device(int fd, char* buffer, int size, int timeout_s) {
  if (fd < 0 || buffer == nullptr || size <= 1) return -1;
  pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    // Seconds become milliseconds, 2 giving 2000, while anything below 1 waits without limit. An
    // interrupted poll starts the full time-out again.
    r = poll(&p, 1, timeout_s < 1 ? -1 : timeout_s * 1000);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  memset(buffer, 0, static_cast<size_t>(size));
  ssize_t n;
  do {
    n = read(fd, buffer, static_cast<size_t>(size - 1));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

}  // extern "C"
