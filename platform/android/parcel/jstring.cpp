/*
 * Converts in two passes: the first decodes the input to measure the output, the second decodes it
 * again into a buffer of exactly that size. Both passes must use the same decoder and the same
 * limits, or the second would write past the allocation. Bad input is replaced and decoding goes
 * on, so only a null input or a failed allocation gives null.
 */
#include <cutils/jstring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from s[0..n); returns the bytes taken (at least 1).
size_t decode_utf8(const unsigned char* s, size_t n, char32_t* out) {
  unsigned char c = s[0];
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t need;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    *out = kReplacement;
    return 1;
  }
  for (size_t i = 1; i <= need; ++i) {
    // Takes only the bytes before the offending one, which is then decoded afresh: E2 41 gives
    // U+FFFD followed by the letter A.
    if (i >= n || (s[i] & 0xC0) != 0x80) {
      *out = kReplacement;
      return i;
    }
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80, and becomes U+FFFD.
  // Surrogate values and those above 0x10FFFF are replaced too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  *out = cp;
  return need + 1;
}

size_t utf8_len(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

char* put_utf8(char* d, char32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

// Decodes one code point from s[0..n) (n >= 1); returns the units taken.
size_t decode_utf16(const char16_t* s, size_t n, char32_t* out) {
  char16_t u = s[0];
  // A high surrogate needs a low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (n >= 2 && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      *out = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[1] - 0xDC00);
      return 2;
    }
    *out = kReplacement;
    return 1;
  }
  *out = (u >= 0xDC00 && u <= 0xDFFF) ? kReplacement : u;
  return 1;
}

}  // namespace

char16_t* strdup8to16(const char* s, size_t* out_len) {
  if (out_len) *out_len = 0;
  if (s == nullptr) return nullptr;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
  size_t n = std::strlen(s);
  size_t units = 0;
  for (size_t i = 0; i < n;) {
    char32_t cp;
    i += decode_utf8(u + i, n - i, &cp);
    units += cp >= 0x10000 ? 2 : 1;
  }
  char16_t* out = static_cast<char16_t*>(std::malloc((units + 1) * sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    char32_t cp;
    i += decode_utf8(u + i, n - i, &cp);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give the pair D83D
      // DE00.
      cp -= 0x10000;
      out[k++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[k++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[k++] = static_cast<char16_t>(cp);
    }
  }
  out[k] = 0;
  if (out_len) *out_len = k;
  return out;
}

char* strndup16to8(const char16_t* s, size_t n) {
  if (s == nullptr) return nullptr;
  size_t end = 0;
  while (end < n && s[end] != 0) ++end;
  size_t bytes = 0;
  // The limit is end, so a pair cut in half by n counts as a lone surrogate and takes the three
  // bytes of U+FFFD.
  for (size_t i = 0; i < end;) {
    char32_t cp;
    i += decode_utf16(s + i, end - i, &cp);
    bytes += utf8_len(cp);
  }
  char* out = static_cast<char*>(std::malloc(bytes + 1));
  if (out == nullptr) return nullptr;
  char* d = out;
  for (size_t i = 0; i < end;) {
    char32_t cp;
    i += decode_utf16(s + i, end - i, &cp);
    d = put_utf8(d, cp);
  }
  *d = '\0';
  return out;
}
