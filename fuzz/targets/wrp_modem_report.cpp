// Log agent modem-test reports: whatever the modem writes, a command line gets only the fixed
// words and an address made of address characters with its prefix length.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "wrp/modem_test.h"

extern "C" const char g_dump_log_tag[] = "kt-qsv-wrp";

namespace {
int check(const std::vector<std::string>& argv) {
  for (const std::string& w : argv) {
    for (char c : w) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!isalnum(u) && !strchr(".:/_-,", c)) abort();
    }
  }
  if (argv.size() == 6 && argv[2] == "add" && argv[1] == "addr" && argv[4] != "dev") abort();
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_wrp_cmd_runner = check;
  std::string text(reinterpret_cast<const char*>(data), size);
  wrp_modem_test_report(text.c_str());
  if (memchr(g_wrp_modem_test.ipv4, 0, sizeof(g_wrp_modem_test.ipv4)) == nullptr) abort();
  if (memchr(g_wrp_modem_test.ipv6, 0, sizeof(g_wrp_modem_test.ipv6)) == nullptr) abort();
  return 0;
}
