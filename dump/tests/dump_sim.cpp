// dump-sim: the modem side of the dump exchange for the collector's tests. It links a
// pseudo-terminal at /dev/socbridge, puts a memory image at /dev/modem and answers the
// collector's requests.
//   dump-sim dump    exception text "a/b:c", one memory block (SRAM, 0x00400000, 0x20000),
//                    one streamed block (LOG, 10000 bytes), then the dump-complete indication
//   dump-sim reset   answers a Reset Request
//   dump-sim pf      answers the Exception Type Request with "exc:pf,assert,l1_task:0x12"
//   dump-sim silent  answers nothing
// Writes "ok" to /data/dump-sim.result once the collector went through the whole exchange.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char kDev[] = "/dev/socbridge";
const char kMem[] = "/dev/modem";
int g_master = -1;

void put(const std::vector<uint8_t>& v) {
  size_t off = 0;
  while (off < v.size()) {
    ssize_t n = write(g_master, v.data() + off, v.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exit(3);
    off += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> head(uint8_t cls, uint8_t sub, uint32_t len, bool big_endian) {
  std::vector<uint8_t> h = {'M', 'E', cls, 0, 0, sub, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    h[6 + i] = static_cast<uint8_t>(big_endian ? len >> (24 - 8 * i) : len >> (8 * i));
  }
  return h;
}

// Exception Type response carrying text.
void put_exception(const std::string& text) {
  std::vector<uint8_t> f = head(4, 2, static_cast<uint32_t>(text.size()), false);
  f.insert(f.end(), text.begin(), text.end());
  put(f);
}

std::vector<uint8_t> block_head(uint8_t type, const char* name, uint32_t addr, uint32_t size) {
  std::vector<uint8_t> b(20, 0);
  b[0] = type;
  memcpy(&b[4], name, strnlen(name, 8));
  for (int i = 0; i < 4; ++i) {
    b[12 + i] = static_cast<uint8_t>(addr >> (24 - 8 * i));
    b[16 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  }
  return b;
}

// Next request id from the collector: (class, subtype) as class * 16 + subtype; -1 at the end
// of the link or after 30 s of silence.
int next_request() {
  uint8_t f[10];
  size_t got = 0;
  while (got < sizeof(f)) {
    struct pollfd p = {g_master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return -1;
    ssize_t n = read(g_master, f + got, sizeof(f) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  if (f[0] != 'M' || f[1] != 'E') return -2;
  return f[2] * 16 + f[5];
}

void make_memory_image() {
  int fd = open(kMem, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) exit(2);
  std::vector<uint8_t> img(0x20000);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
  if (pwrite(fd, img.data(), img.size(), 0x400000) != static_cast<ssize_t>(img.size())) exit(2);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "dump";
  make_memory_image();
  g_master = posix_openpt(O_RDWR | O_NOCTTY);
  if (g_master < 0 || grantpt(g_master) != 0 || unlockpt(g_master) != 0) return 2;
  const char* slave_name = ptsname(g_master);
  int slave = open(slave_name, O_RDWR | O_NOCTTY);
  if (slave < 0) return 2;
  struct termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  unlink(kDev);
  if (symlink(slave_name, kDev) != 0) return 2;

  const int kReset = 0x00, kDump = 0x01, kExc = 0x02, kAck = 0x30;
  int rc = 0;
  if (mode == "reset") {
    if (next_request() != kReset) return 4;
    put(head(4, 0, 0, false));
  } else if (mode == "pf") {
    if (next_request() != kExc) return 4;
    put_exception("exc:pf,assert,l1_task:0x12");
  } else if (mode == "dump") {
    if (next_request() != kExc) return 4;
    put_exception("a/b:c");
    if (next_request() != kDump) return 5;
    std::vector<uint8_t> f = head(4, 1, 20, true);
    std::vector<uint8_t> b = block_head(0x00, "SRAM", 0x00400000, 0x20000);
    f.insert(f.end(), b.begin(), b.end());
    put(f);
    if (next_request() != kAck) return 6;
    const uint32_t kStream = 10000;
    f = head(4, 1, 20, true);
    b = block_head(0x80, "LOG", 0, kStream);
    f.insert(f.end(), b.begin(), b.end());
    put(f);
    if (next_request() != kAck) return 7;  // quiet ack on the block head
    std::vector<uint8_t> data(kStream);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    put(data);
    int acks = 0;
    while (acks < 3) {
      int r = next_request();
      if (r != kAck) return 8;
      ++acks;
    }
    put(head(2, 1, 0, false));
  }
  FILE* res = fopen("/data/dump-sim.result", "w");
  if (res) {
    fprintf(res, "ok\n");
    fclose(res);
  }
  // Hold the link until the test ends this process (or 30 s of silence).
  while (next_request() != -1) {
  }
  unlink(kDev);
  close(slave);
  return rc;
}
