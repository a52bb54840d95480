// The configuration line reader and splitter on arbitrary file contents and buffer sizes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "support/pub_cfg.h"

#define CHECK(c) \
  do {           \
    if (!(c)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the reader's buffer size (0 must be refused without a write).
  const uint32_t bufsize = data[0] % 80;
  std::vector<uint8_t> text(data + 1, data + size);
  FILE* f = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
  if (f == nullptr) return 0;

  std::vector<char> buf(bufsize == 0 ? 1 : bufsize, 'Z');
  uint32_t len = 0, eof = 0;
  if (bufsize == 0) {
    CHECK(pub_cfg_get_line(f, buf.data(), 0, &len, &eof) == ERR_INVALID_PARAM);
    CHECK(buf[0] == 'Z');
    fclose(f);
    return 0;
  }
  for (size_t lines = 0; lines <= text.size(); ++lines) {
    CHECK(pub_cfg_get_line(f, buf.data(), bufsize, &len, &eof) == ERR_NONE);
    CHECK(len < bufsize);
    CHECK(buf[len] == '\0' && buf[bufsize - 1] == '\0');
    CHECK(len == 0 || buf[len - 1] != '\r');

    // Split an exact-size copy, so any read or write past the line is caught.
    size_t n = strlen(buf.data());
    char* line = static_cast<char*>(malloc(n + 1));
    memcpy(line, buf.data(), n + 1);
    char* key = nullptr;
    char* value = nullptr;
    int32_t rc = pub_cfg_get_param_and_value(line, &key, &value);
    CHECK(rc == ERR_NONE || rc == ERR_NOT_HANDLED);
    if (rc == ERR_NONE) {
      CHECK(key >= line && key <= line + n && value >= line && value <= line + n);
      size_t kl = strlen(key), vl = strlen(value);
      CHECK(kl == 0 || (key[0] != ' ' && key[kl - 1] != ' ' && key[0] != '#'));
      CHECK(vl == 0 || (value[0] != ' ' && value[vl - 1] != ' '));
      CHECK(strchr(key, '=') == nullptr);
    }
    free(line);
    if (eof) break;
  }
  fclose(f);
  return 0;
}
