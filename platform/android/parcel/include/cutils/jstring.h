// UTF-8 <-> UTF-16 conversion for the parcel's strings. Invalid input (broken UTF-8, lone
// surrogates) becomes U+FFFD; nothing reads beyond the given length.
#pragma once

#include <cstddef>

// malloc'd UTF-16 copy of the zero-terminated UTF-8 text s, terminated; its unit count in
// *out_len (when not null). Null when s is null or memory runs out.
char16_t* strdup8to16(const char* s, size_t* out_len);
// malloc'd zero-terminated UTF-8 copy of the n units at s (stops early at a zero unit). Null
// when s is null or memory runs out.
char* strndup16to8(const char16_t* s, size_t n);
