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

// Ends the threads the tests started before the program's static objects go away.
class TavdThreadsEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    for (uint32_t i = 0; i < ACM_COM_MAX; ++i) {
      if (acm_com_info_st[i].com_id != 0 && acm_com_info_st[i].com_status != ATIEXT_COM_CLOSE) {
        tp_atiext_close_com(acm_com_info_st[i].com_id);
      }
    }
    if (g_atiext_thread_id >= 0) tp_os_thread_delete(g_atiext_thread_id);
  }
};

inline void tavd_test_init() {
  static bool done = [] {
    ::testing::AddGlobalTestEnvironment(new TavdThreadsEnvironment);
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
