// The simulated display and input devices: the framebuffer file with its driver state, the
// console node and the input FIFOs, made when hw-sim starts.
#pragma once

#include <stdint.h>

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

// Command-line choices of the display (0: the setting or the default).
struct DisplayOptions {
  uint32_t width = 0, height = 0, pages = 0, bpp = 0;
  // The console node: made and its mode requests recorded (default), absent, or made with
  // its mode requests refused.
  enum class Console { Record, None, Refuse } console = Console::Record;
};

// Parses hw-sim's options: -w WIDTH -h HEIGHT -p PAGES (1 or 2) -b BPP (16 or 32)
// -c record|none|refuse. False (with a message) on a bad one.
bool parse_display_options(int argc, char** argv, DisplayOptions* out);

class Display {
 public:
  // Makes /dev/graphics/fb0 (a zero-filled file of the configured pages), its state, the
  // console node and the input FIFOs. Screen settings (fb_width, fb_height, fb_pages) come
  // from the settings file. Keeps a read-write end of each FIFO open so a writer never blocks
  // and a reader never sees the end of the stream.
  bool setup(const Nodes& nodes, const DisplayOptions& opts = DisplayOptions{});

 private:
  std::vector<board::UniqueFd> fifo_ends_;
};

}  // namespace hwsim
