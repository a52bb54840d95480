// One received line (a PC line or a web-interface request) through the local command parser
// and the parameter checks of the set handlers. Checks that the name is upper case and within
// the search limit, that set parameters are a tail of the line, and that every validator
// answers one of its codes without reading past its text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <string>

#include "dvq_text.h"
#include "tavd/at_param.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void parse_fields(const std::string& params) {
  std::string copy(params);
  char* cursor = &copy[0];
  uint32_t type = 0;
  char a[32] = {}, b[32] = {};
  if (sc_atiext_parse(&cursor, "LSS", &type, 31, a, 31, b) == 0) {
    check(strlen(a) < sizeof(a) && strlen(b) < sizeof(b));
    const int code = dvq_check_address_netmask(a, b);
    check(code == 0 || code == 101 || code == 102 || code == 103);
    dvq_is_mac_text(a);
    dvq_is_dotted_address(b);
  }
  copy = params;
  cursor = &copy[0];
  std::string text(129, '\0');
  if (dvq_at_parse_string(&cursor, 128, &text[0]) == 0) {
    const int code = dvq_check_dhcp_range(text.c_str());
    check(code == 0 || code == 100 || code == 101);
  }
  uint8_t count = 0;
  check(sc_atiext_parse_param_number(params.c_str(), &count) == 0);
  int32_t n = 0;
  dvq_at_parse_int(params.c_str(), &n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* line = reinterpret_cast<const char*>(data);
  const DvqCommand cmd = dvq_classify(line, size);
  if (cmd.status != 0) return 0;
  check(cmd.name.size() <= kDvqMaxSearchLen);
  for (char c : cmd.name) check(!islower(static_cast<unsigned char>(c)));
  const std::string text(line, strnlen(line, size));
  if (cmd.form == DvqForm::Set) {
    check(cmd.params.size() < text.size());
    check(text.compare(text.size() - cmd.params.size(), cmd.params.size(), cmd.params) == 0);
    parse_fields(cmd.params);
  } else {
    check(cmd.params.empty());
  }
  return 0;
}
