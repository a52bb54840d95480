// elog-sim: the modem side of the log channels for the event-log collector's tests. It links
// pseudo-terminals at /dev/ykn10 (hls) and /dev/ykn9 (pf/pfm), answers access requests with
// confirmations, streams log frames once a channel is set up, and confirms releases.
// Each request it sees is appended to /data/elog-sim.log as "<channel> <id>"; filter data is
// noted as "<channel> filter". It ends on SIGTERM or after 120 s.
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

namespace {

using Bytes = std::vector<uint8_t>;
const char kLog[] = "/data/elog-sim.log";

void note(const std::string& line) {
  FILE* f = fopen(kLog, "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

int make_link(const char* dev) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) exit(2);
  const char* slave = ptsname(m);
  int s = open(slave, O_RDWR | O_NOCTTY);
  if (s < 0) exit(2);
  struct termios t;
  tcgetattr(s, &t);
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  unlink(dev);
  if (symlink(slave, dev) != 0) exit(2);
  // The slave stays open here, so the link survives the collector closing its side.
  return m;
}

void put(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = write(fd, b.data() + off, b.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes hls_msg(uint32_t id, Bytes payload, uint32_t ts = 0) {
  Bytes f(26 + payload.size(), 0);
  f[0] = 0xF3;
  f[1] = 0x64;
  be16(&f[2], static_cast<uint32_t>(f.size() - 2));
  f[5] = 0x02;
  be16(&f[8], static_cast<uint32_t>(f.size() - 8));
  be32(&f[14], 13002);
  be32(&f[18], id);
  le32(&f[22], ts);
  std::copy(payload.begin(), payload.end(), f.begin() + 26);
  return f;
}

Bytes pf_msg(uint8_t ctl, uint8_t data_type, const Bytes& payload) {
  Bytes f = {0xB9, 0x01, 0, 0, 0, ctl, data_type, 0, 0};
  be16(&f[7], static_cast<uint32_t>(payload.size()));
  f.resize(9 + payload.size());
  if (!payload.empty()) memcpy(&f[9], payload.data(), payload.size());
  return f;
}

// A data-type-17 message: block head (module id, kind) and the block's bytes.
Bytes pf_block(uint32_t module, uint8_t kind, const std::string& text) {
  Bytes p(10, 0);
  be32(&p[4], module);
  p[9] = kind;
  p.insert(p.end(), text.begin(), text.end());
  return pf_msg(0, 17, p);
}

// Splits what the collector wrote into frames of one format; bytes outside frames are
// searched for filter data.
struct Reader {
  std::string name;
  Bytes buf;
  // Returns the ids of the complete frames taken from buf.
  std::vector<uint32_t> take() {
    std::vector<uint32_t> ids;
    for (;;) {
      size_t i = 0;
      bool hls = name == "hls";
      uint8_t sync = hls ? 0xF3 : 0xB9;
      while (i < buf.size() && buf[i] != sync) ++i;
      std::string skipped(buf.begin(), buf.begin() + static_cast<long>(i));
      if (skipped.find("FILTERDATA") != std::string::npos) note(name + " filter");
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(i));
      size_t head = hls ? 26 : 9;
      if (buf.size() < head) return ids;
      size_t len = hls ? ((buf[2] << 8) | buf[3]) + 2u : 9u + ((buf[7] << 8) | buf[8]);
      if (buf.size() < len) return ids;
      uint32_t id = hls ? (static_cast<uint32_t>(buf[18]) << 24 | buf[19] << 16 | buf[20] << 8 | buf[21]) : buf[5];
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
      ids.push_back(id);
    }
  }
};

}  // namespace

int main() {
  unlink(kLog);
  int hls = make_link("/dev/ykn10");
  int pfm = make_link("/dev/ykn9");
  note("ready");
  Reader rh{"hls", {}}, rp{"pfm", {}};
  time_t end = time(nullptr) + 120;
  while (time(nullptr) < end) {
    struct pollfd p[2] = {{hls, POLLIN, 0}, {pfm, POLLIN, 0}};
    if (poll(p, 2, 1000) <= 0) continue;
    uint8_t b[4096];
    if (p[0].revents & POLLIN) {
      ssize_t n = read(hls, b, sizeof(b));
      if (n > 0) rh.buf.insert(rh.buf.end(), b, b + n);
      for (uint32_t id : rh.take()) {
        note("hls " + std::to_string(id));
        if (id == 12026) {
          put(hls, hls_msg(12027, {0x00, 0x02, 0x00, 0x00}, 0xA1B2C3D4));
        } else if (id == 12227) {
          put(hls, hls_msg(12228, {0x00, 0x02, 0x00, 0x01, 0, 0, 0, 0}));
          for (int k = 0; k < 3; ++k) put(hls, hls_msg(5000, Bytes(1000, static_cast<uint8_t>(0x40 + k))));
        } else if (id == 12029) {
          put(hls, hls_msg(12086, {0x00, 0x01, 0x00}));
        }
      }
    }
    if (p[1].revents & POLLIN) {
      ssize_t n = read(pfm, b, sizeof(b));
      if (n > 0) rp.buf.insert(rp.buf.end(), b, b + n);
      for (uint32_t id : rp.take()) {
        note("pfm " + std::to_string(id));
        if (id == 10) {
          Bytes cnf = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
          put(pfm, pf_msg(26, 0, cnf));
        } else if (id == 18) {
          put(pfm, pf_block(437, 0, "IPDATA-0123456789"));
          put(pfm, pf_block(5, 0, "BINDATA-abcdef"));
          put(pfm, pf_block(5, 1, "PLAINBLOCK"));
          put(pfm, pf_msg(0, 3, Bytes(2000, 0x77)));
        } else if (id == 12) {
          put(pfm, pf_msg(20, 0, {}));
        }
      }
    }
  }
  return 0;
}
