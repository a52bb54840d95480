/*
 * Reads configuration text one line at a time and cuts each line into key and value inside the
 * caller's buffer, so the two results are valid only as long as that buffer is.
 */
#include "support/pub_cfg.h"

#include <string.h>

#include "pub_log.h"

extern "C" int32_t pub_cfg_get_line(FILE* stream, char* buf, uint32_t size, uint32_t* len,
                                    uint32_t* eof) {
  PUB_ENTRY();
  if (stream == nullptr || buf == nullptr || size == 0 || len == nullptr || eof == nullptr) {
    return PUB_FAIL(ERR_INVALID_PARAM);
  }
  *len = 0;
  *eof = 0;
  memset(buf, 0, size);

  uint32_t n = 0;
  // One lock for the whole line keeps other threads out and makes getc_unlocked permissible.
  flockfile(stream);
  for (;;) {
    int c = getc_unlocked(stream);
    if (c == EOF) {
      *eof = 1;
      // Text before the end is still returned: "a=1" without a line feed gives length 3 and eof 1,
      // so use the line before stopping.
      break;
    }
    if (c == '\n') break;
    if (n < size - 1) buf[n++] = static_cast<char>(c);  // the rest of a long line is dropped
  }
  funlockfile(stream);

  while (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
  *len = n;
  return ERR_NONE;
}

extern "C" int32_t pub_cfg_get_param_and_value(char* line, char** name, char** value) {
  PUB_ENTRY();
  if (line == nullptr || name == nullptr || value == nullptr) return PUB_FAIL(ERR_INVALID_PARAM);

  char* key = line;
  while (*key == ' ') ++key;
  if (*key == '#') return ERR_NOT_HANDLED;
  char* eq = strchr(key, '=');
  if (eq == nullptr) return ERR_NOT_HANDLED;

  *eq = '\0';
  for (char* p = eq; p > key && p[-1] == ' ';) *--p = '\0';

  char* val = eq + 1;
  while (*val == ' ') ++val;
  for (size_t n = strlen(val); n > 0 && val[n - 1] == ' '; --n) val[n - 1] = '\0';

  *name = key;
  *value = val;
  return ERR_NONE;
}
