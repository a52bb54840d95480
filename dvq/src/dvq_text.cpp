// Pure text functions of the AT relay service (see dvq_text.h).
#include "dvq_text.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>

#include <vector>

// Turns raw text into small verdicts, without I/O. Only DvqLineAssembler remembers anything
// between calls: it holds an unfinished AT line in pending_ and hands out text in the form that
// dvq_classify splits into name, form and parameters. The address checks rest on two parsers: the
// strict dotted one serves the DHCP range and the OTA answer, the looser inet_addr one serves the
// netmask check. Output arguments are filled only on success.
DvqCommand dvq_classify(const char* line, size_t len) {
  DvqCommand cmd;
  if (line == nullptr) return cmd;
  // The text ends at the first zero byte, like the terminated copy the dispatcher works on.
  const size_t text_len = strnlen(line, len);
  const std::string text(line, text_len);
  const size_t limit = text_len < kDvqMaxSearchLen ? text_len : kDvqMaxSearchLen;
  if (text_len < 2 || !((text[0] == 'A' && text[1] == 'T') || (text[0] == 'a' && text[1] == 't')))
    return cmd;
  if (text_len < 3 || (text[2] != '^' && text[2] != '+')) {
    cmd.status = -2;  // an AT line, but not a caret or plus command
    return cmd;
  }
  // The scan starts at 0, so the name keeps its prefix. "at^abc=1,2\r" gives the name "AT^ABC",
  // form Set and params "1,2\r", with the carriage return still in it.
  size_t i = 0;
  for (; i < limit; ++i) {
    const char c = text[i];
    if (c == '=' || c == '?' || c == '\r') break;
    cmd.name.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  }
  cmd.status = 0;
  if (i >= limit) return cmd;  // stopped at the limit: no form marker
  if (text[i] == '?') {
    cmd.form = DvqForm::Query;
  } else if (text[i] == '=') {
    if (i + 1 < text_len && text[i + 1] == '?') {
      cmd.form = DvqForm::Test;
    } else {
      cmd.form = DvqForm::Set;
      cmd.params = text.substr(i + 1);
    }
  }
  return cmd;
}

// pending_ is in one of three states: empty, a lone 'A' or 'a', or text that begins with AT and
// has no carriage return yet. Each branch below handles one of them.
bool DvqLineAssembler::feed(const char* chunk, size_t len, std::string* line) {
  const std::string in(chunk, len);
  const bool has_cr = in.find('\r') != std::string::npos;
  auto emit = [&](std::string text) {
    // Bytes past the limit are dropped: 1020 held bytes and a chunk of 10 without a carriage
    // return join to 1030, and the first 1024 go out.
    if (text.size() > kMaxPending) text.resize(kMaxPending);
    *line = std::move(text);
    pending_.clear();
    return true;
  };
  auto keep = [&](const std::string& joined) {
    // Held text never reaches the limit: the first kMaxPending bytes go out as the line.
    if (joined.size() >= kMaxPending) return emit(joined);
    pending_ = joined;
    return false;
  };
  if (pending_.empty()) {
    if (len == 1) {
      if (in[0] == 'A' || in[0] == 'a') return keep(in);
      return emit(in);
    }
    const bool at = len >= 2 && (in[0] == 'A' || in[0] == 'a') && (in[1] == 'T' || in[1] == 't');
    if (at && !has_cr) return keep(in);
    return emit(in);
  }
  if (pending_.size() == 1) {
    if (len > 0 && (in[0] == 'T' || in[0] == 't') && !has_cr) return keep(pending_ + in);
    return emit(pending_ + in);
  }
  if (has_cr) return emit(pending_ + in);
  return keep(pending_ + in);
}

bool dvq_is_dotted_address(const char* text, uint8_t octets[4]) {
  if (text == nullptr) return false;
  const size_t n = strnlen(text, 16);
  if (n == 0 || n > 15) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') return false;
  int v[4];
  char tail;
  // The %c catches trailing text, which makes the count 5. The digit test above has already kept
  // out the signs and blanks that %d would take.
  if (sscanf(text, "%d.%d.%d.%d%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
  for (int x : v)
    if (x < 0 || x > 255) return false;
  char again[20];
  snprintf(again, sizeof(again), "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  if (strcmp(again, text) != 0) return false;
  if (octets != nullptr)
    for (int i = 0; i < 4; ++i) octets[i] = static_cast<uint8_t>(v[i]);
  return true;
}

bool dvq_is_usable_address(const char* text, uint32_t* host) {
  if (text == nullptr || text[0] == '\0') return false;
  const in_addr_t a = inet_addr(text);
  if (a == INADDR_NONE || a == 0) return false;
  if (host != nullptr) *host = ntohl(a);
  return true;
}

bool dvq_is_mac_text(const char* text) {
  if (text == nullptr || strnlen(text, 18) != 17) return false;
  for (int i = 0; i < 17; ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

namespace {

// Prefix length of a mask whose one bits are contiguous from the top; -1 otherwise.
int mask_prefix(uint32_t mask) {
  const uint32_t inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) return -1;
  int bits = 0;
  while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
  return bits;
}

uint32_t prefix_mask(int bits) { return bits <= 0 ? 0 : bits >= 32 ? ~0u : ~0u << (32 - bits); }

}  // namespace

int dvq_check_address_netmask(const char* address, const char* netmask) {
  uint32_t a = 0, m = 0;
  if (!dvq_is_usable_address(address, &a)) return 101;
  if (!dvq_is_usable_address(netmask, &m)) return 102;
  const int prefix = mask_prefix(m);
  if (prefix < 0) return 102;
  const uint32_t o = a >> 24;
  int class_min = 0;
  if (o >= 1 && o <= 126) class_min = 8;
  else if (o >= 128 && o <= 191) class_min = 16;
  else if (o >= 192 && o <= 223) class_min = 24;
  if (prefix < class_min) return 103;
  const uint32_t host = a & ~m;
  if (host == 0 || host == ~m) return 103;
  if (o >= 1 && o <= 223 && o != 127 && prefix > class_min) {
    const uint32_t subnet_bits = m & ~prefix_mask(class_min);
    const uint32_t subnet = a & subnet_bits;
    if (subnet == 0 || subnet == subnet_bits) return 103;
  }
  return 0;
}

int dvq_check_dhcp_range(const char* text) {
  if (text == nullptr) return 100;
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ':') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  parts.push_back(cur);
  if (parts[0].empty() || parts.size() != 2) return 100;
  uint8_t s[4], e[4];
  if (!dvq_is_dotted_address(parts[0].c_str(), s) || !dvq_is_dotted_address(parts[1].c_str(), e))
    return 101;
  if (s[0] != e[0] || s[1] != e[1] || s[2] != e[2] || s[3] >= e[3]) return 100;
  return 0;
}

namespace {
struct RateRow {
  long rate;
  uint32_t speed;
};
// Both lookups read this one table, so a listed rate converts there and back unchanged; 2400 is
// not listed and becomes B115200.
const RateRow kRates[] = {{1200, B1200},     {4800, B4800},     {9600, B9600},
                          {19200, B19200},   {38400, B38400},   {57600, B57600},
                          {115200, B115200}, {230400, B230400}, {460800, B460800},
                          {500000, B500000}, {921600, B921600}};
}  // namespace

uint32_t dvq_rate_to_speed(long rate) {
  for (const RateRow& r : kRates)
    if (r.rate == rate) return r.speed;
  return B115200;
}

long dvq_speed_to_rate(uint32_t speed) {
  for (const RateRow& r : kRates)
    if (r.speed == speed) return r.rate;
  return 115200;
}

bool dvq_ota_answer_accepted(const void* data, size_t len, const char* target, uint32_t from_addr,
                             char* value, size_t value_size) {
  constexpr size_t kHead = 4, kValue = 80, kValueSize = 1024;
  if (data == nullptr || len != kDvqOtaRecordSize) return false;
  const char* rec = static_cast<const char*>(data);
  static const char kInBroadcast[] = "InBroadcast";
  // sizeof counts the terminator, so 12 bytes are compared and a longer word starting with
  // InBroadcast fails.
  if (memcmp(rec + kHead, kInBroadcast, sizeof(kInBroadcast)) != 0) return false;
  uint8_t octets[4];
  if (target != nullptr && dvq_is_dotted_address(target, octets)) {
    uint32_t want;
    memcpy(&want, octets, 4);  // the octets in network order
    if (want != from_addr) return false;
  }
  if (value != nullptr && value_size > 0) {
    // The value field ends with the record (80 + 1024 = 1104) and may lack a zero byte, so strnlen
    // bounds the read.
    const size_t n = strnlen(rec + kValue, kValueSize);
    const size_t copy = n < value_size - 1 ? n : value_size - 1;
    memcpy(value, rec + kValue, copy);
    value[copy] = '\0';
  }
  return true;
}
