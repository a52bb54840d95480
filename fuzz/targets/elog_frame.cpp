// Event-log frame parser on arbitrary modem and PC streams of every channel, cut at
// arbitrary points, in both catch modes; the reactions' requests go to /dev/null and the
// timers they arm are deleted after each input. The parse state must stay within its buffers.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>

#include "elog/elog_engine.h"

extern "C" const char g_dump_log_tag[] = "kt-elog";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  elog_pc_log_list_reset();
  elog_set_catch_mode(data[0] & 1 ? 2 : 0);
  const uint32_t cut = data[1];
  data += 2;
  size -= 2;
  for (uint32_t i = 0; i < ELOG_CHANNELS; ++i) {
    pc_log_st* r = &listPcLog[i];
    r->fd = device;
    r->up_parse.state = 1;
    r->down_parse.state = 1;
    for (int dir = ELOG_DIR_UP; dir <= ELOG_DIR_DOWN; ++dir) {
      size_t off = 0;
      while (off < size) {
        size_t n = cut == 0 ? size - off : (cut < size - off ? cut : size - off);
        if (parse_pc_log(dir, r, data + off, static_cast<uint32_t>(n)) != 0) abort();
        off += n;
      }
      const elog_parse_st* ps = dir == ELOG_DIR_UP ? &r->up_parse : &r->down_parse;
      if (ps->match_pos > sizeof(ps->header)) abort();
    }
    if (r->saved_len > sizeof(r->saved_msg)) abort();
    deleteTimer(&r->req_response_timer);
    deleteTimer(&r->log_stop_timer);
    r->fd = -1;
  }
  return 0;
}
