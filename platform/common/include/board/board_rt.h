// Shared run-time mechanisms of every service on the host board.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>

namespace board {

// Scale factor for long fixed waits (BOARD_TIME_SCALE, default 1.0). Protocol time-outs are
// not scaled; only the Parts' fixed delays and retry intervals of a second or more are.
double time_scale();
// ms multiplied by time_scale(), at least 1 ms when ms > 0.
uint32_t scaled_ms(uint32_t ms);
// Sleeps scaled_ms(ms); returns early (false) if the stop token fires.
void sleep_scaled_ms(uint32_t ms);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they were closed), so no
// real descriptor of the service is ever 0..2.
void keep_std_fds_open();

}  // namespace board
