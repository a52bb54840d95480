// The log-service table property and the auto-start list file, on arbitrary contents.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kq/kq.h"

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input is the list file; its text up to the first NUL (cut to the property's
  // 92-byte buffer) is the table.
  kq_auto_start_st list[kKqAutoStartRecords];
  int got = kq_auto_start_load(list, data, size);
  CHECK(got >= 0 && got <= kKqAutoStartRecords);
  for (const auto& rec : list) CHECK(memchr(rec.name, '\0', sizeof(rec.name)) != nullptr);

  std::string value(reinterpret_cast<const char*>(data), size < 91 ? size : 91);
  value = value.c_str();
  char folder[100];
  memset(folder, 'Z', sizeof(folder));
  kt_log_svc_st recs[kKqLogSvcCount];
  if (parse_kt_log_config(value.c_str(), folder, sizeof(folder), recs) == 0) {
    CHECK(folder[0] == '/' && strlen(folder) < sizeof(folder));
    CHECK(strspn(folder, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-") ==
          strlen(folder));
    for (int i = 0; i < kKqLogSvcCount; ++i) {
      CHECK(recs[i].type_id == i + 1);
      CHECK(strlen(recs[i].type) <= 3);
      CHECK(recs[i].file_num_val >= 0 && recs[i].file_size_val >= 0);
    }
  }
  return 0;
}
