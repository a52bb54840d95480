// Unwrapping a PC burst as a frame, and wrapping the result again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "fxt/fxt_msg.h"

// Unwraps the input in place and wraps it again: the length must drop by exactly the frame
// overhead and then return to what it was. An empty record is wrapped last.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rec = std::make_unique<fxt_record_st>();
  memset(rec.get(), 0, sizeof(*rec));
  // A longer burst is cut to one message.
  const size_t take = size < FXT_MSG_MAX ? size : FXT_MSG_MAX;
  memcpy(rec->data, data, take);
  rec->length = static_cast<uint32_t>(take);
  if (fxt_convert_pc_2_app(rec.get()) == ERR_NONE) {
    if (rec->length + FXT_FRAME_OVERHEAD != take) abort();
    if (fxt_convert_app_2_pc(rec.get()) == ERR_NONE && rec->length != take) abort();
  }
  rec->length = 0;
  if (fxt_convert_app_2_pc(rec.get()) == ERR_NONE && rec->length > FXT_MSG_MAX) abort();
  return 0;
}
