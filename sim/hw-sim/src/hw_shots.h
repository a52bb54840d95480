// Screenshots of every flip: while a folder is set (hw-ctl shots DIR), each pan of the
// simulated display seen in its state gives a PNG of the shown page in that folder,
// "flip-NNNNNN.png" by the display's pan count. Flips quicker than a shot is written give
// one shot for several.
#pragma once

#include <pthread.h>

#include "board/board_rt.h"

namespace hwsim {

// The folder of the shots, one line, written by hw-ctl; no file: no shots.
constexpr const char kShotsDirFile[] = "/dev/graphics/.shots";

class FlipShots {
 public:
  bool start();
  // Wakes the watcher and joins it (bounded).
  void stop();

 private:
  static void* run(void* self);
  void loop();
  board::UniqueFd inotify_, wake_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace hwsim
