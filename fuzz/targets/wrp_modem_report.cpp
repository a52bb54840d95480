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
bool made_of(const std::string& s, const char* allowed, bool hex) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(hex ? isxdigit(u) : isdigit(u)) && !strchr(allowed, c)) return false;
  }
  return true;
}

// Every command line is one of the fixed words' lines or "ip addr add ADDR/32|64 dev ykn40"
// with an address of address characters only.
int check(const std::vector<std::string>& argv) {
  if (argv.empty()) abort();
  for (const std::string& w : argv) {
    if (w.empty()) abort();
    for (char c : w) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!isalnum(u) && !strchr(".:/_-,", c)) abort();
    }
  }
  if (argv.size() >= 3 && argv[0] == "ip" && argv[1] == "addr" && argv[2] == "add") {
    if (argv.size() != 6 || argv[4] != "dev" || argv[5] != "ykn40") abort();
    const std::string& a = argv[3];
    size_t slash = a.rfind('/');
    if (slash == std::string::npos) abort();
    std::string addr = a.substr(0, slash), prefix = a.substr(slash + 1);
    bool v4 = prefix == "32" && made_of(addr, ".", false);
    bool v6 = prefix == "64" && made_of(addr, ":.", true);
    if (!v4 && !v6) abort();
  }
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
