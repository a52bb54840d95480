// The Wi-Fi item (id 27) and the Bluetooth item (id 26).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

int wifi_item_init();
int bt_item_init();

// Runs a fixed command line through the shell up to 5 times, 1 s apart, until it returns 0;
// 0 or -1.
int run_command(const char* cmd);

// Scan state words shared with the Bluetooth scan back end.
struct BtScanState {
  std::atomic<int> initialised{0}, complete{0}, found{0}, done{0}, stop{0};
  std::mutex mu;
  bool has_list = false;
  std::string devices;  // one device a line
  void clear();
};
BtScanState& bt_scan_state();

// A Bluetooth scan back end: start is asked for a scan (it sets the state words as the scan
// goes on), stop when the item stops the stack.
struct BtScanBackend {
  void (*start)(BtScanState* state);
  void (*stop)(BtScanState* state);
};
// The back end in use (null: none, the item times out).
void bt_set_backend(const BtScanBackend* backend);
// The host board's back end: the device list of /data/board/bt/devices.txt (absent: the scan
// ends without a device).
extern const BtScanBackend kHostBtBackend;

// The device list as shown: every space three places before a ':' becomes a line end.
std::string bt_format_devices(const std::string& list);
