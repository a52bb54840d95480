// The launchers' main loops: sleep in steps until an ending signal arrives.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

#include <board/board_rt.h>

namespace launcher {

// Blocks the ending signals; call before any thread starts so they reach only wait_for_end().
inline sigset_t block_ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  return ending;
}

// Waits up to scaled_ms(ms) for an ending signal; true when one arrived.
inline bool ended_within(const sigset_t& ending, uint32_t ms) {
  const uint32_t scaled = board::scaled_ms(ms);
  timespec left{static_cast<time_t>(scaled / 1000), static_cast<long>(scaled % 1000) * 1000000L};
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (sigtimedwait(&ending, nullptr, &left) > 0) return true;
    if (errno != EINTR) return false;
    // Interrupted: wait for what is left of the step.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t gone = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (gone >= scaled) return false;
    uint32_t rest = scaled - static_cast<uint32_t>(gone);
    left = {static_cast<time_t>(rest / 1000), static_cast<long>(rest % 1000) * 1000000L};
  }
}

inline void wait_for_end(const sigset_t& ending) {
  while (!ended_within(ending, 10000)) {
  }
}

}  // namespace launcher
