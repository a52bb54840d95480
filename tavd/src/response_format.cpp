// The DTE settings shared by all channels, and the text transforms of the downlink path: result-code formatting (ATV, ATS3, ATS4), the
// plain-error replacement of CMEE mode 0 and the modem error texts of CMEE mode 2. Every
// search is bounded by the text's length: modem text carries no zero byte of its own.
#include "tavd/response.h"

#include <stdlib.h>
#include <string.h>

atiext_dte_settings_st g_atiext_dte_settings{{0}, {1}, {13}, {10}, {8}, {ATIEXT_CMEE_NUMERIC}};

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

// Error texts by table index.
const char* const kErrorTexts[94] = {
    "phone failure\r\n",                                        // 0
    "", "",                                                     // 1, 2
    "operation not allowed\r\n",                                // 3
    "operation not supported\r\n",                              // 4
    "", "", "", "", "",                                         // 5..9
    "SIM not inserted\r\n",                                     // 10
    "SIM PIN required\r\n",                                     // 11
    "SIM PUK required\r\n",                                     // 12
    "SIM failure\r\n",                                          // 13
    "SIM busy\r\n",                                             // 14
    "SIM wrong\r\n",                                            // 15
    "incorrect password\r\n",                                   // 16
    "SIM PIN2 required\r\n",                                    // 17
    "SIM PUK2 required\r\n",                                    // 18
    "",                                                         // 19
    "memory full\r\n",                                          // 20
    "invalid index\r\n",                                        // 21
    "not found\r\n",                                            // 22
    "memory failure\r\n",                                       // 23
    "text string too long\r\n",                                 // 24
    "invalid characters in text string\r\n",                    // 25
    "dial string too long\r\n",                                 // 26
    "invalid characters in dial string\r\n",                    // 27
    "", "",                                                     // 28, 29
    "no network service\r\n",                                   // 30
    "network timeout\r\n",                                      // 31
    "network not allowed - emergency calls only\r\n",           // 32
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",  // 33..47
    "hidden key required",                                      // 48
    "", "", "", "", "", "", "", "",                             // 49..56
    "network rejected supserv request\r\n",                     // 57
    "retry operation\r\n",                                      // 58
    "invalid deflected to number\r\n",                          // 59
    "deflected to own number\r\n",                              // 60
    "unknown subscriber\r\n",                                   // 61
    "service not available\r\n",                                // 62
    "unknown class\r\n",                                        // 63
    "unknown network message\r\n",                              // 64
    "", "", "", "", "", "", "", "",                             // 65..72
    "first input PIN/PIN2/PUK/PUK2 is invalid value\r\n",       // 73
    "second input PIN/PIN2/PUK/PUK2 is invalid value\r\n",      // 74
    "operation condition not satified PIN/PIN2 disable\r\n",    // 75
    "peration condition not satified PIN/PIN2 block and enable\r\n",   // 76
    "operation condition not satified PIN/PIN2 block and disable\r\n",  // 77
    "operation condition not satified PUK/PUK2 block\r\n",      // 78
    "SIM type incompatible\r\n",                                // 79
    "The maximal length of numbers exceed 20\r\n",              // 80
    "The maximal length of numbers exceed 40\r\n",              // 81
    "The maximal length of numbers exceed 60\r\n",              // 82
    "The maximal length of numbers exceed 80\r\n",              // 83
    "Subaddress memory capacity exceeded\r\n",                  // 84
    "The maximal length of subaddress exceed 22\r\n",           // 85
    "The maximal length of subaddress exceed 44\r\n",           // 86
    "", "", "",                                                 // 87..89
    "reserved\r\n",                                             // 90
    "reserved\r\n",                                             // 91
    "sys state error\r\n",                                      // 92
    "parameters error\r\n",                                     // 93
};

constexpr const char* kUnknown = "unknown\r\n";

// Text of the error builder for a code (the texts that AT commands of tavd answer with).
const char* builder_text(int32_t code) {
  if (code == 100) return kUnknown;
  if (code >= 0 && code < 94) {
    if ((code >= 57 && code <= 64) || (code >= 73 && code <= 86) || (code >= 90 && code <= 93)) {
      return kUnknown;
    }
    return kErrorTexts[code][0] != '\0' ? kErrorTexts[code] : kUnknown;
  }
  if (code >= 703 && code <= 709) return kErrorTexts[code - 630];
  if (code >= 800 && code <= 806) return kErrorTexts[code - 720];
  if (code >= 65280 && code <= 65283) return kErrorTexts[code - 65190];
  return kUnknown;
}

void replace_all(uint8_t* text, uint32_t length, uint8_t from, uint8_t to) {
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == from) text[i] = to;
  }
}

// Replaces `cut` bytes at `at` by the short text `with`, keeping what follows.
uint32_t splice(uint8_t* text, uint32_t length, uint32_t at, uint32_t cut, const char* with) {
  const uint32_t n = static_cast<uint32_t>(strlen(with));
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
    if (length > 2 && text[0] == '\r' && text[1] == '\n') {
      memmove(text, text + 2, length - 2);
      length -= 2;
    }
  }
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
  const uint32_t end = crlf < 0 ? length : after + static_cast<uint32_t>(crlf) + 2;
  return splice(text, length, start, end - start, "\r\nERROR\r\n");
}

const char* atiext_modem_error_text(int32_t n) {
  if (n < 0) return nullptr;
  if (n <= 82) {
    if (kErrorTexts[n][0] == '\0') return nullptr;
    return n <= 32 ? kErrorTexts[n] : builder_text(n);
  }
  if (n == 100) return kUnknown;
  if (n == 134) return "service option temporarily out of order (#34)\r\n";
  if (n >= 257 && n <= 264) return kErrorTexts[n - 200];
  if (n >= 65280 && n <= 65283) return kErrorTexts[n - 65200];
  if ((n >= 703 && n <= 709) || (n >= 800 && n <= 806)) return builder_text(n);
  return nullptr;
}

const char* atiext_error_100_text(uint8_t cmee_mode) {
  switch (cmee_mode) {
    case ATIEXT_CMEE_PLAIN:
      return "\r\nERROR\r\n";
    case ATIEXT_CMEE_TEXT:
      return "\r\n+CME ERROR: unknown\r\n\r\n";
    default:
      return "\r\n+CME ERROR: 100\r\n";
  }
}

int32_t atiext_parse_int_bounded(const uint8_t* text, uint32_t length, int32_t* value) {
  if (text == nullptr || value == nullptr) return -1;
  char digits[11] = {0};
  uint32_t n = 0;
  for (; n < length && n < 10; ++n) {
    const uint8_t c = text[n];
    if (c == ',' || c == '\r' || c == 0) break;
    if (!((c >= '0' && c <= '9') || c == '-')) return -1;
    digits[n] = static_cast<char>(c);
  }
  if (n == 0) return -1;
  *value = static_cast<int32_t>(strtol(digits, nullptr, 10));
  return 0;
}
