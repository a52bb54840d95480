// The service's own device and AT-channel operations against a pseudo-terminal playing the AT
// channel daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "dvq_test_pty.h"
#include "radiolink_ops.h"

namespace {

// The daemon's side: answers every command it reads with a fixed text.
class FakeChannel {
 public:
  FakeChannel() {
    // Opening the pty here lets path() be handed to at_init or radiolink_setup before any
    // answering thread runs.
    master_ = dvq_test_open_pty(&path_);
  }
  ~FakeChannel() {
    // The flag has to be set before the join, since the thread loops until it sees it; the master
    // closes last because the thread polls and reads it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(master_);
  }
  const std::string& path() const { return path_; }
  void send(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Answers each command read with answer (empty: stays silent).
  void answer_with(const std::string& answer) {
    // The answer is captured by copy, so the thread does not depend on the caller's string staying
    // alive.
    thread_ = std::thread([this, answer] {
      char buf[256];
      while (!stop_) {
        pollfd p = {master_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again even when nothing arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(master_, buf, sizeof(buf));
        if (n > 0) {
          last_.append(buf, static_cast<size_t>(n));
          // One answer goes out per read, so two commands that arrive in a single read get one
          // answer between them.
          if (!answer.empty() && write(master_, answer.data(), answer.size()) < 0) return;
        }
      }
    });
  }
  std::string last() {
    // Joining first makes last_ readable without a lock; from then on nothing answers on this
    // channel.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return last_;
  }

 private:
  int master_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string last_;
};

std::atomic<int> g_slot0_calls{0};
std::atomic<int> g_slot0_event{0};
void slot0(int event, void*) {
  // The event is stored before the count goes up, so a test that sees the count change also sees
  // the event.
  g_slot0_event = event;
  ++g_slot0_calls;
}

}  // namespace

TEST(DvqRadiolink, DeviceOperations) {
  EXPECT_EQ(open_device(nullptr, O_RDWR, 1), -1);
  EXPECT_EQ(close_device(0), 0);
  // Descriptors of zero or below come back unchanged as the result.
  EXPECT_EQ(close_device(-5), -5);
  EXPECT_EQ(write_device(0, "x", 1), -1);
  EXPECT_EQ(read_device(-1, nullptr, 8, 1), -1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(write_device(fds[1], "AT+CGMR\r\n\r\n", 11), 11);
  char buf[32];
  // Seven letters and two line ends of two bytes give 11; buf starts uninitialised, so the string
  // check below also needs read_device to add the terminating zero.
  EXPECT_EQ(read_device(fds[0], buf, sizeof(buf), 1), 11);
  EXPECT_STREQ(buf, "AT+CGMR\r\n\r\n");
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(get_file_size("/nonexistent/file"), -1);
}

TEST(DvqRadiolink, SyncCommandsBeforeInit) {
  int ok = 7;
  EXPECT_EQ(send_at_sync_ok("AT\r\n", &ok), -1);
  // A failed call must leave the caller's value alone, hence the odd starting value 7.
  EXPECT_EQ(ok, 7);
  char buf[16];
  EXPECT_EQ(send_at_sync("AT\r\n", sizeof(buf), buf), -1);
  EXPECT_EQ(power_off(), -1);
}

TEST(DvqRadiolink, FinalResponseAndTimeout) {
  FakeChannel daemon;
  ASSERT_EQ(at_init(daemon.path().c_str(), nullptr), 0);
  EXPECT_EQ(at_init(daemon.path().c_str(), nullptr), 0);  // already set up
  daemon.answer_with("\r\n+CFUN: 1\r\n\r\nOK\r\n");
  char buf[256];
  EXPECT_EQ(send_at_sync("AT+CFUN?\r\n", 255, buf), 0);
  EXPECT_NE(strstr(buf, "\r\nOK"), nullptr) << buf;
  int ok = 0;
  EXPECT_EQ(send_at_sync_ok("AT+CFUN=0\r\n", &ok), 0);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(power_off(), 0);
  // Calling last() also stops the answering thread, which is what makes the next command run into
  // the time-out.
  EXPECT_NE(daemon.last().find("AT+CFUN=0\r\n"), std::string::npos);
  // No answer at all: the wait ends with the time-out result.
  EXPECT_EQ(send_at_sync("AT\r\n", 255, buf), 1);
  EXPECT_EQ(send_at_sync("", 255, buf), -1);
  at_deinit();
  EXPECT_EQ(send_at_sync("AT\r\n", 255, buf), -1);
}

TEST(DvqRadiolink, ExceptionReportCallsSlotZero) {
  FakeChannel daemon;
  // Only slot 0 is filled; the other seven entries are null.
  radiolink_cb table[8] = {slot0};
  ASSERT_EQ(radiolink_setup(daemon.path().c_str(), table), 0);
  daemon.send("\r\n^DSYSI: 1\r\n");
  daemon.send("\r\n^DEXCEPTINFO: 3\r\n");
  // Waits at most about 5 s, 500 steps of 10 ms, and stops at the first call.
  for (int i = 0; i < 500 && g_slot0_calls.load() == 0; ++i) usleep(10000);
  EXPECT_EQ(g_slot0_calls.load(), 1);
  // The slot receives 1, not the 3 carried in the report text.
  EXPECT_EQ(g_slot0_event.load(), 1);
  EXPECT_EQ(radiolink_release_ex(), 0);
  EXPECT_EQ(dvq_unsolicited_code("\r\n^DAOCNDI: x"), 5);
  EXPECT_EQ(dvq_unsolicited_code("\r\nOK"), -1);
  EXPECT_EQ(dvq_unsolicited_handler(6, "", nullptr), -1);
}
