// fxt-peer: test peer of the production-test service.
//
//   fxt-peer app [-t TTY] [-w MS] HEX
//
// Writes the bare message given in hexadecimal to the application pseudo-terminal (TTY,
// default /dev/ttyfxt_app), reads one answer and prints it: the first line its bytes in
// hexadecimal, then the decoded head and atoms. Exit 0 with an answer, 1 without one within
// MS milliseconds (default 30000), 2 on a usage error.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fxt/fxt_at.h"
#include "fxt/fxt_msg.h"
#include "fxt/fxt_service.h"

namespace {

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int usage() {
  fprintf(stderr, "usage: fxt-peer app [-t TTY] [-w MS] HEX\n");
  return 2;
}

int open_tty(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

// Reads one message (its length from its head). 1 done, 0 the side was hung up or reset
// (try again), -1 time-out.
int read_answer(int fd, int64_t deadline, std::vector<uint8_t>* out) {
  out->clear();
  uint8_t buf[FXT_MSG_MAX];
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    const ssize_t r = read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    out->insert(out->end(), buf, buf + r);
    if (out->size() >= 2) {
      const size_t want = static_cast<size_t>((*out)[0] | ((*out)[1] << 8));
      if (want < FXT_MSG_HEAD_LEN || out->size() >= want) return 1;
    }
  }
}

void print_answer(const std::vector<uint8_t>& a) {
  for (size_t i = 0; i < a.size(); i++) printf("%s%02X", i ? " " : "", a[i]);
  printf("\n");
  if (a.size() < FXT_MSG_HEAD_LEN) return;
  printf("id %u (%s) length %u\n", a[3], fxt_cmd_name(a[3]), a[0] | (a[1] << 8));
  size_t pos = FXT_MSG_HEAD_LEN;
  while (pos + FXT_ATOM_HEAD_LEN <= a.size() && a[pos] == FXT_ATOM_HEAD_MARK) {
    const uint8_t id = a[pos + 1];
    const uint8_t type = a[pos + 2];
    const size_t len = a[pos + 3] | (a[pos + 4] << 8);
    const size_t v = pos + FXT_ATOM_HEAD_LEN;
    if (v + len > a.size()) break;
    if (type == FXT_ATOM_INT && len == 4) {
      const int32_t x = static_cast<int32_t>(a[v] | (a[v + 1] << 8) | (a[v + 2] << 16) |
                                             (static_cast<uint32_t>(a[v + 3]) << 24));
      printf("atom %u int %d\n", id, x);
    } else if (type == FXT_ATOM_BYTE && len == 1) {
      printf("atom %u byte %u\n", id, a[v]);
    } else if (type == FXT_ATOM_STRING) {
      printf("atom %u string \"%.*s\"\n", id, static_cast<int>(len),
             reinterpret_cast<const char*>(&a[v]));
    } else {
      printf("atom %u bytes", id);
      for (size_t i = 0; i < len; i++) printf(" %02X", a[v + i]);
      printf("\n");
    }
    pos = v + len;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "app") != 0) return usage();
  std::string tty = "/dev/ttyfxt_app";
  int wait_ms = 30000;
  int i = 2;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (strcmp(argv[i], "-t") == 0) {
      tty = argv[i + 1];
    } else if (strcmp(argv[i], "-w") == 0) {
      wait_ms = atoi(argv[i + 1]);
    } else {
      return usage();
    }
  }
  if (i + 1 != argc) return usage();
  const std::string hex = argv[i];
  std::vector<uint8_t> req(hex.size() / 2 + 1);
  const int32_t n = fxt_hex_decode(hex.data(), hex.size(), req.data(), req.size());
  if (n <= 0) {
    fprintf(stderr, "fxt-peer: not a hexadecimal message: %s\n", hex.c_str());
    return 2;
  }
  req.resize(static_cast<size_t>(n));

  // The service publishes a fresh pseudo-terminal after a peer hangs up, so a side that is
  // gone or reset is opened again and the request written again, until the deadline.
  const int64_t deadline = now_ms() + wait_ms;
  std::vector<uint8_t> answer;
  while (now_ms() < deadline) {
    const int fd = open_tty(tty);
    if (fd < 0) {
      usleep(20 * 1000);
      continue;
    }
    int got = 0;
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      got = read_answer(fd, deadline, &answer);
    }
    close(fd);
    if (got == 1) {
      print_answer(answer);
      return 0;
    }
    if (got < 0) break;
    usleep(20 * 1000);
  }
  fprintf(stderr, "fxt-peer: no answer on %s\n", tty.c_str());
  return 1;
}
