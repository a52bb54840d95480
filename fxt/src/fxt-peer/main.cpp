// fxt-peer: test peer of the production-test service.
//
//   fxt-peer app [-t TTY] [-w MS] HEX
//
// Writes the bare message given in hexadecimal to the application pseudo-terminal (TTY,
// default /dev/ttyfxt_app), reads one answer and prints it: the first line its bytes in
// hexadecimal, then the decoded head and atoms. Exit 0 with an answer, 1 without one within
// MS milliseconds (default 30000), 2 on a usage error.
//
//   fxt-peer pc [-t TTY]
//
// Holds the PC end of the USB serial port: a pseudo-terminal whose other side is linked at
// TTY (default /dev/ttyGS0). Steps come on standard input, one a line, and each prints one
// line:
//   frame HEX        wraps the bare message into a frame and sends it        -> "ok"
//   raw HEX          sends the bytes as they are                             -> "ok"
//   at TEXT          sends the text (\r \n \\ \xHH escapes)                   -> "ok"
//   plug             USB state file "CONFIGURED" and a USB_STATE uevent      -> "ok"
//   unplug           "DISCONNECTED", the uevent, and the line hung up        -> "ok"
//   read N MS        the next N bytes received (fewer after MS ms), in hex   -> "HEX" or "-"
//   until TEXT MS    what came until it holds TEXT (escapes), in hex         -> "HEX" or "-"
//   quit
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "fxt/fxt_at.h"
#include "fxt/fxt_msg.h"
#include "fxt/fxt_service.h"
#include "support/pub_pty.h"

namespace {

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int usage() {
  fprintf(stderr, "usage: fxt-peer app [-t TTY] [-w MS] HEX | fxt-peer pc [-t TTY]\n");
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

std::string unescape(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    const char c = in[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < in.size()) {
      out += static_cast<char>(strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string hex_line(const std::string& b) {
  if (b.empty()) return "-";
  std::string out;
  char two[4];
  for (unsigned char c : b) {
    snprintf(two, sizeof(two), "%02X", c);
    out += two;
  }
  return out;
}

void usb_state(const char* state) {
  mkdir("/sys/class/android_usb", 0755);
  mkdir("/sys/class/android_usb/android0", 0755);
  FILE* f = fopen("/sys/class/android_usb/android0/state", "we");
  if (f != nullptr) {
    fprintf(f, "%s\n", state);
    fclose(f);
  }
  const std::string kv = std::string("USB_STATE=") + state;
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("board-uevent", "board-uevent", "change@/devices/virtual/android_usb/android0",
           "ACTION=change", kv.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

// The PC end: a raw pseudo-terminal whose other side is published at link.
int make_pc_end(pub_pty_st* pty, const std::string& link) {
  memset(pty, 0, sizeof(*pty));
  pty->m_ptm_fd = -1;
  if (pub_pty_set_mapping_name(pty, link.c_str()) != ERR_NONE || pub_pty_open(pty) != ERR_NONE) {
    return -1;
  }
  return pty->m_ptm_fd;
}

// Reads into *got until done(*got) or the deadline; an EIO (no other side yet) is waited out.
template <class Done>
void collect(int fd, int64_t deadline, std::string* got, Done done) {
  char buf[4096];
  while (!done(*got)) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return;
    struct pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
    if (n <= 0) continue;
    const ssize_t r = read(fd, buf, sizeof(buf));
    if (r > 0) got->append(buf, static_cast<size_t>(r));
  }
}

int pc_role(int argc, char** argv) {
  std::string tty = "/dev/ttyGS0";
  for (int i = 2; i < argc; i += 2) {
    if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      tty = argv[i + 1];
    } else {
      return usage();
    }
  }
  pub_pty_st pty;
  int fd = make_pc_end(&pty, tty);
  if (fd < 0) {
    fprintf(stderr, "fxt-peer: cannot make the PC end at %s\n", tty.c_str());
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  std::string pending;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::string out = "ok";
    if (verb == "frame" || verb == "raw") {
      fxt_record_st rec{};
      const int32_t n = fxt_hex_decode(arg.data(), arg.size(), rec.data, sizeof(rec.data));
      if (n <= 0) {
        out = "error bad hex";
      } else {
        rec.length = static_cast<uint32_t>(n);
        if (verb == "frame" && fxt_convert_app_2_pc(&rec) != ERR_NONE) out = "error no frame";
        if (out == "ok" && write(fd, rec.data, rec.length) != static_cast<ssize_t>(rec.length)) {
          out = "error write";
        }
      }
    } else if (verb == "at") {
      const std::string t = unescape(arg);
      if (write(fd, t.data(), t.size()) != static_cast<ssize_t>(t.size())) out = "error write";
    } else if (verb == "plug") {
      usb_state("CONFIGURED");
    } else if (verb == "unplug") {
      usb_state("DISCONNECTED");
      pub_pty_close(&pty);
      fd = -1;
    } else if (verb == "read" && fd >= 0) {
      const size_t want = static_cast<size_t>(atoi(arg.c_str()));
      const size_t sp2 = arg.find(' ');
      const int ms = sp2 == std::string::npos ? 30000 : atoi(arg.c_str() + sp2 + 1);
      collect(fd, now_ms() + ms, &pending, [want](const std::string& g) { return g.size() >= want; });
      const size_t take = pending.size() < want ? pending.size() : want;
      out = hex_line(pending.substr(0, take));
      pending.erase(0, take);
    } else if (verb == "until" && fd >= 0) {
      const size_t sp2 = arg.rfind(' ');
      const std::string text = unescape(arg.substr(0, sp2));
      const int ms = sp2 == std::string::npos ? 30000 : atoi(arg.c_str() + sp2 + 1);
      collect(fd, now_ms() + ms, &pending,
              [&text](const std::string& g) { return g.find(text) != std::string::npos; });
      const size_t at = pending.find(text);
      const size_t take = at == std::string::npos ? pending.size() : at + text.size();
      out = hex_line(pending.substr(0, take));
      pending.erase(0, take);
    } else if (verb == "quit") {
      break;
    } else {
      out = "error unknown step";
    }
    printf("%s\n", out.c_str());
    fflush(stdout);
  }
  if (fd >= 0) pub_pty_close(&pty);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "pc") == 0) return pc_role(argc, argv);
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
