// The synchronous AT channel (the radio-control library's build, which reconnects to the path
// it was opened on) against pseudo-terminals playing the AT channel daemon: answers that come
// at once or split across reads, silence, unsolicited reports, hang-up and re-creation,
// at_deinit during a wait, and two processes sharing one device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "dvq_test_pty.h"
#include "radiolink/at_channel.h"

namespace {

// The daemon's side of one pseudo-terminal, published under a link of its own (so the link
// can be pointed at a new terminal, as the daemon does when it re-creates one).
class Daemon {
 public:
  explicit Daemon(const std::string& link) : link_(link) { create(); }
  ~Daemon() {
    stop();
    if (master_ >= 0) close(master_);
    unlink(link_.c_str());
  }
  // Closes the terminal (the channel sees a hang-up) and publishes a new one under the link.
  void recreate() {
    stop();
    close(master_);
    master_ = -1;
    create();
  }
  void send(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Answers each command line ("...\r") with reply(line); an empty reply stays silent.
  template <typename Reply>
  void serve(Reply reply) {
    stop();
    stop_ = false;
    thread_ = std::thread([this, reply] {
      std::string pending;
      char buf[512];
      while (!stop_) {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        size_t cr;
        while ((cr = pending.find('\r')) != std::string::npos) {
          const std::string line = pending.substr(0, cr);
          pending.erase(0, cr + 1);
          if (!pending.empty() && pending[0] == '\n') pending.erase(0, 1);
          ++commands_;
          const std::string answer = reply(line);
          if (!answer.empty() && write(master_, answer.data(), answer.size()) < 0) return;
        }
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int commands() const { return commands_.load(); }
  const std::string& link() const { return link_; }

 private:
  void create() {
    std::string slave;
    master_ = dvq_test_open_pty(&slave);
    ASSERT_GE(master_, 0);
    unlink(link_.c_str());
    ASSERT_EQ(symlink(slave.c_str(), link_.c_str()), 0);
  }

  std::string link_;
  int master_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{true};
  std::atomic<int> commands_{0};
};

std::string temp_link(const char* name) {
  return std::string("/tmp/at_channel_test.") + std::to_string(getpid()) + "." + name;
}

// Every command "AT+N=<id>" is answered with its own id.
std::string echo_answer(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return "\r\nOK\r\n";
  return "\r\n+N: " + line.substr(eq + 1) + "\r\n\r\nOK\r\n";
}

std::atomic<int> g_reports{0};
std::mutex g_reports_lock;
std::string g_report_text;
void on_report(int code, const char* text, void*) {
  std::lock_guard<std::mutex> g(g_reports_lock);
  if (code == 6) g_report_text = text;
  ++g_reports;
}

struct Mode {
  const char* name;
  at_unsolicited_cb callback;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }
const Mode kModes[] = {{"reader thread", on_report}, {"read by the caller", nullptr}};

class AtChannel : public ::testing::TestWithParam<Mode> {
 protected:
  void TearDown() override { at_deinit(); }
};

TEST_P(AtChannel, EveryCommandGetsItsOwnAnswerAtOnce) {
  Daemon daemon(temp_link("echo"));
  daemon.serve(echo_answer);
  ASSERT_EQ(at_init(daemon.link().c_str(), GetParam().callback), 0);
  char buf[256];
  for (int i = 0; i < 1000; ++i) {
    const std::string cmd = "AT+N=" + std::to_string(i) + "\r";
    ASSERT_EQ(send_at_sync(cmd.c_str(), sizeof(buf) - 1, buf), 0) << i;
    ASSERT_EQ(std::string(buf), "\r\n+N: " + std::to_string(i) + "\r\nOK") << i;
  }
}

TEST_P(AtChannel, AnswersSplitSilenceAndReports) {
  Daemon daemon(temp_link("split"));
  ASSERT_EQ(at_init(daemon.link().c_str(), GetParam().callback), 0);
  char buf[256];
  struct Case {
    const char* what;
    std::string answer;  // written in pieces at each '|'
    int result;
    std::string text;
  };
  const Case cases[] = {
      {"multi-line answer over three reads", "\r\n+CGMR: V1|.0\r\n\r\n|OK\r\n", 0,
       "\r\n+CGMR: V1.0\r\nOK"},
      {"error", "\r\nERROR\r\n", 0, "\r\nERROR"},
      {"exception report before the answer", "\r\n^DEXCEPTINFO: 3\r\n\r\nOK\r\n", 0, "\r\nOK"},
      {"report that is only its prefix", "\r\n^DEXCEPTINFO\r\n\r\nOK\r\n", 0, "\r\nOK"},
      {"silence", "", 1, ""},
  };
  for (const Case& c : cases) {
    const std::string answer = c.answer;
    daemon.serve([&daemon, answer](const std::string&) {
      size_t from = 0;
      for (size_t bar; (bar = answer.find('|', from)) != std::string::npos; from = bar + 1) {
        daemon.send(answer.substr(from, bar - from));
        usleep(20000);  // lets the channel read each piece on its own
      }
      daemon.send(answer.substr(from));
      return std::string();
    });
    EXPECT_EQ(send_at_sync("AT+CGMR\r", sizeof(buf) - 1, buf), c.result) << c.what;
    EXPECT_EQ(std::string(buf), c.text) << c.what;
    daemon.stop();
  }
  if (GetParam().callback != nullptr) {
    std::lock_guard<std::mutex> g(g_reports_lock);
    EXPECT_GE(g_reports.load(), 2);
    EXPECT_EQ(g_report_text, "");  // the prefix-only report: nothing past its end
  }
}

TEST_P(AtChannel, HangUpAndRecreationThenTheNextCallWorks) {
  Daemon daemon(temp_link("hangup"));
  daemon.serve(echo_answer);
  ASSERT_EQ(at_init(daemon.link().c_str(), GetParam().callback), 0);
  char buf[256];
  ASSERT_EQ(send_at_sync("AT+N=1\r", sizeof(buf) - 1, buf), 0);
  daemon.recreate();
  daemon.serve(echo_answer);
  // The first call after the hang-up may fail while the channel reconnects; one soon works.
  int r = -1;
  for (int i = 0; i < 100 && r != 0; ++i) {
    r = send_at_sync("AT+N=2\r", sizeof(buf) - 1, buf);
    if (r != 0) usleep(100000);  // the reader may not have reopened the device yet
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(std::string(buf), "\r\n+N: 2\r\nOK");
}

TEST_P(AtChannel, DeinitDuringAWaitFailsIt) {
  Daemon daemon(temp_link("deinit"));
  daemon.serve([](const std::string&) { return std::string(); });
  ASSERT_EQ(at_init(daemon.link().c_str(), GetParam().callback), 0);
  std::atomic<int> result{99};
  std::thread caller([&] {
    char buf[256];
    result = send_at_sync("AT+N=1\r", sizeof(buf) - 1, buf);
  });
  for (int i = 0; i < 3000 && daemon.commands() == 0; ++i) usleep(1000);
  ASSERT_EQ(daemon.commands(), 1);
  at_deinit();
  caller.join();
  // Not the time-out's 1: the wait was failed by at_deinit.
  EXPECT_EQ(result.load(), -1);
  char buf[16];
  EXPECT_EQ(send_at_sync("AT\r", sizeof(buf), buf), -1);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtChannel, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return i.param.callback != nullptr ? "ReaderThread" : "CallerReads";
                         });

// Two processes on one device, each reading only while it holds the lock file: every answer
// reaches the process that asked.
TEST(AtChannelShared, TwoProcessesEachGetTheirOwnAnswers) {
  Daemon daemon(temp_link("shared"));
  const int kPerProcess = 200;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      if (at_init(daemon.link().c_str(), nullptr) != 0) _exit(100);
      int wrong = 0;
      char buf[256];
      for (int i = 0; i < kPerProcess; ++i) {
        const std::string id = std::to_string(c) + "-" + std::to_string(i);
        const std::string cmd = "AT+N=" + id + "\r";
        if (send_at_sync(cmd.c_str(), sizeof(buf) - 1, buf) != 0 ||
            std::string(buf) != "\r\n+N: " + id + "\r\nOK")
          ++wrong;
      }
      _exit(wrong > 99 ? 99 : wrong);
    }
  }
  daemon.serve(echo_answer);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(AtChannelSplitter, LinesAndPrefixes) {
  struct Case {
    std::string in;
    bool found;
    std::string line;
    std::string rest;
  };
  const Case cases[] = {
      {"\r\nOK\r\n", true, "\r\nOK", ""},
      {"\r\nOK\r\n\r\n+X", true, "\r\nOK", "\r\n+X"},
      {"junk\r\nOK\r\nmore", true, "\r\nOK", "more"},
      {"\r\nOK", false, "", "\r\nOK"},
      {"\r\n", false, "", "\r\n"},
      {"\r\n\r\n\r\n", true, "\r\n", "\r\n"},
  };
  for (const Case& c : cases) {
    char buf[64];
    memcpy(buf, c.in.data(), c.in.size());
    size_t held = c.in.size();
    std::string line;
    EXPECT_EQ(at_split_line(buf, &held, &line), c.found) << c.in;
    if (c.found) {
      EXPECT_EQ(line, c.line) << c.in;
    }
    EXPECT_EQ(std::string(buf, held), c.rest) << c.in;
  }
  EXPECT_EQ(at_unsolicited_code("\r\n^DEXCEPTINFO", 14), 6);
  EXPECT_EQ(at_unsolicited_text("\r\n^DEXCEPTINFO", 6), "");
  EXPECT_EQ(at_unsolicited_text("\r\n^DEXCEPTINFO: 3", 6), " 3");
  EXPECT_EQ(at_unsolicited_code("\r\n^DEXCEPT", 10), -1);
}

}  // namespace
