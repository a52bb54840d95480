// The shown page of the simulated display as a picture: read through the display's state
// (pan offset, bits per pixel, colour bit fields) and written as an RGB PNG with libpng.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "board/devctl.h"

namespace hwsim {

// The page the display shows, as 8-bit R, G, B rows.
struct Shown {
  board::FbState st;
  std::vector<uint8_t> rgb;
};

// False (with a message) when the state or the framebuffer cannot be read.
bool read_shown(Shown* out);
// Writes the picture to an open file; false when libpng fails.
bool write_png(FILE* f, const Shown& s);
// Writes the shown page to a new file; a failed shot leaves no file behind.
bool shot_to(const char* file);

}  // namespace hwsim
