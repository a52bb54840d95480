// Our build of the maker's production-test module (/system/lib/hw/fxt.kt7310.misc.so) for the
// host board. Each function returns the value the board file /data/board/fxt-misc.cfg gives
// ("NAME = VALUE" lines; "devinfo = TEXT" for the device information) and journals the call,
// one line each, in /data/board/fxt-misc.journal.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

const char kSettings[] = "/data/board/fxt-misc.cfg";
const char kJournal[] = "/data/board/fxt-misc.journal";
const char kDefaultDevInfo[] = "board: KT7310 host board; hardware: V1.0; modem: KTLTE_MSIM";

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The value of a key in the board file, or dflt.
std::string setting(const char* key, const char* dflt) {
  FILE* f = fopen(kSettings, "re");
  if (f == nullptr) return dflt;
  std::string value = dflt;
  char line[4200];
  while (fgets(line, sizeof(line), f) != nullptr) {
    const std::string l = line;
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    if (trim(l.substr(0, eq)) == key) value = trim(l.substr(eq + 1));
  }
  fclose(f);
  return value;
}

int32_t result_of(const char* fn, int32_t dflt) {
  const std::string v = setting(fn, "");
  return v.empty() ? dflt : static_cast<int32_t>(strtol(v.c_str(), nullptr, 10));
}

void journal(const char* fn, const std::string& args, int32_t rv) {
  mkdir("/data/board", 0777);
  FILE* f = fopen(kJournal, "ae");
  if (f == nullptr) return;
  fprintf(f, "%s(%s) = %d\n", fn, args.c_str(), rv);
  fclose(f);
}

int32_t plain(const char* fn, int32_t dflt) {
  const int32_t rv = result_of(fn, dflt);
  journal(fn, "", rv);
  return rv;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t create_devinfo(char* buf, int32_t capacity) {
  const int32_t rv = result_of("create_devinfo", 0);
  if (buf != nullptr && capacity > 0) {
    const std::string text = setting("devinfo", kDefaultDevInfo);
    const size_t n = text.size() < static_cast<size_t>(capacity) ? text.size()
                                                                 : static_cast<size_t>(capacity);
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  journal("create_devinfo", std::to_string(capacity), rv);
  return rv;
}

__attribute__((visibility("default"))) int32_t enter_idle() { return plain("enter_idle", 0); }

__attribute__((visibility("default"))) int32_t fxt_usb_charger_enable(int32_t type) {
  const int32_t rv = result_of("fxt_usb_charger_enable", 0);
  journal("fxt_usb_charger_enable", std::to_string(type), rv);
  return rv;
}

__attribute__((visibility("default"))) int32_t fxt_check_system_sanity() {
  return plain("fxt_check_system_sanity", 1);
}

// 1 AC charger, 2 USB.
__attribute__((visibility("default"))) int32_t IsChargeState() { return plain("IsChargeState", 2); }

__attribute__((visibility("default"))) int32_t fxt1_gpio_test() { return plain("fxt1_gpio_test", 0); }

}  // extern "C"
