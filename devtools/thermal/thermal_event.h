// Temperature of a "THERMAL=" uevent.
#pragma once

#include <cstddef>

// Turns the message's NULs into blanks and reads the number after "THERMAL=" (clamped to int).
// False when the message carries none. msg must have room for len + 1 bytes.
bool thermal_parse_event(char* msg, size_t len, int* temperature);
