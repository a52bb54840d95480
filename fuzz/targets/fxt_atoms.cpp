// Atom walk of a production-test message with every getter: nothing is read outside the
// 4096-byte message and texts come back terminated.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fxt/fxt_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the message's size on the heap, so a read past it is reported.
  std::vector<uint8_t> msg(FXT_MSG_MAX, 0);
  memcpy(msg.data(), data, size < FXT_MSG_MAX ? size : FXT_MSG_MAX);
  const uint8_t* m = msg.data();
  fxt_msg_get_id(m);
  fxt_msg_get_length(m);
  char text[64];
  uint8_t raw[64];
  for (unsigned id = 0; id < 256; id += 17) {
    const uint8_t a = static_cast<uint8_t>(id);
    const uint8_t* atom = fxt_msg_find_atom(m, a);
    if (atom != nullptr) {
      if (atom < m || atom + FXT_ATOM_HEAD_LEN + fxt_atom_value_length(atom) > m + FXT_MSG_MAX) abort();
      if (atom[0] != FXT_ATOM_HEAD_MARK || atom[1] != a) abort();
    }
    fxt_msg_get_int(m, a);
    fxt_msg_get_bool(m, a);
    const uint32_t want = fxt_msg_get_bytes(m, a, raw, 0);
    if (fxt_msg_get_bytes(m, a, raw, sizeof(raw)) > sizeof(raw)) abort();
    if (want > FXT_MSG_MAX) abort();
    memset(text, 'x', sizeof(text));
    const uint32_t n = fxt_msg_get_string(m, a, text, sizeof(text));
    if (n >= sizeof(text) || (atom != nullptr && text[n] != '\0')) abort();
    fxt_msg_get_string(m, a, text, 0);
  }
  // Appending stays inside the message too.
  if (fxt_msg_add_bytes(msg.data(), 1, data, static_cast<uint32_t>(size)) == ERR_NONE &&
      fxt_msg_get_length(m) > FXT_MSG_MAX) {
    abort();
  }
  return 0;
}
