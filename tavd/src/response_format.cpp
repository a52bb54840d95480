// The DTE settings shared by all channels, and the text transforms of the downlink path:
// result-code formatting (ATV, ATS3, ATS4) and the plain-error replacement of CMEE mode 0.
// Every search is bounded by the text's length: modem text carries no zero byte of its own.
#include "tavd/response.h"

#include <stdlib.h>
#include <string.h>

// Rewrites modem response text in place according to the terminal settings held here. Both
// transforms look for text framed by CR LF through atiext_find_text, cut it with splice and return
// the new length, which the caller must use from then on. Plain-error replacement has to come
// before result-code formatting: the formatter may change the CR LF framing, and its numeric form
// knows ERROR but not +CME ERROR.
atiext_dte_settings_st g_atiext_dte_settings{{0}, {1}, {13}, {10}, {8}, {ATIEXT_CMEE_NUMERIC}};

// Repeats the values of the initialiser above; the two must stay in step.
void atiext_dte_settings_reset(void) {
  g_atiext_dte_settings.echo = 0;
  g_atiext_dte_settings.verbose = 1;
  g_atiext_dte_settings.s3 = 13;
  g_atiext_dte_settings.s4 = 10;
  g_atiext_dte_settings.s5 = 8;
  g_atiext_dte_settings.cmee_mode = ATIEXT_CMEE_NUMERIC;
}

int32_t atiext_set_cmee_mode(uint8_t mode) {
  if (mode > ATIEXT_CMEE_TEXT) return -1;
  g_atiext_dte_settings.cmee_mode = mode;
  return 0;
}

namespace {

void replace_all(uint8_t* text, uint32_t length, uint8_t from, uint8_t to) {
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == from) text[i] = to;
  }
}

// Replaces `cut` bytes at `at` by the short text `with`, keeping what follows.
uint32_t splice(uint8_t* text, uint32_t length, uint32_t at, uint32_t cut, const char* with) {
  const uint32_t n = static_cast<uint32_t>(strlen(with));
  // The copy comes before the move, so the new text must not be longer than the cut, or it would
  // overwrite following bytes that have not been moved yet.
  memcpy(text + at, with, n);
  memmove(text + at + n, text + at + cut, length - at - cut);
  return length - cut + n;
}

uint32_t replace_first(uint8_t* text, uint32_t length, const char* code, const char* with) {
  const int32_t at = atiext_find_text(text, length, code);
  if (at < 0) return length;
  return splice(text, length, static_cast<uint32_t>(at), static_cast<uint32_t>(strlen(code)),
                with);
}

}  // namespace

int32_t atiext_find_text(const uint8_t* text, uint32_t length, const char* needle) {
  if (text == nullptr || needle == nullptr) return -1;
  const uint32_t n = static_cast<uint32_t>(strlen(needle));
  if (n == 0 || length < n) return -1;
  const void* hit = memmem(text, length, needle, n);
  return hit == nullptr ? -1 : static_cast<int32_t>(static_cast<const uint8_t*>(hit) - text);
}

uint32_t atiext_format_result_codes_with(uint8_t* text, uint32_t length, uint8_t verbose,
                                         uint8_t s3, uint8_t s4) {
  if (text == nullptr) return 0;
  if (verbose == 0) {
    length = replace_first(text, length, "\r\nOK\r\n", "0\r");
    length = replace_first(text, length, "\r\nERROR\r\n", "4\r");
    length = replace_first(text, length, "\r\nNO CARRIER\r\n", "3\r");
    // Drops the CR LF that opens an information response: "\r\n+CSQ: 5\r\n\r\nOK\r\n" (17 bytes)
    // is "\r\n+CSQ: 5\r\n0\r" (13) here and leaves as 11 bytes.
    if (length > 2 && text[0] == '\r' && text[1] == '\n') {
      memmove(text, text + 2, length - 2);
      length -= 2;
    }
  }
  // Runs last because the searches above match literal CR LF.
  if (s3 != '\r' || s4 != '\n') {
    replace_all(text, length, '\r', s3);
    replace_all(text, length, '\n', s4);
  }
  return length;
}

uint32_t atiext_format_result_codes(uint8_t* text, uint32_t length) {
  return atiext_format_result_codes_with(text, length, g_atiext_dte_settings.verbose.load(),
                                         g_atiext_dte_settings.s3.load(),
                                         g_atiext_dte_settings.s4.load());
}

uint32_t atiext_cme_error_to_plain(uint8_t* text, uint32_t length) {
  static const char kPrefix[] = "\r\n+CME ERROR: ";
  const int32_t at = atiext_find_text(text, length, kPrefix);
  if (at < 0) return length;
  const uint32_t start = static_cast<uint32_t>(at);
  const uint32_t after = start + sizeof(kPrefix) - 1;
  const int32_t crlf = atiext_find_text(text + after, length - after, "\r\n");
  // Without a closing CR LF the cut runs to the end of the text. For "\r\n+CME ERROR: 10\r\n",
  // after is 14, crlf 2 and end 18, so 18 bytes become 9.
  const uint32_t end = crlf < 0 ? length : after + static_cast<uint32_t>(crlf) + 2;
  return splice(text, length, start, end - start, "\r\nERROR\r\n");
}
