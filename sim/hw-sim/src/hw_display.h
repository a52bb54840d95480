// The simulated display and input devices: the framebuffer file with its driver state, the
// console node and the input FIFOs, made when hw-sim starts.
#pragma once

#include <string>
#include <vector>

#include "board/board_rt.h"
#include "hw_nodes.h"

namespace hwsim {

// Input devices hw-sim offers, in node order (event0, event1, ...).
struct InputDevice {
  const char* node;
  const char* name;
};
extern const std::vector<InputDevice> kInputDevices;

class Display {
 public:
  // Makes /dev/graphics/fb0 (a zero-filled file of the configured pages), its state, the
  // console node and the input FIFOs. Screen settings (fb_width, fb_height, fb_pages) come
  // from the settings file. Keeps a read-write end of each FIFO open so a writer never blocks
  // and a reader never sees the end of the stream.
  bool setup(const Nodes& nodes);

 private:
  std::vector<board::UniqueFd> fifo_ends_;
};

}  // namespace hwsim
