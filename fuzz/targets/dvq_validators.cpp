// The address and MAC validators of the settings commands against references: a dotted
// address is exactly what inet_pton takes, a usable address what inet_addr converts to
// neither 0.0.0.0 nor 255.255.255.255, a MAC text six upper-case hex pairs joined by colons.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dvq_text.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool mac_reference(const std::string& t) {
  if (t.size() != 17) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  in_addr a{};
  check(dvq_is_dotted_address(text.c_str()) == (inet_pton(AF_INET, text.c_str(), &a) == 1));
  const in_addr_t v = inet_addr(text.c_str());
  const bool usable = !text.empty() && v != INADDR_NONE && v != 0;
  check(dvq_is_usable_address(text.c_str()) == usable);
  check(dvq_is_mac_text(text.c_str()) == mac_reference(text));
  return 0;
}
