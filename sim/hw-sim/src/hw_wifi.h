// The simulated Wi-Fi chip: once a driver module load is recorded (board_init_module),
// the interface wlan0 appears in the board's network namespace (one end of a veth pair).
#pragma once

#include <pthread.h>

#include <atomic>

namespace hwsim {

class WifiDriver {
 public:
  bool start();
  void stop();

 private:
  static void* run(void* self);
  void check();
  int inotify_ = -1;
  int wake_ = -1;
  pthread_t thread_{};
  bool started_ = false;
  bool added_ = false;
};

}  // namespace hwsim
