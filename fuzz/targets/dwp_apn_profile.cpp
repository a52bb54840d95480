// APN profile texts from files and properties: the record split, each record's fields, a
// rewrite of one record, and the current profile property.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apn_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string records[dwps::kApnRecords];
  int found = dwps::splitApnRecords(text, records);
  if (found < 0 || found > dwps::kApnRecords) abort();
  size_t total = 0;
  for (const auto& r : records) {
    total += r.size();
    dwps::ApnRecord a = dwps::parseApnRecord(r);
    if (a.index.size() + a.label.size() + a.user.size() + a.password.size() + a.apn.size() +
            a.protocol.size() > r.size())
      abort();
    const char* proto = dwps::recordProtocolText(a);
    if (proto == nullptr) abort();
    (void)dwps::apnValueValid(a.label);
  }
  if (total > text.size()) abort();
  // Rewriting a record keeps the others and gives a file of exactly five records.
  records[size % dwps::kApnRecords] = dwps::formatApnRecord(1, "l", "u", "p", "a", 2);
  std::string joined = dwps::joinApnRecords(records);
  std::string again[dwps::kApnRecords];
  if (dwps::splitApnRecords(joined, again) != dwps::kApnRecords) abort();
  for (int i = 0; i < dwps::kApnRecords; ++i)
    if (again[i] != records[i]) abort();
  dwps::CurrentProfile p = dwps::parseCurrentProfile(text, "kvnet", "guest");
  (void)dwps::currentProfileIndex(p);
  std::string masked = dwps::maskedCurrentProfile(text);
  if (masked.size() > text.size() + 3) abort();
  return 0;
}
