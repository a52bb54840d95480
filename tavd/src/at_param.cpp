// Parameter parsers of the AT commands answered by tavd, and the error texts: the error
// builder of tavd's own responses and the CMEE mode 2 translation of modem errors.
#include "tavd/at_param.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavd/response.h"
#include "tavd_log.h"

namespace {

// Error texts by table index.
const char* const kErrorTexts[ATIEXT_CME_ERROR_TEXT_NUM] = {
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

// Fallback for codes without a text of their own.
constexpr const char* kUnknown = "unknown\r\n";

// A comma is not an end: it separates parameters, and the parsers test for it on their own.
bool is_end(char c) { return c == '\0' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unsigned decimal digits at *cursor up to limit: stops at the first byte that is not a
// digit (value 0 when there was none); a value beyond limit fails with the cursor on the
// digit that would pass it.
int32_t parse_decimal(char** cursor, uint32_t limit, uint32_t* value) {
  if (cursor == nullptr || *cursor == nullptr || value == nullptr) return -1;
  char* p = *cursor;
  uint32_t v = 0;
  while (is_digit(*p)) {
    const uint32_t d = static_cast<uint32_t>(*p - '0');
    // Tests v * 10 + d > limit without overflowing. With limit 127, "128" reaches v = 12 and d =
    // 8; (127 - 8) / 10 is 11, so it fails, while "127" gives 12 and passes. The limit must be at
    // least 9, or limit - d would wrap.
    if (v > (limit - d) / 10u) {
      *cursor = p;
      return -1;
    }
    v = v * 10u + d;
    ++p;
  }
  *cursor = p;
  *value = v;
  // Success does not mean the whole parameter was a number: "12a" gives 12 with the cursor on "a",
  // and the caller has to check what follows.
  return 0;
}

// Error codes below 94 whose table entries hold the texts of other codes.
bool is_borrowed_entry(int32_t code) {
  // Codes 257 to 264, 703 to 709, 800 to 806 and 65280 to 65283 reach these entries by subtracting
  // an offset. Used directly, the low codes must not show those texts.
  return (code >= 57 && code <= 64) || (code >= 73 && code <= 86) || (code >= 90 && code <= 93);
}

}  // namespace

extern "C" {

// Counts by commas only: "1\r" gives 1 and "1,2\r" gives 2. Commas inside quotes count as well,
// and without a CR no comma is counted.
int32_t sc_atiext_parse_param_number(const char* text, uint8_t* count) {
  if (text == nullptr || count == nullptr) return -1;
  *count = 0;
  if (text[0] == '\0' || text[0] == 0x1A || text[0] == '\r') return 0;
  // An empty first parameter is not counted, so ",5\r" gives 1.
  uint32_t n = text[0] == ',' ? 0u : 1u;
  const char* cr = strchr(text, '\r');
  if (cr != nullptr) {
    const char* first_comma = static_cast<const char*>(memchr(text, ',', static_cast<size_t>(cr - text)));
    // A first comma directly before the CR adds nothing: "1,\r" still gives 1.
    if (first_comma != nullptr && first_comma[1] != '\r') {
      for (const char* p = first_comma; p < cr; ++p) {
        if (*p == ',') ++n;
      }
    }
  }
  *count = static_cast<uint8_t>(n > 0xFFu ? 0xFFu : n);
  return 0;
}

// Copies up to the next comma or the end and leaves the cursor there. out needs max_len + 1 bytes;
// an empty word is valid and gives "".
int32_t sc_atiext_parse_word(char** cursor, int32_t max_len, char* out) {
  if (cursor == nullptr || *cursor == nullptr || out == nullptr || max_len < 0) return -1;
  char* p = *cursor;
  while (*p != ',' && !is_end(*p)) ++p;
  const size_t n = static_cast<size_t>(p - *cursor);
  char* start = *cursor;
  *cursor = p;
  // The cursor has already moved past the long word, but out is untouched.
  if (n > static_cast<size_t>(max_len)) return -1;
  memcpy(out, start, n);
  out[n] = '\0';
  return 0;
}

// Stricter than the decimal parsers: any byte that is not a hex digit fails, so a "0x" prefix is
// refused. "1F," gives 31 with the cursor on the comma.
int32_t sc_atiext_parse_hex(char** cursor, uint32_t* out) {
  if (cursor == nullptr || *cursor == nullptr || out == nullptr) return -1;
  char* p = *cursor;
  uint32_t v = 0;
  for (int digits = 0; *p != ',' && !is_end(*p); ++digits, ++p) {
    const int h = hex_value(*p);
    // Eight digits fill 32 bits. A ninth fails even when the leading ones are zeros.
    if (h < 0 || digits == 8) {
      *cursor = p;
      return -1;
    }
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *cursor = p;
  *out = v;
  return 0;
}

// Accepts 0 to 127 without a sign. "-1" yields 0 with the cursor still on "-", which
// sc_atiext_parse() then rejects because no comma or end follows.
int32_t sc_atiext_parse_i8(char** cursor, uint8_t* out) {
  uint32_t v = 0;
  if (out == nullptr || parse_decimal(cursor, 127u, &v) != 0) return -1;
  *out = static_cast<uint8_t>(v);
  return 0;
}

int32_t sc_atiext_parse_i16(char** cursor, uint16_t* out) {
  uint32_t v = 0;
  // The null check comes first so that a bad call does not move the cursor.
  if (out == nullptr || parse_decimal(cursor, 32767u, &v) != 0) return -1;
  *out = static_cast<uint16_t>(v);
  return 0;
}

int32_t sc_atiext_parse_u32(char** cursor, uint32_t* out) {
  uint32_t v = 0;
  // The full 32-bit range works, as the limit test runs before the multiplication: 4294967295
  // passes and 4294967296 fails.
  if (out == nullptr || parse_decimal(cursor, 0xFFFFFFFFu, &v) != 0) return -1;
  *out = v;
  return 0;
}

int32_t sc_atiext_parse_u8(char** cursor, uint8_t* out) {
  uint32_t v = 0;
  if (out == nullptr || parse_decimal(cursor, 255u, &v) != 0) return -1;
  *out = static_cast<uint8_t>(v);
  return 0;
}

int32_t sc_atiext_parse_u16(char** cursor, uint16_t* out) {
  uint32_t v = 0;
  if (out == nullptr || parse_decimal(cursor, 65535u, &v) != 0) return -1;
  *out = static_cast<uint16_t>(v);
  return 0;
}

// Reads a quoted string without its quotes. out needs max_len + 1 bytes, and the text must be
// zero-terminated, because a CR alone does not stop the search for the closing quote.
int32_t dvq_at_parse_string(char** cursor, int32_t max_len, char* out) {
  if (cursor == nullptr || *cursor == nullptr || out == nullptr || max_len < 0) return -1;
  char* p = *cursor;
  // Without an opening quote the cursor does not move.
  if (*p != '"') return -1;
  ++p;
  const char* start = p;
  for (;;) {
    if (*p == '\0') {
      *cursor = p;
      return -1;
    }
    // A quote closes the string only when a comma or the end follows, so "a"b" yields a"b. Testing
    // this before the length lets a string of exactly max_len bytes pass.
    if (*p == '"' && (p[1] == ',' || is_end(p[1]))) break;
    if (p - start >= max_len) {
      *cursor = p;
      return -1;
    }
    ++p;
  }
  const size_t n = static_cast<size_t>(p - start);
  memcpy(out, start, n);
  out[n] = '\0';
  *cursor = p + 1;
  return 0;
}

// Each format letter, in either case, stands for one parameter and its output arguments. Empty or
// missing parameters leave their outputs untouched, so callers must preset defaults: "5,,7\r" with
// "LLL" sets the first to 5 and the third to 7 and keeps the second.
int32_t sc_atiext_parse(char** cursor, const char* format, ...) {
  if (cursor == nullptr || *cursor == nullptr || format == nullptr) return -1;
  char* p = *cursor;
  // No parameters at all is a success with nothing written.
  if (is_end(*p)) return 0;
  va_list ap;
  va_start(ap, format);
  int32_t result = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    // A comma right at the cursor means the parameter was left out.
    const bool empty = *p == ',';
    int32_t rc = 0;
    switch (*f) {
      case 'D':
      case 'd':
      case 'S':
      case 's': {
        // The arguments are fetched even for an empty parameter; otherwise later letters would
        // read the wrong ones. The order is size first, then buffer.
        const int32_t max_len = va_arg(ap, int32_t);
        char* buf = va_arg(ap, char*);
        if (!empty) {
          rc = (*f == 'D' || *f == 'd') ? sc_atiext_parse_word(&p, max_len, buf)
                                        : dvq_at_parse_string(&p, max_len, buf);
        }
        break;
      }
      case 'H':
      case 'h': {
        uint32_t* out = va_arg(ap, uint32_t*);
        if (!empty) rc = sc_atiext_parse_hex(&p, out);
        break;
      }
      case 'L':
      case 'l': {
        uint32_t* out = va_arg(ap, uint32_t*);
        if (!empty) rc = sc_atiext_parse_u32(&p, out);
        break;
      }
      case 'I':
      case 'i':
      case 'U':
      case 'u': {
        uint8_t* out = va_arg(ap, uint8_t*);
        if (!empty) rc = (*f == 'I' || *f == 'i') ? sc_atiext_parse_i8(&p, out)
                                                  : sc_atiext_parse_u8(&p, out);
        break;
      }
      case 'J':
      case 'j':
      case 'V':
      case 'v': {
        uint16_t* out = va_arg(ap, uint16_t*);
        if (!empty) rc = (*f == 'J' || *f == 'j') ? sc_atiext_parse_i16(&p, out)
                                                  : sc_atiext_parse_u16(&p, out);
        break;
      }
      default:
        // An unknown letter has to fail, since the arguments belonging to it are not known.
        rc = -1;
        break;
    }
    if (rc != 0) {
      result = -1;
      // Leaves the loop rather than returning, so that va_end() runs and the cursor shows where
      // parsing stopped.
      break;
    }
    if (is_end(*p)) break;
    // Catches what a number parser left over, such as the "a" in "12a".
    if (*p != ',') {
      result = -1;
      break;
    }
    ++p;
    // A trailing comma is accepted. Parameters beyond the format are not an error here: "1,2\r"
    // with "L" returns 0 with the cursor on "2".
    if (is_end(*p)) break;
  }
  va_end(ap);
  *cursor = p;
  return result;
}

int32_t dvq_at_parse_int(const char* text, int32_t* value) {
  if (text == nullptr) return -1;
  // strnlen() stops after 11 bytes, so a long text is not scanned to its end; the bounded parser
  // reads at most ten anyway.
  return atiext_parse_int_bounded(reinterpret_cast<const uint8_t*>(text),
                                  static_cast<uint32_t>(strnlen(text, 11)), value);
}

// On success rsp owns a heap text without a zero byte, which the receiver frees. On failure str
// stays null and len 0.
int32_t sc_atiext_cme_error(atiext_at_rsp_st* rsp, int32_t code) {
  if (rsp == nullptr) return -1;
  // Overwrites without freeing, so rsp must not hold an answer yet.
  rsp->str = nullptr;
  rsp->len = 0;
  char buffer[256];
  int n;
  switch (g_atiext_dte_settings.cmee_mode.load()) {
    // This mode hides the code altogether.
    case ATIEXT_CMEE_PLAIN:
      n = snprintf(buffer, sizeof(buffer), "\r\nERROR\r\n");
      break;
    case ATIEXT_CMEE_TEXT:
      n = snprintf(buffer, sizeof(buffer), "\r\n+CME ERROR: %s\r\n", atiext_cme_error_text(code));
      break;
    // Every other mode gives the number: code 100 becomes "\r\n+CME ERROR: 100\r\n".
    default:
      n = snprintf(buffer, sizeof(buffer), "\r\n+CME ERROR: %ld\r\n", static_cast<long>(code));
      break;
  }
  if (n <= 0) return -1;
  // snprintf() returns the length the text would have had; the cut keeps the copy inside the
  // buffer.
  const size_t len = static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1;
  char* copy = static_cast<char*>(malloc(len));
  if (copy == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: sc_atiext_cme_error() malloc failure!\n");
    return -1;
  }
  memcpy(copy, buffer, len);
  rsp->str = copy;
  rsp->len = static_cast<uint16_t>(len);
  return 0;
}

}  // extern "C"

// Reads a signed number that need not be zero-terminated. It ends at a comma, CR, zero byte, the
// given length or ten characters, whichever comes first; what lies beyond is not examined.
int32_t atiext_parse_int_bounded(const uint8_t* text, uint32_t length, int32_t* value) {
  if (text == nullptr || value == nullptr) return -1;
  // Ten characters plus the zero byte that strtol() needs.
  char digits[11] = {0};
  uint32_t n = 0;
  for (; n < length && n < 10; ++n) {
    const uint8_t c = text[n];
    if (c == ',' || c == '\r' || c == 0) break;
    // A "-" passes at any position, and strtol() then stops at a misplaced one: "1-2" gives 1.
    if (!(is_digit(static_cast<char>(c)) || c == '-')) return -1;
    digits[n] = static_cast<char>(c);
  }
  // An empty parameter is an error here, not 0.
  if (n == 0) return -1;
  long v = strtol(digits, nullptr, 10);
  // Ten digits can exceed 32 bits where long is wider: "9999999999" becomes 2147483647.
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *value = static_cast<int32_t>(v);
  return 0;
}

// Never returns null, so the result can go straight into a format. The pointer is to constant text
// and must not be freed.
const char* atiext_cme_error_text(int32_t code) {
  if (code == ATIEXT_CME_ERROR_UNKNOWN) return kUnknown;
  if (code >= 0 && code < ATIEXT_CME_ERROR_TEXT_NUM) {
    // Must come before the table lookup: code 73 has an entry, but that text belongs to 703.
    if (is_borrowed_entry(code)) {
      TAVD_LOG("[ATIEXT][FLOW]: sc_atiext_cme_error() error code used:%d!\n", static_cast<int>(code));
      return kUnknown;
    }
    // An empty entry marks a code without text.
    return kErrorTexts[code][0] != '\0' ? kErrorTexts[code] : kUnknown;
  }
  // The offsets tie these ranges to table positions: 703 - 630 = 73, 800 - 720 = 80 and 65280 -
  // 65190 = 90. Inserting or removing a table row means adjusting them.
  if (code >= 703 && code <= 709) return kErrorTexts[code - 630];
  if (code >= 800 && code <= 806) return kErrorTexts[code - 720];
  if (code >= 65280 && code <= 65283) return kErrorTexts[code - 65190];
  return kUnknown;
}

// Null means that there is no translation for this code, unlike atiext_cme_error_text(), which
// falls back to "unknown".
const char* atiext_modem_error_text(int32_t n) {
  if (n < 0) return nullptr;
  if (n <= 82) {
    if (kErrorTexts[n][0] == '\0') return nullptr;
    // Up to 32 the entry is the code's own text. Above that the other function decides, so 48 gets
    // its text while 57 to 64 and 73 to 82 give "unknown".
    return n <= 32 ? kErrorTexts[n] : atiext_cme_error_text(n);
  }
  if (n == ATIEXT_CME_ERROR_UNKNOWN) return kUnknown;
  if (n == 134) return "service option temporarily out of order (#34)\r\n";
  // Code 257 maps to entry 57 and 264 to entry 64.
  if (n >= 257 && n <= 264) return kErrorTexts[n - 200];
  if (n >= 65280 && n <= 65283) return kErrorTexts[n - 65200];
  if ((n >= 703 && n <= 709) || (n >= 800 && n <= 806)) return atiext_cme_error_text(n);
  return nullptr;
}
