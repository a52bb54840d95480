// at-console: an interactive AT command console on an AT pseudo-terminal of the board.
//
//   at-console [-w SECONDS] [DEVICE]      (default /dev/TTYTAV01)
//
// On a terminal the user edits a line locally (backspace erases, Ctrl-U clears the line);
// Enter sends it ended by CR, Ctrl-Z sends it ended by Ctrl-Z (SMS text). Everything the
// device sends is shown as it comes, each CR as a line end, so a numeric result ("0" CR under
// ATV0) is not drawn over; the device's echo of a sent line (ATE1) is not shown a second time.
// Ctrl-] leaves, as does Ctrl-D on an empty line.
// Without a terminal, standard input is sent line by line (LF becomes CR; a Ctrl-Z ends a line
// of text as it is): each line once the answer to the previous one has its final result, or
// after SECONDS (default 30) without one, which is reported. The console ends once input is
// done, answered, and the device has been quiet for a moment.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>

#include "final_result.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDefaultDevice[] = "/dev/TTYTAV01";
constexpr unsigned char kCtrlD = 0x04;
constexpr unsigned char kCtrlU = 0x15;
constexpr unsigned char kCtrlZ = 0x1A;
constexpr unsigned char kCtrlBracket = 0x1D;
constexpr unsigned char kDel = 0x7F;
constexpr int kQuietMsAfterInput = 1000;
constexpr int kDefaultWaitS = 30;
constexpr size_t kMaxPipedLine = 65536;  // a longer piped line is dropped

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

// What the terminal shows of the device's output, and the line being typed below it.
class Screen {
 public:
  // The device's output: CR and LF (or CR LF) end a row; the echo of the line just sent is
  // left out, as the user has seen it typed.
  void device_output(const char* data, size_t length, const std::string& line) {
    std::string out;
    for (size_t i = 0; i < length; i++) {
      const char c = data[i];
      if (echo_matched_ < echo_.size()) {
        if (c == echo_[echo_matched_]) {
          if (++echo_matched_ == echo_.size()) {  // the whole echo came: nothing to show
            echo_.clear();
            echo_matched_ = 0;
          }
          continue;
        }
        drop_echo(&out);  // no echo after all: what was held back is device output
      }
      render(c, &out);
    }
    if (!line.empty()) show("\r\033[K");
    show(out);
    if (!line.empty()) {
      own_row();
      show(line);
    }
  }

  // A typed character: the line being typed starts on a row of its own.
  void typed(char c, const std::string& line_before) {
    if (line_before.empty()) own_row();
    show(std::string(1, c));
  }

  // The typed line was sent with its end byte: its echo may come back.
  void sent(const std::string& line, unsigned char end, const char* shown_end) {
    std::string out;
    drop_echo(&out);
    show(out);
    show(shown_end);
    at_row_start_ = true;
    after_cr_ = false;
    echo_ = line.empty() ? std::string() : line + static_cast<char>(end);
    echo_matched_ = 0;
  }

 private:
  void render(char c, std::string* out) {
    if (c == '\r' || (c == '\n' && !after_cr_)) {
      *out += "\r\n";
      at_row_start_ = true;
    } else if (c != '\n') {
      out->push_back(c);
      at_row_start_ = false;
    }
    after_cr_ = c == '\r';
  }
  void drop_echo(std::string* out) {
    const std::string held = echo_.substr(0, echo_matched_);
    echo_.clear();
    echo_matched_ = 0;
    for (char h : held) render(h, out);
  }
  void own_row() {
    if (!at_row_start_) show("\r\n");
    at_row_start_ = true;
    after_cr_ = false;
  }

  bool at_row_start_ = true;  // the device's output ended a row
  bool after_cr_ = false;     // its last byte was a CR (an LF right after it adds no row)
  std::string echo_;          // the line just sent, as an echo would bring it back
  size_t echo_matched_ = 0;   // how much of it has come back so far
};

int run_interactive(int dev) {
  std::string line;
  Screen screen;
  show("at-console: connected; Ctrl-] leaves\r\n");
  for (;;) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {dev, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents & POLLIN) {
      char buffer[4096];
      const ssize_t n = read(dev, buffer, sizeof(buffer));
      if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) return 1;
      if (n > 0) screen.device_output(buffer, static_cast<size_t>(n), line);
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
    if (c == '\r' || c == '\n' || c == kCtrlZ) {
      const unsigned char end = c == kCtrlZ ? kCtrlZ : '\r';
      screen.sent(line, end, c == kCtrlZ ? "^Z\r\n" : "\r\n");
      if (!send_line(dev, line, end)) return 1;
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
      screen.typed(static_cast<char>(c), line);
      line.push_back(static_cast<char>(c));
    }
  }
}

struct PipedLine {
  std::string text;
  unsigned char end;  // CR, or Ctrl-Z for text
};

// Splits piped input into lines: LF ends a line (a CR before it is dropped, an empty line is
// not sent), Ctrl-Z ends a line of text (an LF right after it is no line).
class PipedInput {
 public:
  void feed(const char* data, size_t length, std::deque<PipedLine>* lines) {
    for (size_t i = 0; i < length; i++) {
      const char c = data[i];
      const bool after_text = after_text_;
      after_text_ = false;
      if (c == '\n') {
        if (after_text) continue;
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        if (!pending_.empty() && !too_long_) lines->push_back({pending_, '\r'});
        pending_.clear();
        too_long_ = false;
      } else if (c == static_cast<char>(kCtrlZ)) {
        if (!too_long_) lines->push_back({pending_, kCtrlZ});
        pending_.clear();
        too_long_ = false;
        after_text_ = true;
      } else if (pending_.size() < kMaxPipedLine) {
        pending_.push_back(c);
      } else if (!too_long_) {
        fprintf(stderr, "at-console: input line longer than %zu bytes dropped\n", kMaxPipedLine);
        too_long_ = true;
      }
    }
  }
  // End of input: an unfinished last line is sent as a line.
  void finish(std::deque<PipedLine>* lines) { feed("\n", 1, lines); }

 private:
  std::string pending_;
  bool after_text_ = false;
  bool too_long_ = false;
};

int ms_until(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(ms + 1);
}

int run_piped(int dev, int wait_s) {
  std::deque<PipedLine> queue;
  PipedInput input;
  at_console::FinalResultWatch watch;
  bool input_done = false;
  bool awaiting = false;  // the last line sent has no final result yet
  std::string awaited;
  Clock::time_point deadline{};
  for (;;) {
    if (awaiting && Clock::now() >= deadline) {
      fprintf(stderr, "at-console: no final result to \"%s\" within %d s\n", awaited.c_str(), wait_s);
      awaiting = false;
    }
    while (!awaiting && !queue.empty()) {
      const PipedLine next = queue.front();
      queue.pop_front();
      if (!send_line(dev, next.text, next.end)) return 1;
      watch.reset();
      awaiting = true;
      awaited = next.text;
      deadline = Clock::now() + std::chrono::seconds(wait_s);
    }
    const bool finished = input_done && !awaiting;
    struct pollfd fds[2] = {{dev, POLLIN, 0}, {input_done ? -1 : STDIN_FILENO, POLLIN, 0}};
    const int timeout = awaiting ? ms_until(deadline) : finished ? kQuietMsAfterInput : -1;
    const int rc = poll(fds, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (rc == 0 && finished) return 0;  // input done, answered, and the device went quiet
    if (fds[0].revents & POLLIN) {
      char buffer[4096];
      const ssize_t n = read(dev, buffer, sizeof(buffer));
      if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) return 1;
      if (n > 0) {
        write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n));
        if (awaiting && watch.feed(buffer, static_cast<size_t>(n))) awaiting = false;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      return 1;
    }
    if (input_done || !(fds[1].revents & (POLLIN | POLLHUP))) continue;
    char buffer[1024];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input.finish(&queue);
      input_done = true;
    } else {
      input.feed(buffer, static_cast<size_t>(n), &queue);
    }
  }
}

void usage() {
  fprintf(stderr,
          "usage: at-console [-w SECONDS] [DEVICE]   (default %s; Ctrl-] leaves;\n"
          "       piped input: each line waits up to SECONDS, default %d, for its final result)\n",
          kDefaultDevice, kDefaultWaitS);
}

}  // namespace

int main(int argc, char** argv) {
  int wait_s = kDefaultWaitS;
  int opt;
  while ((opt = getopt(argc, argv, "w:h")) != -1) {
    if (opt == 'w') {
      char* end = nullptr;
      const long v = strtol(optarg, &end, 10);
      if (end == optarg || *end != '\0' || v < 1 || v > 3600) {
        fprintf(stderr, "at-console: -w takes 1 to 3600 seconds\n");
        return 2;
      }
      wait_s = static_cast<int>(v);
    } else {
      usage();
      return 2;
    }
  }
  if (argc - optind > 1) {
    usage();
    return 2;
  }
  const char* device = optind < argc ? argv[optind] : kDefaultDevice;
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
  const int rc = interactive ? run_interactive(dev) : run_piped(dev, wait_s);
  restore_tty();
  close(dev);
  return rc;
}
