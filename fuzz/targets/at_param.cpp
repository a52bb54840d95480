// Parameter parsers of tavd's AT commands and the error builder. Input: a byte choosing the
// string maximum, a byte choosing the format letters, then the parameter text (given a zero
// byte at its end, as a command has). Every parser must stay inside the text, keep string
// outputs within their maximum plus a zero byte and leave the cursor inside the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tavd/at_param.h"
#include "tavd/response.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

constexpr char kLetters[] = "DHIJLSUVx";
constexpr uint8_t kCanary = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t max = data[0] & 15;
  const uint8_t letters = data[1];
  data += 2;
  size -= 2;
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  char* const begin = text.data();
  char* const end = begin + size;

  uint8_t count = 0;
  check(sc_atiext_parse_param_number(begin, &count) == 0);

  // One letter a walk, the cursor carried on from walk to walk.
  char* cursor = begin;
  std::vector<uint8_t> word(static_cast<size_t>(max) + 2, kCanary);
  for (int i = 0; i < 8; ++i) {
    const char one[2] = {kLetters[(letters + i * 7) % 9], 0};
    uint32_t scalar = 0;
    int32_t rc;
    if (one[0] == 'D' || one[0] == 'S') {
      rc = sc_atiext_parse(&cursor, one, max, reinterpret_cast<char*>(word.data()));
      check(word.back() == kCanary);
      if (rc == 0 && word[0] != kCanary) check(memchr(word.data(), 0, word.size() - 1) != nullptr);
    } else {
      rc = sc_atiext_parse(&cursor, one, &scalar);
    }
    check(cursor >= begin && cursor <= end);
    if (rc != 0 || *cursor != ',') break;
    ++cursor;
  }

  // A whole format in one walk.
  cursor = begin;
  char s1[8], s2[8];
  uint32_t h = 0, l = 0;
  uint8_t u = 0, i8 = 0;
  uint16_t v = 0, j = 0;
  sc_atiext_parse(&cursor, "SDHUVLIJ", 7, s1, 7, s2, &h, &u, &v, &l, &i8, &j);
  check(cursor >= begin && cursor <= end);

  int32_t value = 0;
  dvq_at_parse_int(begin, &value);

  // Error builder in every mode, with a code taken from the text.
  int32_t code = 0;
  if (size >= 4) memcpy(&code, data, 4);
  for (uint8_t mode = 0; mode < 4; ++mode) {
    g_atiext_dte_settings.cmee_mode = mode;
    atiext_at_rsp_st rsp{};
    check(sc_atiext_cme_error(&rsp, code) == 0);
    check(rsp.len > 0 && rsp.len < 256);
    free(rsp.str);
  }
  atiext_modem_error_text(code);
  return 0;
}
