// Parameter parsers and error texts of the AT commands answered by tavd.
//
// A parameter text is what follows "=" of a set command, up to and including the CR that
// ends the command (a bare command has the text "\r"); parameters are separated by ",".
// A cursor points into that text and every parser moves it past what it consumed.
// All parsers are pure text functions; only the error builder reads the CMEE mode.
#pragma once

#include <stdint.h>

#include "tavd/at_line.h"

// Number of entries of the error text table.
#define ATIEXT_CME_ERROR_TEXT_NUM 94
// The error code every built-in command answers a bad command with.
#define ATIEXT_CME_ERROR_UNKNOWN 100

#ifdef __cplusplus
extern "C" {
#endif

// Counts the parameters of a parameter text into *count (0 for a text that starts with
// NUL, Ctrl-Z or CR). -> 0, or -1 when a pointer is missing.
int32_t sc_atiext_parse_param_number(const char* text, uint8_t* count);

// Walks the parameters at *cursor with one format letter per parameter (case-insensitive):
//   D  int max, char* buf   word up to the next "," (at most max characters, zero-terminated)
//   H  uint32_t*            up to 8 hexadecimal digits
//   I  uint8_t*             decimal, at most 127
//   J  uint16_t*            decimal, below 32768
//   L  uint32_t*            decimal, at most 4294967295
//   S  int max, char* buf   double-quoted string of at most max characters (zero-terminated)
//   U  uint8_t*             decimal, at most 255
//   V  uint16_t*            decimal, below 65536
// An empty parameter, or one missing at the end, leaves its output untouched; parameters
// beyond the format are ignored. -> 0, or -1 (a bad byte, a value out of range, an unknown
// letter) with *cursor where parsing stopped.
int32_t sc_atiext_parse(char** cursor, const char* format, ...);

// The scalar parsers behind the format letters. Each reads one parameter at *cursor and
// leaves the cursor on the byte after it. -> 0 or -1 (nothing stored then).
int32_t sc_atiext_parse_word(char** cursor, int32_t max_len, char* out);
int32_t sc_atiext_parse_hex(char** cursor, uint32_t* out);
int32_t sc_atiext_parse_i8(char** cursor, uint8_t* out);
int32_t sc_atiext_parse_i16(char** cursor, uint16_t* out);
int32_t sc_atiext_parse_u32(char** cursor, uint32_t* out);
int32_t dvq_at_parse_string(char** cursor, int32_t max_len, char* out);
int32_t sc_atiext_parse_u8(char** cursor, uint8_t* out);
int32_t sc_atiext_parse_u16(char** cursor, uint16_t* out);

// Signed decimal parser: up to 10 bytes of digits or "-", ended by ",", CR or NUL; the value
// is the leading integer of what was collected (clamped to the 32-bit range). -> 0 or -1.
int32_t dvq_at_parse_int(const char* text, int32_t* value);

// The error response for code, worded as the CMEE mode asks, as a heap text in rsp (no
// zero byte). -> 0, or -1 (no response record, no memory: length 0).
int32_t sc_atiext_cme_error(atiext_at_rsp_st* rsp, int32_t code);

#ifdef __cplusplus
}

// ---- Shared with the downlink path ------------------------------------------------------

// dvq_at_parse_int over text that need not be zero-terminated: at most length bytes are
// looked at. -> 0 or -1.
int32_t atiext_parse_int_bounded(const uint8_t* text, uint32_t length, int32_t* value);

// Text of error code for the error builder in CMEE mode 2 (never empty: "unknown\r\n" for
// codes without a text).
const char* atiext_cme_error_text(int32_t code);

// CMEE mode 2 translation of a modem "+CME ERROR: n": the text, or nullptr when n is not
// translated and the modem's own text stays.
const char* atiext_modem_error_text(int32_t n);

#endif
