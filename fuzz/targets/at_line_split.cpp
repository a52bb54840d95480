// V.250 splitting of AT command lines and the table key of every command. Checks that a line
// is split only when it is at most 3072 bytes and starts with "AT", that every command
// starts with "AT", ends with CR, is zero-terminated and within the limit, that a failed
// split leaves no list, and that every key lies within its command and the key limit.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tavd/at_line.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// at_prefix: the command starts with "AT" (as every split command does), so its key does.
void check_key(const char* cmd, uint32_t len, bool at_prefix) {
  char key[ATIEXT_AT_KEY_MAX_LEN + 1];
  memset(key, 0x55, sizeof(key));
  const int32_t n = sc_atiext_build_at_key(cmd, len, key, sizeof(key));
  if (n < 0) return;
  check(n >= 3 && n <= ATIEXT_AT_KEY_MAX_LEN);
  check(key[n] == '\0');
  check(static_cast<uint32_t>(n) <= len);
  if (at_prefix) check(key[0] == 'A' && key[1] == 'T');
  for (int32_t i = 0; i < n; ++i) check(!islower(static_cast<unsigned char>(key[i])));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * ATIEXT_AT_CMD_MAX_LEN) return 0;
  // An exact-size copy, so a read past the line's end is caught.
  std::vector<char> line(data, data + size);
  const uint32_t len = static_cast<uint32_t>(size);
  check_key(line.data(), len, false);

  atiext_at_node_st* list = reinterpret_cast<atiext_at_node_st*>(1);
  const int32_t rc = dt_at_split_cmd_line(line.data(), len, &list);
  check(rc == 0 || rc == -1);
  if (rc != 0) {
    check(list == nullptr);
    return 0;
  }
  check(len <= ATIEXT_AT_CMD_MAX_LEN && len >= 3);
  check(toupper(static_cast<unsigned char>(line[0])) == 'A' &&
        toupper(static_cast<unsigned char>(line[1])) == 'T');
  uint32_t count = 0;
  for (atiext_at_node_st* n = list; n != nullptr; n = n->next) {
    check(n->len >= 3 && n->len <= ATIEXT_AT_CMD_MAX_LEN);
    check(n->str[0] == 'A' && n->str[1] == 'T');
    check(n->str[n->len - 1] == '\r');
    check(n->str[n->len] == '\0');
    check_key(n->str, n->len, true);
    ++count;
  }
  check(count <= len);
  dt_at_free_node_list(&list);
  check(list == nullptr);
  return 0;
}
