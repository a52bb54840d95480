// Log channels on a pseudo-terminal standing in for the channel device: open, data through
// the workers to the handler, release requests on close, the release timers, a missing device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "elog/elog_engine.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex g_mu;
Bytes g_down;
bool g_refuse = false;  // the handler fails every block
int32_t on_down(const uint8_t* d, uint32_t n, uint32_t index) {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_refuse) return -1;
  if (index == ELOG_PFM) g_down.insert(g_down.end(), d, d + n);
  return 0;
}

template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 1000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p();
}

class ElogChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_path_ = ptsname(master_);
    // Raw line both ways, and the slave held open so the pair stays up between opens.
    hold_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(hold_, 0);
    struct termios t;
    tcgetattr(hold_, &t);
    cfmakeraw(&t);
    tcsetattr(hold_, TCSANOW, &t);
    elog_pc_log_list_reset();
    elog_set_catch_mode(2);
    snprintf(listPcLog[ELOG_PFM].dev_name, sizeof(listPcLog[ELOG_PFM].dev_name), "%s", slave_path_.c_str());
    elog_reg_downlink_handle_func(on_down);
    std::lock_guard<std::mutex> l(g_mu);
    g_down.clear();
    g_refuse = false;
  }
  void TearDown() override {
    close_elog(ELOG_PFM);
    close(hold_);
    close(master_);
  }
  // Bytes the engine wrote towards the modem, read until `want` arrived or the deadline.
  Bytes from_engine(size_t want) {
    Bytes out;
    eventually([&] {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        uint8_t b[2048];
        ssize_t n = read(master_, b, sizeof(b));
        if (n > 0) out.insert(out.end(), b, b + n);
      }
      return out.size() >= want;
    });
    return out;
  }
  int master_ = -1, hold_ = -1;
  std::string slave_path_;
};

const Bytes kPfRelease = {0xB9, 0x01, 0, 0, 0, 12, 0, 0, 0};

TEST_F(ElogChannel, DataReachesTheHandlerAndCloseReleasesOnce) {
  ASSERT_EQ(open_elog(ELOG_PFM), 0);
  pthread_t receive = listPcLog[ELOG_PFM].receive_thread;
  EXPECT_EQ(open_elog(ELOG_PFM), 0);
  EXPECT_EQ(listPcLog[ELOG_PFM].receive_thread, receive);
  Bytes frame = {0xB9, 0x01, 0, 0, 0, 0, 3, 0, 4, 'd', 'a', 't', 'a'};
  ASSERT_EQ(write(master_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(g_mu);
    return g_down == frame;
  }));
  EXPECT_EQ(is_elog_closed(ELOG_PFM), 0);
  EXPECT_EQ(close_elog(ELOG_PFM), 0);
  EXPECT_EQ(is_elog_closed(ELOG_PFM), 1);
  EXPECT_EQ(from_engine(9), kPfRelease);
  EXPECT_EQ(close_elog(ELOG_PFM), 0);
  EXPECT_EQ(listPcLog[ELOG_PFM].fd, -1);
  // Reopened after a close, the channel works again.
  ASSERT_EQ(open_elog(ELOG_PFM), 0);
  ASSERT_EQ(write(master_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(g_mu);
    return g_down.size() == 2 * frame.size();
  }));
}

TEST_F(ElogChannel, UnansweredReleaseFromThePcClosesTheChannel) {
  ASSERT_EQ(open_elog(ELOG_PFM), 0);
  ASSERT_EQ(elog_queue_uplink(ELOG_PFM, kPfRelease.data(), static_cast<uint32_t>(kPfRelease.size())), 9);
  EXPECT_EQ(from_engine(9), kPfRelease);
  // No confirmation comes: the response timer closes the channel, without a second release.
  EXPECT_TRUE(eventually([] { return is_elog_closed(ELOG_PFM) == 1; }));
  // A close writes any release before it marks the channel closed, so it would be here now.
  struct pollfd p = {master_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(ElogChannel, ConfirmedReleaseClosesAfterTheLogStopTimer) {
  ASSERT_EQ(open_elog(ELOG_PFM), 0);
  elog_queue_uplink(ELOG_PFM, kPfRelease.data(), static_cast<uint32_t>(kPfRelease.size()));
  from_engine(9);
  Bytes cnf = {0xB9, 0x01, 0, 0, 0, 20, 0, 0, 0};
  ASSERT_EQ(write(master_, cnf.data(), cnf.size()), 9);
  EXPECT_TRUE(eventually([] { return __atomic_load_n(&listPcLog[ELOG_PFM].req_response_timer, __ATOMIC_ACQUIRE) == -1; }));
  EXPECT_TRUE(eventually([] { return is_elog_closed(ELOG_PFM) == 1; }));
}

TEST_F(ElogChannel, MissingDeviceFailsAndLeavesTheRecordReusable) {
  snprintf(listPcLog[ELOG_PFM].dev_name, sizeof(listPcLog[ELOG_PFM].dev_name), "/nonexistent/ykn9");
  EXPECT_EQ(open_elog(ELOG_PFM), ELOG_ERR_DEVICE);
  EXPECT_EQ(listPcLog[ELOG_PFM].catch_log, 0u);
  EXPECT_EQ(listPcLog[ELOG_PFM].fd, -1);
  snprintf(listPcLog[ELOG_PFM].dev_name, sizeof(listPcLog[ELOG_PFM].dev_name), "%s", slave_path_.c_str());
  EXPECT_EQ(open_elog(ELOG_PFM), 0);
  EXPECT_EQ(open_elog(ELOG_CHANNELS), ELOG_ERR_INVALID_PARAM);
}

TEST_F(ElogChannel, AWorkerLeavingOnAnErrorClosesTheChannelFully) {
  ASSERT_EQ(open_elog(ELOG_PFM), 0);
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_refuse = true;
  }
  Bytes frame = {0xB9, 0x01, 0, 0, 0, 0, 3, 0, 1, 'x'};
  ASSERT_EQ(write(master_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  // The downlink worker fails: the channel is closed as by its owner, release request included.
  EXPECT_EQ(from_engine(9), kPfRelease);
  EXPECT_TRUE(eventually([] { return is_elog_closed(ELOG_PFM) == 1 && __atomic_load_n(&listPcLog[ELOG_PFM].fd, __ATOMIC_ACQUIRE) == -1; }));
  EXPECT_TRUE(eventually([] {
    return __atomic_load_n(&listPcLog[ELOG_PFM].receive_thread, __ATOMIC_ACQUIRE) == 0 &&
           __atomic_load_n(&listPcLog[ELOG_PFM].uplink_thread, __ATOMIC_ACQUIRE) == 0;
  }));
  // The record is reusable: a new opening works end to end.
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_refuse = false;
  }
  ASSERT_EQ(open_elog(ELOG_PFM), 0);
  ASSERT_EQ(write(master_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(g_mu);
    return g_down == frame;
  }));
}

// Owner threads opening and closing one channel while release requests from the PC arm the
// timers that close it too: every close runs once, nothing is freed twice (ASan, TSan).
TEST_F(ElogChannel, OpenAndCloseFromTwoThreadsWithTimerClosesStayClean) {
  std::atomic<bool> done{false};
  std::thread drain([&] {
    uint8_t b[4096];
    while (!done.load()) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(master_, b, sizeof(b)) < 0) break;
    }
  });
  auto owner = [&](int cycles, bool release) {
    for (int i = 0; i < cycles; ++i) {
      int32_t ret = open_elog(ELOG_PFM);
      EXPECT_EQ(ret, 0);
      if (release && i % 50 == 0) {
        // Answered at once so the log-stop timer closes it after its second.
        elog_queue_uplink(ELOG_PFM, kPfRelease.data(), static_cast<uint32_t>(kPfRelease.size()));
        Bytes cnf = {0xB9, 0x01, 0, 0, 0, 20, 0, 0, 0};
        if (write(master_, cnf.data(), cnf.size()) < 0) ADD_FAILURE();
      }
      close_elog(ELOG_PFM);
    }
  };
  std::thread a(owner, 500, true), b(owner, 500, false);
  a.join();
  b.join();
  done = true;
  drain.join();
  EXPECT_EQ(is_elog_closed(ELOG_PFM), 1);
  // Still usable afterwards.
  ASSERT_EQ(open_elog(ELOG_PFM), 0);
  EXPECT_EQ(close_elog(ELOG_PFM), 0);
}

}  // namespace
