// The simulated real-time clock: the FIFO "/dev/rtc0" and its state file, and the worker
// that writes the alarm interrupt word into the FIFO when an enabled alarm comes.
#pragma once

#include "board/board_rt.h"
#include "hw_nodes.h"

namespace hwsim {

class Rtc {
 public:
  explicit Rtc(const Nodes& nodes) : nodes_(nodes) {}
  // Makes the FIFO (keeping a read-write end) and a state file starting at the host's time,
  // without an alarm; then starts the worker.
  bool start();
  void stop();

 private:
  void run(const board::StopToken& stop);
  const Nodes& nodes_;  // for the settings
  board::UniqueFd fifo_;
  board::Worker worker_;
};

}  // namespace hwsim
