// Helpers for tests that run inside a board (add_board_test): waiting for properties and
// files, running board commands, finding processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace board_test {

// Generous deadline for anything a test waits for; tests never assert durations.
constexpr int kDeadlineMs = 20000;

// Current value of a property ("" when unset).
std::string prop(const std::string& name);

// Waits until the property reads value; false at the deadline.
bool wait_prop(const std::string& name, const std::string& value, int deadline_ms = kDeadlineMs);

// Waits until pred() holds; false at the deadline.
template <class Pred>
bool wait_for(Pred pred, int deadline_ms = kDeadlineMs);

// Runs argv (no shell), returns its exit status; its standard output goes to *out if given.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// Pids whose command line starts with the given words.
std::vector<pid_t> pids_of(const std::vector<std::string>& cmdline_prefix);

// Whole content of a file, "" when missing.
std::string read_file(const std::string& path);

// Replaces a file's content with text (made when missing).
void write_file(const std::string& path, const std::string& text);

// Sends a kernel uevent as the USB gadget driver does, with "USB_STATE=" state; false when
// the board gives no uevent socket.
bool send_usb_uevent(const std::string& state);

bool sleep_ms_then(int ms);  // internal: one poll step of wait_for

template <class Pred>
bool wait_for(Pred pred, int deadline_ms) {
  for (int waited = 0; waited <= deadline_ms; waited += 20) {
    if (pred()) return true;
    sleep_ms_then(20);
  }
  return pred();
}

}  // namespace board_test
