/*
 * Finds the next power-on frame head in the ring, dropping the bytes before it.
 */
#include "dump/poweron_frame.h"

#include "dump/dump_log.h"

// Returns 1 with kind and length set, leaving the load unread, or 0 when the ring runs dry.
int poweron_take_head(dump_ring_st* ring, int* kind, uint32_t* load_len) {
  uint8_t c = 0;
  for (;;) {
    if (dump_ring_read(ring, &c, 1) != 1) return 0;
    if (c != 0xB9) continue;
    bool head = false;
    while (!head) {
      if (dump_ring_read(ring, &c, 1) != 1) return 0;
      if (c == 0x01) {
        head = true;
      } else if (c != 0xB9) {
        break;  // a second B9 may itself start the head
      }
    }
    if (!head) continue;
    // Length bytes 01 02 mean 258 in a data head, 513 in others.
    uint8_t rest[3];
    uint32_t got = dump_ring_read(ring, rest, sizeof(rest));
    if (got < sizeof(rest)) {
      log_error_msg("loss data. will_read_len:%d, readed_len:%d", 3, static_cast<int>(got));
      return 0;
    }
    *kind = rest[0];
    *load_len = rest[0] == POWERON_KIND_DATA ? (uint32_t{rest[1]} << 8) | rest[2]
                                             : (uint32_t{rest[2]} << 8) | rest[1];
    return 1;
  }
}
