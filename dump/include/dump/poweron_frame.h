// Power-on trace frame: B9 01, kind, 2-byte length (big-endian for trace data), payload.
#pragma once

#include <stdint.h>

#include "dump/dump_frame.h"

enum {
  POWERON_HEAD_LEN = 5,
  POWERON_KIND_DATA = 0,
  POWERON_KIND_START = 1,
  POWERON_KIND_END = 2,
};

// Looks for the next head in the ring (B9 then 01, anything else restarts the search) and
// takes the 3 bytes after it. Result 1 with *kind and *load_len set (the length decoded
// big-endian for trace data, little-endian otherwise), 0 when the ring ran out first.
int poweron_take_head(dump_ring_st* ring, int* kind, uint32_t* load_len);
