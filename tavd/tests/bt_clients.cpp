// Real AT clients on /dev/TTYTAV01 in a board: the board's own at-console (piped and on a
// terminal), ppp's chat, socat and a pyserial script. Each client opens the terminal itself,
// as a user's program would; the next one comes once tavd has seen it go.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bt_road_util.h"

namespace {

using road_bt::Clock;
using road_bt::first_difference;
using road_bt::LogWatch;
using road_bt::sim_ctl;

const std::string kOk = "\r\nOK\r\n";
const std::string kVersion = "\r\nKTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n";
const char kDevice[] = "/dev/TTYTAV01";

// A client program with its standard input and output on pipes, or on a terminal.
class Client {
 public:
  Client(const std::vector<std::string>& argv, bool on_terminal) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (on_terminal) {
      pid_ = forkpty(&in_, nullptr, nullptr, nullptr);
      if (pid_ == 0) exec(argv);
      out_ = in_ >= 0 ? dup(in_) : -1;
    } else {
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
      pid_ = fork();
      if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        exec(argv);
      }
      close(in[0]);
      close(out[1]);
      in_ = in[1];
      out_ = out[0];
    }
  }
  ~Client() {
    close_input();
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return pid_ > 0 && in_ >= 0 && out_ >= 0; }
  const std::string& output() const { return output_; }

  bool send(const std::string& bytes) { return road_bt::write_all(in_, bytes); }
  void close_input() {
    if (in_ >= 0 && in_ != out_) close(in_);
    in_ = -1;
  }

  // Reads output until pred(output) holds or the output ends. -> pred's last value.
  template <class Pred>
  bool read_until(Pred pred, int deadline_ms = road_bt::kDeadlineMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    while (!pred(output_)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      struct pollfd p = {out_, POLLIN, 0};
      const int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return pred(output_);  // the program ended (EIO on a terminal)
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // All output up to its end, then the exit status (-1 when it does not end in time).
  int finish(int deadline_ms = road_bt::kDeadlineMs) {
    close_input();
    read_until([](const std::string&) { return false; }, deadline_ms);
    const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  [[noreturn]] static void exec(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// What a terminal shows of the bytes written to it: rows of text, with CR, LF, backspace,
// "ESC [ K" (erase to the end of the row) and "ESC [ n D" (cursor left).
std::vector<std::string> screen_of(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t row = 0;
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    const char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else if (c == '\b') {
      if (col > 0) col--;
    } else if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      size_t n = 0;
      while (j < bytes.size() && isdigit(static_cast<unsigned char>(bytes[j]))) {
        n = n * 10 + static_cast<size_t>(bytes[j++] - '0');
      }
      if (j < bytes.size() && bytes[j] == 'K' && col < rows[row].size()) rows[row].resize(col);
      if (j < bytes.size() && bytes[j] == 'D') col = col > n ? col - n : 0;
      i = j;
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      if (rows[row].size() <= col) rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  for (std::string& r : rows) {
    while (!r.empty() && r.back() == ' ') r.pop_back();
  }
  return rows;
}

// Index of the first row equal to text at or after from, or -1.
int row_of(const std::vector<std::string>& rows, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < rows.size(); i++) {
    if (rows[i] == text) return static_cast<int>(i);
  }
  return -1;
}

int rows_equal(const std::vector<std::string>& rows, const std::string& text) {
  int n = 0;
  for (const std::string& r : rows) n += r == text ? 1 : 0;
  return n;
}

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    // tavd has made the terminal (looked at without opening it: an open is a client).
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (access(kDevice, F_OK) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(access(kDevice, F_OK), 0);
    ASSERT_TRUE(sim_ctl("faults-clear"));
    ASSERT_TRUE(sim_ctl("log clear"));
    log_.mark();
  }
  void TearDown() override {
    sim_ctl("faults-clear");
    // The next client opens the terminal once tavd has let this one's channel go.
    EXPECT_TRUE(log_.wait_for("com link disconnect!"));
  }

  // Piped at-console: its whole output for the input, and its exit status.
  int console(const std::string& input, std::string* out, const std::vector<std::string>& opts = {}) {
    std::vector<std::string> argv = {"at-console"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(kDevice);
    Client c(argv, false);
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c.send(input));
    const int status = c.finish(60000);
    *out = c.output();
    return status;
  }

  LogWatch log_;
};

TEST_F(Clients, ConsolePipedWaitsForEachFinalResult) {
  // The modem's answer is late; tavd's own answer to the next line would come first if the
  // lines went out together.
  ASSERT_TRUE(sim_ctl("delay AT+CGMI 1500"));
  std::string out;
  ASSERT_EQ(console("AT+CGMI\nAT+CMEE?\r\n\nAT+XYZ\nAT+CGMM", &out), 0);
  EXPECT_EQ(first_difference(out, "\r\nKESTROVA\r\n\r\nOK\r\n"
                                  "\r\n+CMEE: 1\r\n\r\nOK\r\n"
                                  "\r\nERROR\r\n"
                                  "\r\nKT-LTE-CPE\r\n\r\nOK\r\n"),
            "");
}

TEST_F(Clients, ConsolePipedKnowsNumericResultsAndTextPrompts) {
  ASSERT_TRUE(sim_ctl("delay AT+CGMI 1500"));
  std::string out;
  ASSERT_EQ(console("ATV0\nAT+CGMI\nAT+CMEE?\nAT+CMGS=\"10086\"\nhello\x1A\nATV1\n", &out), 0);
  // Numeric results end with their CR; the prompt lets the text follow; the text's answer
  // comes before ATV1's.
  EXPECT_EQ(first_difference(out, "0\rKESTROVA\r\n0\r+CMEE: 1\r\n0\r> +CMGS: 1\r\n0\r" + kOk), "");
}

TEST_F(Clients, ConsolePipedGoesOnAfterItsBoundedWait) {
  ASSERT_TRUE(sim_ctl("drop AT+CGMI 1"));
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   std::string("exec at-console -w 5 ") + kDevice + " 2>&1"};
  Client c(argv, false);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("AT+CGMI\nAT+CGMM\n"));
  EXPECT_EQ(c.finish(60000), 0);
  EXPECT_EQ(first_difference(c.output(),
                             "at-console: no final result to \"AT+CGMI\" within 5 s\n"
                             "\r\nKT-LTE-CPE\r\n\r\nOK\r\n"),
            "");
}

TEST_F(Clients, ConsoleOnATerminalKeepsNumericResultsAndShowsACommandOnce) {
  Client c({"at-console", kDevice}, true);
  ASSERT_TRUE(c.ok());
  auto shows = [&](auto pred) {
    return c.read_until([&](const std::string& out) { return pred(screen_of(out)); });
  };
  ASSERT_TRUE(shows([](const std::vector<std::string>& s) {
    return row_of(s, "at-console: connected; Ctrl-] leaves") >= 0;
  }));

  // ATV0: the numeric result stays on its row while the next command is typed.
  ASSERT_TRUE(c.send("ATV0\r"));
  ASSERT_TRUE(shows([](const std::vector<std::string>& s) {
    const int typed = row_of(s, "ATV0");
    return typed >= 0 && row_of(s, "0", static_cast<size_t>(typed)) >= 0;
  })) << ::testing::PrintToString(screen_of(c.output()));
  ASSERT_TRUE(c.send("AT+CG"));
  ASSERT_TRUE(shows([](const std::vector<std::string>& s) { return row_of(s, "AT+CG") >= 0; }));
  ASSERT_TRUE(c.send("MR\r"));
  ASSERT_TRUE(shows([](const std::vector<std::string>& s) {
    const int version = row_of(s, "KTLTE_MSIM_V1.0.0");
    return version >= 0 && row_of(s, "0", static_cast<size_t>(version)) >= 0;
  })) << ::testing::PrintToString(screen_of(c.output()));
  {
    const std::vector<std::string> s = screen_of(c.output());
    const int typed = row_of(s, "ATV0");
    ASSERT_GE(typed, 0);
    EXPECT_EQ(s[static_cast<size_t>(typed) + 1], "0") << ::testing::PrintToString(s);
    EXPECT_GE(row_of(s, "AT+CGMR"), 0) << ::testing::PrintToString(s);
  }

  // ATE1: the device's echo and the typed line are one row.
  ASSERT_TRUE(c.send("ATV1\r"));
  ASSERT_TRUE(shows([](const std::vector<std::string>& s) { return rows_equal(s, "OK") == 1; }));
  ASSERT_TRUE(c.send("ATE1\r"));
  ASSERT_TRUE(shows([](const std::vector<std::string>& s) { return rows_equal(s, "OK") == 2; }));
  ASSERT_TRUE(c.send("AT+CGMM\r"));
  ASSERT_TRUE(shows([](const std::vector<std::string>& s) { return rows_equal(s, "OK") == 3; }));
  ASSERT_TRUE(c.send("ATE0\r"));
  ASSERT_TRUE(shows([](const std::vector<std::string>& s) { return rows_equal(s, "OK") == 4; }));
  const std::vector<std::string> s = screen_of(c.output());
  EXPECT_EQ(rows_equal(s, "AT+CGMM"), 1) << ::testing::PrintToString(s);
  EXPECT_EQ(rows_equal(s, "KT-LTE-CPE"), 1) << ::testing::PrintToString(s);
  EXPECT_EQ(rows_equal(s, "ATE0"), 1) << ::testing::PrintToString(s);

  ASSERT_TRUE(c.send("\x1D"));  // Ctrl-] leaves
  EXPECT_EQ(c.finish(), 0);
}

TEST_F(Clients, ChatRunsAModemScript) {
  // What a dial-up set-up script sends first, one expect-send pair after another; the last
  // expect takes the answer to its end, so nothing is left unread on the terminal.
  const std::string script =
      "exec chat -e -t 10 ABORT ERROR ABORT BUSY '' ATZ OK ATE0 OK 'AT&C1&D2' OK ATX4 OK "
      "ATI OK AT+CGMR OK AT+CSQ=? 'OK\\r\\n' "
      "2>&1 <" + std::string(kDevice) + " >" + kDevice;
  Client c({"/bin/sh", "-c", script}, false);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.finish(60000), 0) << c.output();
  // chat echoes what the modem sent, without the CRs.
  std::string want = kOk + kOk + kOk + kOk +
                     "\r\nKESTROVA\r\nKT-LTE-CPE\r\nRevision: KTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n" +
                     kVersion + "\r\n+CSQ: (0-31,99),(99)\r\n\r\nOK\r\n";
  want.erase(std::remove(want.begin(), want.end(), '\r'), want.end());
  EXPECT_EQ(first_difference(c.output(), want), "");
  // The concatenated line reached the modem as its two commands.
  EXPECT_NE(road_bt::modem_logged(" cmd AT&D2"), "");
}

TEST_F(Clients, SocatBridgesTheTerminal) {
  Client c({"socat", "-t", "5", "STDIO", std::string(kDevice) + ",raw,echo=0"}, false);
  ASSERT_TRUE(c.ok());
  const std::string want = kVersion + "\r\n+GCAP: +CGSM,+DS,+ES\r\n\r\nOK\r\n";
  ASSERT_TRUE(c.send("AT+CGMR\r"));
  ASSERT_TRUE(c.read_until([](const std::string& out) { return out.size() >= kVersion.size(); }));
  ASSERT_TRUE(c.send("AT+GCAP\r"));
  EXPECT_TRUE(c.read_until([&](const std::string& out) { return out.size() >= want.size(); }));
  EXPECT_EQ(first_difference(c.output(), want), "");
  EXPECT_EQ(c.finish(60000), 0);
}

TEST_F(Clients, PyserialScriptSendsAnSms) {
  const std::string script = std::string(R"(
import serial, sys
port = serial.Serial(")") + kDevice + R"(", 115200, timeout=20)
out = sys.stdout.buffer
def answer(line, end=b"\r\nOK\r\n"):
    port.write(line)
    out.write(port.read_until(end))
answer(b"ATI\r")
answer(b"AT+CMGF=1\r")
answer(b"AT+CMGS=\"+8613800000000\"\r", b"> ")
answer(b"hello from pyserial\x1a")
answer(b"AT+CSQ\r")
port.close()
)";
  Client c({"/usr/bin/python3", "-c", script}, false);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.finish(60000), 0) << c.output();
  EXPECT_EQ(first_difference(c.output(),
                             "\r\nKESTROVA\r\nKT-LTE-CPE\r\nRevision: KTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n" +
                                 kOk + "\r\n> \r\n+CMGS: 1\r\n\r\nOK\r\n" +
                                 "\r\n+CSQ: 24,99\r\n\r\nOK\r\n"),
            "");
}

}  // namespace
