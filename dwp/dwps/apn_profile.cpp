// APN profile texts: the five-record file and the ten-field current profile.
#include "apn_profile.h"

#include <cerrno>
#include <cstdlib>

namespace dwps {

namespace {

// Converts APN profiles between text and fields, without touching files or properties. The profile
// file's text passes through splitApnRecords and then parseApnRecord, and is rebuilt with
// formatApnRecord and joinApnRecords. The current profile uses a plain comma layout instead, where
// formatCurrentProfile and parseCurrentProfile must agree on ten positions. Neither format has
// escaping, so values need to pass apnValueValid before they are put into either one.
constexpr const char* kRecordEnd = "[;]";
constexpr const char* kFieldSep = "[,]";

// Accepts a whole decimal number within plus or minus 2147483647, so callers can cast the result
// to int. On failure *out stays untouched.
bool parseInt(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
  *out = v;
  return true;
}

}  // namespace

int splitApnRecords(const std::string& text, std::string (&records)[kApnRecords]) {
  size_t pos = 0;
  int found = 0;
  for (auto& r : records) r.clear();
  while (found < kApnRecords) {
    size_t end = text.find(kRecordEnd, pos);
    if (end == std::string::npos) break;
    records[found++] = text.substr(pos, end - pos);
    // Skips the three characters of "[;]". A tail without its terminator is not a record:
    // "a[;]b[;]c" gives two, and "c" is dropped.
    pos = end + 3;
  }
  return found;
}

ApnRecord parseApnRecord(const std::string& record) {
  std::string f[kApnFields];
  size_t pos = 0;
  int n = 0;
  for (; n < kApnFields; ++n) {
    size_t end = record.find(kFieldSep, pos);
    // The sixth field takes all the remaining text, so a further "[,]" stays inside it. With
    // "1[,]net" the loop ends at n == 2, and hasProtocol is false.
    if (end == std::string::npos || n == kApnFields - 1) {
      f[n] = record.substr(pos);
      ++n;
      break;
    }
    f[n] = record.substr(pos, end - pos);
    pos = end + 3;
  }
  return ApnRecord{f[0], f[1], f[2], f[3], f[4], f[5], n == kApnFields};
}

std::string formatApnRecord(int index, const std::string& label, const std::string& user,
                            const std::string& password, const std::string& apn, int protocol) {
  return std::to_string(index) + kFieldSep + label + kFieldSep + user + kFieldSep + password +
         kFieldSep + apn + kFieldSep + std::to_string(protocol);
}

std::string joinApnRecords(const std::string (&records)[kApnRecords]) {
  std::string out;
  for (const auto& r : records) out += r + kRecordEnd;
  return out;
}

const char* protocolText(int protocol) {
  return protocol == 0 ? "IP" : protocol == 1 ? "IPV6" : "IPV4V6";
}

const char* recordProtocolText(const ApnRecord& r) {
  long v = 2;
  if (!r.hasProtocol || !parseInt(r.protocol, &v)) return "IPV4V6";
  return protocolText(static_cast<int>(v));
}

bool apnValueValid(const std::string& v) {
  if (v.size() >= kApnStringMax) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f || c == ',' || c == '[' || c == ']' || c == ';') return false;
  return true;
}

std::string formatCurrentProfile(int index, const std::string& label, const std::string& apn,
                                 const std::string& user, const std::string& password,
                                 const std::string& protocol) {
  return std::to_string(index) + "," + label + ",16,0," + apn + "," + user + "," + password +
         ",3," + protocol + ",1";
}

std::string maskedCurrentProfile(const std::string& profile) {
  // The password is the seventh field.
  size_t pos = 0;
  // Steps past six commas to reach the password; text with fewer commas has no such field and
  // comes back unchanged.
  for (int i = 0; i < 6; ++i) {
    pos = profile.find(',', pos);
    if (pos == std::string::npos) return profile;
    ++pos;
  }
  size_t end = profile.find(',', pos);
  return profile.substr(0, pos) + "***" + (end == std::string::npos ? "" : profile.substr(end));
}

std::string defaultCurrentProfile(const std::string& defaultApn,
                                  const std::string& defaultCredential) {
  return formatCurrentProfile(1, defaultApn, defaultApn, defaultCredential, defaultCredential,
                              "IPV4V6");
}

CurrentProfile parseCurrentProfile(const std::string& text, const std::string& defaultApn,
                                   const std::string& defaultCredential) {
  CurrentProfile def{};
  std::string d = defaultCurrentProfile(defaultApn, defaultCredential);
  CurrentProfile out{};
  // The default profile is split first because the second pass copies from def. "3,abc" keeps
  // fields 0 and 1 and takes 2 to 9 from the default; a field that is present but empty stays
  // empty.
  for (int pass = 0; pass < 2; ++pass) {
    const std::string& src = pass == 0 ? d : text;
    CurrentProfile& dst = pass == 0 ? def : out;
    size_t pos = 0;
    for (int i = 0; i < 10 && pos <= src.size(); ++i) {
      size_t end = src.find(',', pos);
      if (end == std::string::npos || i == 9) end = src.size();
      dst.fields[i] = src.substr(pos, end - pos);
      pos = end + 1;
      if (end == src.size()) {
        // Fields after the text's end take the defaults.
        if (pass == 1)
          for (int j = i + 1; j < 10; ++j) dst.fields[j] = def.fields[j];
        break;
      }
    }
  }
  // Empty text would otherwise leave field 0 empty and read as index 0; the default profile gives
  // index 1.
  if (text.empty()) return def;
  return out;
}

int currentProfileIndex(const CurrentProfile& p) {
  long v = 0;
  return parseInt(p.fields[0], &v) ? static_cast<int>(v) : 0;
}

}  // namespace dwps
