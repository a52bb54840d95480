// at-console: an interactive AT command console on an AT pseudo-terminal of the board.
//
//   at-console [DEVICE]      (default /dev/TTYTAV01)
//
// On a terminal the user edits a line locally (backspace erases, Ctrl-U clears the line);
// Enter sends it ended by CR, Ctrl-Z sends it ended by Ctrl-Z (SMS text). Everything the
// device sends is shown as it comes. Ctrl-] leaves, as does Ctrl-D on an empty line.
// Without a terminal, standard input is sent line by line (LF becomes CR) and the console
// ends once input is done and the device has been quiet for a moment.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

constexpr char kDefaultDevice[] = "/dev/TTYTAV01";
constexpr unsigned char kCtrlD = 0x04;
constexpr unsigned char kCtrlU = 0x15;
constexpr unsigned char kCtrlZ = 0x1A;
constexpr unsigned char kCtrlBracket = 0x1D;
constexpr unsigned char kDel = 0x7F;
constexpr int kQuietMsAfterInput = 1000;

struct termios g_saved_tty;
bool g_tty_raw = false;

void restore_tty() {
  if (g_tty_raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
  g_tty_raw = false;
}

bool make_tty_raw() {
  if (tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) return false;
  struct termios raw = g_saved_tty;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the device's bytes are shown as they come
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
  g_tty_raw = true;
  atexit(restore_tty);
  return true;
}

bool write_all(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void show(const std::string& text) { write_all(STDOUT_FILENO, text.data(), text.size()); }

// Sends the line with its end byte.
bool send_line(int dev, const std::string& line, unsigned char end) {
  std::string out = line;
  out.push_back(static_cast<char>(end));
  return write_all(dev, out.data(), out.size());
}

// Device output; on a terminal the line being typed is drawn again below it.
bool relay_device(int dev, bool interactive, const std::string& line) {
  char buffer[4096];
  const ssize_t n = read(dev, buffer, sizeof(buffer));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  if (interactive && !line.empty()) show("\r\033[K");
  write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n));
  if (interactive && !line.empty()) show(line);
  return true;
}

int run_interactive(int dev) {
  std::string line;
  show("at-console: connected; Ctrl-] leaves\r\n");
  for (;;) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {dev, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents & POLLIN) {
      if (!relay_device(dev, true, line)) return 1;
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      show("\r\nat-console: device closed\r\n");
      return 1;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    unsigned char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n <= 0) return 0;
    if (c == kCtrlBracket || (c == kCtrlD && line.empty())) {
      show("\r\n");
      return 0;
    }
    if (c == '\r' || c == '\n') {
      show("\r\n");
      if (!send_line(dev, line, '\r')) return 1;
      line.clear();
    } else if (c == kCtrlZ) {
      show("^Z\r\n");
      if (!send_line(dev, line, kCtrlZ)) return 1;
      line.clear();
    } else if (c == kDel || c == '\b') {
      if (!line.empty()) {
        line.pop_back();
        show("\b \b");
      }
    } else if (c == kCtrlU) {
      line.clear();
      show("\r\033[K");
    } else if (c >= 0x20 && c < 0x7F) {
      line.push_back(static_cast<char>(c));
      show(std::string(1, static_cast<char>(c)));
    }
  }
}

int run_piped(int dev) {
  std::string pending;
  bool input_done = false;
  for (;;) {
    struct pollfd fds[2] = {{dev, POLLIN, 0}, {input_done ? -1 : STDIN_FILENO, POLLIN, 0}};
    const int rc = poll(fds, 2, input_done ? kQuietMsAfterInput : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (rc == 0) return 0;  // input done and the device went quiet
    if (fds[0].revents & POLLIN) {
      if (!relay_device(dev, false, pending)) return 1;
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      return 1;
    }
    if (input_done || !(fds[1].revents & (POLLIN | POLLHUP))) continue;
    char buffer[1024];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n <= 0) {
      if (!pending.empty() && !send_line(dev, pending, '\r')) return 1;
      pending.clear();
      input_done = true;
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        if (!send_line(dev, pending, '\r')) return 1;
        pending.clear();
      } else {
        pending.push_back(buffer[i]);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))) {
    fprintf(stderr, "usage: at-console [DEVICE]   (default %s; Ctrl-] leaves)\n", kDefaultDevice);
    return 2;
  }
  const char* device = argc == 2 ? argv[1] : kDefaultDevice;
  signal(SIGPIPE, SIG_IGN);
  int dev = -1;
  // The AT pseudo-terminals appear once tavd has started; wait for them a little.
  for (int tries = 0; tries < 100; ++tries) {
    dev = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (dev >= 0 || (errno != ENOENT && errno != ENXIO)) break;
    if (tries == 0) fprintf(stderr, "at-console: waiting for %s\n", device);
    usleep(100 * 1000);
  }
  if (dev < 0) {
    fprintf(stderr, "at-console: cannot open %s: %s\n", device, strerror(errno));
    return 1;
  }
  struct termios t;
  if (tcgetattr(dev, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(dev, TCSANOW, &t);
  }
  const bool interactive = isatty(STDIN_FILENO) && make_tty_raw();
  const int rc = interactive ? run_interactive(dev) : run_piped(dev);
  restore_tty();
  close(dev);
  return rc;
}
