// Supervisor tables and decisions: the managed instances, the USB state of a uevent message,
// the serial function count and which instances start.
#include <string.h>
#include <stdlib.h>

#include "supervisors/supervisor.h"

namespace supervisors {

const Kind kWrpManager = {"kt-wrp-manager", "kt-qsv-wrp", "wrp", true};
const Kind kDvqManager = {"kt-dvq-manager", "kt-qsv-dvq", "dvq", false};

// The empty string ends the list, so a loop over it needs no count.
const char* const kNetLogServices[] = {"kt-py0", "kt-py1", "kt-hls", ""};

std::string service_name(const Kind& kind, int row) {
  return std::string(kind.prefix) + std::to_string(row);
}

std::string state_property(const Kind& kind, int row) {
  return "init.svc." + service_name(kind, row);
}

// Gives 0 for DISCONNECTED, 1 for CONFIGURED, 2 for another USB_STATE string and -1 when there is
// none. status may be null and stays untouched on -1.
int usb_state_of(const char* msg, size_t len, std::string* status) {
  size_t i = 0;
  while (i < len) {
    const void* end = memchr(msg + i, '\0', len - i);
    const size_t l = end ? static_cast<size_t>(static_cast<const char*>(end) - (msg + i)) : len - i;
    const std::string s(msg + i, l);
    if (s.find("USB_STATE") != std::string::npos) {
      if (status) *status = s;
      if (s.find("DISCONNECTED") != std::string::npos) return 0;
      if (s.find("CONFIGURED") != std::string::npos) return 1;
      return 2;
    }
    // Steps over the string and its zero. After a last string without a zero, i becomes len + 1,
    // which also ends the loop.
    i += l + 1;
  }
  return -1;
}

uint8_t serial_count_of(const char* text, size_t len) {
  if (len == 0) return 0;
  // Only the first character counts, so "12" gives 1.
  const int n = text[0] - '0';
  if (n < 0) return 0;
  return static_cast<uint8_t>(n > kInstances ? kInstances : n);
}

int vcom_mode_of(const char* value) {
  const int mode = atoi(value);
  return mode > 1 || mode < 0 ? 0 : mode;
}

std::vector<int> rows_to_start(const Kind& kind, int n, bool fxt_mode, int vcom_mode) {
  if (n > kInstances) n = kInstances;
  // The limit is applied before this, so n = 9 becomes 6 and then 5: the row held back is the last
  // real one.
  if (kind.wrp && vcom_mode == 1) --n;
  std::vector<int> rows;
  for (int i = fxt_mode ? 1 : 0; i < n; ++i) rows.push_back(i);
  return rows;
}

}  // namespace supervisors
