// Log form of AT text: credential parameters replaced by "***".
#include "tavd/at_log_mask.h"

#include <ctype.h>
#include <string.h>

namespace {

// Commands whose set or execute parameters carry a PIN, PUK, password or user name (the SIM
// command takes raw APDUs, which include PIN verification).
const char* const kCredentialCommands[] = {"CPIN", "CPIN2", "CPWD", "CLCK", "CGAUTH",
                                           "CACM", "CAMM",  "CPUC", "CMAR", "CSIM"};
constexpr size_t kNameMax = 8;

bool is_credential(const uint8_t* name, size_t length) {
  if (length == 0 || length > kNameMax) return false;
  char upper[kNameMax + 1];
  for (size_t i = 0; i < length; ++i) upper[i] = static_cast<char>(toupper(name[i]));
  upper[length] = '\0';
  for (const char* command : kCredentialCommands) {
    if (strcmp(upper, command) == 0) return true;
  }
  return false;
}

}  // namespace

bool atiext_log_mask(const uint8_t* text, size_t length, std::string* out) {
  if (text == nullptr) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '+') continue;
    size_t end = i + 1;
    while (end < length && isalnum(text[end])) ++end;
    if (end >= length || text[end] != '=' || !is_credential(text + i + 1, end - i - 1)) continue;
    if (end + 1 < length && text[end + 1] == '?') continue;  // test form: no parameters
    if (out != nullptr) {
      out->assign(reinterpret_cast<const char*>(text), end + 1);
      out->append("***");
    }
    return true;
  }
  return false;
}

std::string atiext_log_text(const char* text, size_t length) {
  if (text == nullptr) return std::string();
  std::string masked;
  if (atiext_log_mask(reinterpret_cast<const uint8_t*>(text), length, &masked)) return masked;
  return std::string(text, length);
}
