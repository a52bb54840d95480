// Supervisors of the per-USB-serial-function services: kt-wrp-manager keeps the log agents
// running, kt-dvq-manager the AT relay instances. One runtime, two program kinds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace supervisors {

// Rows of the managed instance table.
constexpr int kInstances = 6;

struct Kind {
  const char* program;                     // log tag and banner name
  const char* prefix;                      // service name stem, row number appended
  const char* short_name;                  // "wrp" or "dvq" in the log lines
  bool wrp;                                // kt-wrp-manager (network log services, restart)
};

extern const Kind kWrpManager;
extern const Kind kDvqManager;

// Service name and init state property of a row (row in 0..kInstances-1).
std::string service_name(const Kind& kind, int row);
std::string state_property(const Kind& kind, int row);

// Network log services kt-wrp-manager starts after its own start and stops with every start
// of the agents; ended by an empty entry.
extern const char* const kNetLogServices[];

// USB state of a uevent message (zero-separated strings): the first string holding
// "USB_STATE" decides. 0 disconnected, 1 configured, 2 other, -1 when none holds it. *status
// gets that string when given.
int usb_state_of(const char* msg, size_t len, std::string* status = nullptr);

// Instance count from the serial function count node's content: the first character minus
// '0', kept within 0..kInstances (the tables hold six rows; anything below '0' counts as 0).
uint8_t serial_count_of(const char* text, size_t len);

// The stored serial-reservation mode: above 1 counts as 0.
int vcom_mode_of(const char* value);

// Rows to start for n instances: production-test mode leaves row 0 alone; vcom mode 1
// reserves the last serial function for the user (kt-wrp-manager only).
std::vector<int> rows_to_start(const Kind& kind, int n, bool fxt_mode, int vcom_mode);

// Runs the supervisor of the kind: start-up, USB thread, signals. Does not return.
[[noreturn]] void run(const Kind& kind);

}  // namespace supervisors
