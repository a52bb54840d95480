// APN profiles of dwps: the profile file ("[,]" fields, "[;]" after each of five records) and
// the current profile property (ten comma-separated fields). Text handling only, no files.
#pragma once

#include <string>

namespace dwps {

constexpr int kApnRecords = 5;
constexpr int kApnFields = 6;
// Each of the four strings of a profile is shorter than this.
constexpr size_t kApnStringMax = 20;

struct ApnRecord {
  std::string index;
  std::string label;
  std::string user;
  std::string password;
  std::string apn;
  std::string protocol;  // number text; empty when the record has no sixth field
  bool hasProtocol;
};

// The current profile's ten fields.
struct CurrentProfile {
  std::string fields[10];
};

// Cuts text at its first five "[;]" into five records; records that are missing are empty.
// Text after the fifth "[;]" is ignored. The number of "[;]" found (at most 5).
int splitApnRecords(const std::string& text, std::string (&records)[kApnRecords]);
// Cuts one record at "[,]"; missing fields are empty.
ApnRecord parseApnRecord(const std::string& record);
// "%d[,]%s[,]%s[,]%s[,]%s[,]%d"
std::string formatApnRecord(int index, const std::string& label, const std::string& user,
                            const std::string& password, const std::string& apn, int protocol);
// "%s[;]" for each of the five records.
std::string joinApnRecords(const std::string (&records)[kApnRecords]);
// 0 "IP", 1 "IPV6", any other "IPV4V6".
const char* protocolText(int protocol);
// Protocol text of a record's sixth field ("IPV4V6" when missing or not a number).
const char* recordProtocolText(const ApnRecord& r);
// A value that can stand in the file and the property: no separators, no control bytes, and
// shorter than kApnStringMax.
bool apnValueValid(const std::string& v);

// "%d,%s,16,0,%s,%s,%s,3,%s,1"
std::string formatCurrentProfile(int index, const std::string& label, const std::string& apn,
                                 const std::string& user, const std::string& password,
                                 const std::string& protocol);
// The same text with the password field masked, for logs.
std::string maskedCurrentProfile(const std::string& profile);
// Splits the property text at ','; fields that are missing take the default profile's values.
CurrentProfile parseCurrentProfile(const std::string& text, const std::string& defaultApn,
                                   const std::string& defaultCredential);
std::string defaultCurrentProfile(const std::string& defaultApn,
                                  const std::string& defaultCredential);
// The first field as a number (0 when it is none).
int currentProfileIndex(const CurrentProfile& p);

}  // namespace dwps
