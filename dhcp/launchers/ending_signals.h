// The launchers' main loop: sleep in 10-second steps until an ending signal arrives.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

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

inline void wait_for_end(const sigset_t& ending) {
  const uint32_t ms = board::scaled_ms(10000);
  const timespec step{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (sigtimedwait(&ending, nullptr, &step) <= 0) {
  }
}

}  // namespace launcher
