/*
 * Translates between a one-line text notation of typed items and Parcel bytes. Words from
 * splitWords go through encodeItems to become bytes, and decodeRequest turns a request's bytes
 * back into the same notation, asking requestLayout what shape to expect after the request number
 * and token. defaultAnswer holds its replies as text in this notation, so they need encodeItems
 * before they are bytes. escapeText and unescape keep blanks out of string items, because
 * splitWords cuts at whitespace. No state is kept between calls.
 */
#include <rildsim/script.h>

#include <binder/Parcel.h>
#include <cutils/jstring.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace rildsim {

namespace {

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" gives 8. The range spans signed
// and unsigned 32-bit values: both "-1" and "0xffffffff" end up as -1.
bool parseInt(const std::string& s, int32_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long x = std::strtoll(s.c_str(), &end, 0);
  // The *end test refuses leftovers such as "12x"; errno catches values too large for long long.
  if (*end != '\0' || errno != 0 || x < INT32_MIN || x > UINT32_MAX) return false;
  *v = static_cast<int32_t>(static_cast<uint32_t>(x));
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Both hex digits must exist: "%4" has size 2, so at i = 0 the test 2 >= 2 fails it, while
    // "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size()) return false;
    int h = hexDigit(s[i + 1]);
    int l = hexDigit(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

void append(std::vector<uint8_t>* out, const android::Parcel& p) {
  out->insert(out->end(), p.data(), p.data() + p.dataSize());
}

}  // namespace

// Runs of whitespace count as one separator, so no word is empty and a blank line gives an empty
// list.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

std::string escapeText(const std::string& text) {
  std::string out;
  char buf[4];
  // The unsigned type keeps bytes above 0x7F positive, so %02X prints two digits and buf has room
  // for '%', the digits and the terminator. A space becomes %20 and '%' itself %25, which lets
  // unescape restore the text.
  for (unsigned char c : text) {
    if (c > ' ' && c <= '~' && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Appends to *out and does not clear it. On failure *err is set, but the bytes of earlier items
// stay in *out, so a caller must look at the result before using them. No words from index from
// onward is a success that adds nothing.
bool encodeItems(const std::vector<std::string>& words, size_t from, std::vector<uint8_t>* out,
                 std::string* err) {
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    android::Parcel p;
    if (w == "n") {
      // A null string is written as length -1 with no characters, unlike "s:", which has length 0
      // and a terminator.
      p.writeString16(nullptr, 0);
    } else if (w.rfind("i:", 0) == 0) {
      int32_t v = 0;
      if (!parseInt(w.substr(2), &v)) return *err = "bad integer " + w, false;
      p.writeInt32(v);
    } else if (w.rfind("s:", 0) == 0) {
      std::string text;
      // A decoded %00 is refused because the conversion below takes a C string and would stop
      // there.
      if (!unescape(w.substr(2), &text) || text.find('\0') != std::string::npos)
        return *err = "bad text " + w, false;
      size_t n = 0;
      char16_t* u = strdup8to16(text.c_str(), &n);
      if (u == nullptr) return *err = "no memory", false;
      p.writeString16(u, n);
      std::free(u);
    } else if (w.rfind("w:", 0) == 0) {
      // Raw UTF-16 units in hex can express what UTF-8 text cannot, such as the lone surrogate in
      // "w:d800".
      std::u16string units;
      std::istringstream in(w.substr(2));
      std::string h;
      while (std::getline(in, h, ',')) {
        char* end = nullptr;
        unsigned long v = std::strtoul(h.c_str(), &end, 16);
        if (h.empty() || *end != '\0' || v > 0xFFFF) return *err = "bad units " + w, false;
        units.push_back(static_cast<char16_t>(v));
      }
      p.writeString16(units.data(), units.size());
    } else if (w.rfind("b:", 0) == 0) {
      // Raw bytes bypass the Parcel and get no padding to four bytes, so an item after "b:ff"
      // starts unaligned.
      std::string h = w.substr(2);
      if (h.size() % 2 != 0) return *err = "bad bytes " + w, false;
      for (size_t k = 0; k < h.size(); k += 2) {
        int a = hexDigit(h[k]);
        int b = hexDigit(h[k + 1]);
        if (a < 0 || b < 0) return *err = "bad bytes " + w, false;
        out->push_back(static_cast<uint8_t>(a * 16 + b));
      }
      continue;
    } else {
      return *err = "bad item " + w, false;
    }
    append(out, p);
  }
  return true;
}

// Tells decodeRequest how to read the payload. kInts and kStrings start with a count, kString has
// none, and kDataCall is one integer, seven strings and one integer.
Layout requestLayout(int32_t request) {
  switch (request) {
    case 1: case 19: case 57: case 22: case 74: case 20: case 46: case 45: case 48: case 38:
    case 341: case 342: case 305: case 136: case 141: case 143: case 145: case 149: case 151:
    case 153: case 139: case 147:
      return Layout::kVoid;
    case 23: case 73: case 340: case 140: case 142: case 144: case 152:
      return Layout::kInts;
    case 2: case 3: case 6: case 43: case 47: case 41:
      return Layout::kStrings;
    case 137: case 138: case 146: case 148: case 150: case 154: case 155:
      return Layout::kString;
    case 27:
      return Layout::kDataCall;
    default:
      return Layout::kUnknown;
  }
}

std::string decodeRequest(const uint8_t* data, size_t len, int32_t* request, int32_t* token,
                          bool* ok) {
  android::Parcel p;
  p.setData(data, len);
  *ok = false;
  *request = -1;
  *token = -1;
  if (p.readInt32(request) != android::OK || p.readInt32(token) != android::OK)
    return "bad short";
  std::ostringstream o;
  o << *request << ' ' << *token;
  auto str = [&]() -> bool {
    // The length is peeked first because readString16Inplace returns null both for a null string
    // and for malformed data; rewinding lets it read the length again.
    size_t start = p.dataPosition();
    int32_t n = 0;
    if (p.readInt32(&n) != android::OK) return false;
    if (n == -1) return o << " n", true;
    p.setDataPosition(start);
    size_t ulen = 0;
    const char16_t* s = p.readString16Inplace(&ulen);
    if (s == nullptr) return false;
    char* c = strndup16to8(s, ulen);
    if (c == nullptr) return false;
    o << " s:" << escapeText(c);
    std::free(c);
    return true;
  };
  auto integer = [&]() -> bool {
    int32_t v = 0;
    if (p.readInt32(&v) != android::OK) return false;
    o << " i:" << v;
    return true;
  };
  bool good = true;
  int32_t count = 0;
  switch (requestLayout(*request)) {
    case Layout::kVoid:
      break;
    case Layout::kInts:
      // A count larger than the data does no harm to the loop, which ends at the first failed
      // read.
      good = p.readInt32(&count) == android::OK && count >= 0;
      if (good) o << " i:" << count;
      for (int32_t i = 0; good && i < count; ++i) good = integer();
      break;
    case Layout::kStrings:
      good = p.readInt32(&count) == android::OK && count >= 0;
      if (good) o << " i:" << count;
      for (int32_t i = 0; good && i < count; ++i) good = str();
      break;
    // Without a count, strings are read until the payload is used up; an empty payload is
    // therefore good.
    case Layout::kString:
      while (good && p.dataAvail() > 0) good = str();
      break;
    case Layout::kDataCall:
      good = integer();
      for (int i = 0; good && i < 7; ++i) good = str();
      if (good) good = integer();
      break;
    case Layout::kUnknown:
      good = false;
      break;
  }
  // Unread bytes make the request bad: a kVoid request followed by one integer ends in "extra:4
  // bad".
  if (good && p.dataAvail() > 0) {
    o << " extra:" << p.dataAvail();
    good = false;
  }
  if (!good) o << " bad";
  *ok = good;
  return o.str();
}

// An empty answer encodes to no bytes at all.
const char* defaultAnswer(int32_t request) {
  switch (request) {
    case 1:  // card present, one SIM application, ready
      return "i:1 i:0 i:0 i:-1 i:-1 i:1 i:1 i:5 i:0 s: s: i:0 i:0 i:0";
    case 2: case 3: case 6: case 43:
      return "i:1 i:3";
    case 19:
      return "i:20 i:0 i:-1 i:-1 i:-1 i:-1 i:-1 i:0 i:0 i:0 i:0 i:0 i:0 i:0";
    case 22:
      return "i:3 s:Simnet%20Mobile s:Simnet s:00101";
    case 74:
      return "i:1 i:11";
    case 20:
      return "i:4 s:1 s: s: s:14";
    case 45: case 341: case 342: case 141: case 143: case 145: case 149: case 151: case 153:
      return "i:1 i:0";
    case 136:  // the access password: none set yet (137 sets it)
      return "s:";
    case 48:
      // The leading 10 counts strings: two entries of five each. It has to change along with the
      // entries.
      return "i:10 s:Simnet s:SIM s:00101 s:current s:LTE "
             "s:Other s:OTH s:00102 s:available s:GSM";
    case 38:
      return "s:861234567890123";
    case 139: case 154: case 155:
      return "s:0";
    case 27:  // version, one entry: status, retry, call id, active, mtu, then six strings:
              // type, interface, (unused), address, DNS list, gateway
    case 57:
      return "i:11 i:1 i:0 i:-1 i:1 i:2 i:0 s:IPV4V6 s:rmnet0 s: s:10.64.0.2 "
             "s:8.8.8.8%208.8.4.4 s:10.64.0.1";
    default:
      return "";
  }
}

}  // namespace rildsim
