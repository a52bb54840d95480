// Shared set-up of the tavd unit tests: the OS library and the AT channel machinery are
// initialised once per test program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tav/tav.h"
#include "tavd/channel.h"
#include "tavd/com.h"

inline void tavd_test_init() {
  static bool done = [] {
    tp_os_log_init(0);
    tp_os_queue_init();
    tp_comm_init(1);
    return tp_atiext_init() == 0;
  }();
  ASSERT_TRUE(done);
}

// Waits for cond with a generous deadline (no fixed sleeps in the tests).
inline bool tavd_wait_for(const std::function<bool()>& cond, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}
