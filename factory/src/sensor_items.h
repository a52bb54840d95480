// The sensor items: light and proximity (id 34), accelerometer (id 31) and accelerometer
// calibration (id 32), over the sensors hardware module loaded once at start-up.
#pragma once

#include <atomic>

#include "hardware/sensors.h"

// The sensors module's poll device and sensor list (device null when it did not load).
struct SensorAccess {
  sensors_poll_device_t* dev = nullptr;
  const sensor_t* list = nullptr;
  int count = 0;
};
SensorAccess& sensor_access();

// Loads the module and deactivates every sensor; 0 or a negative error (registers no item).
int sensors_module_init();
int alsps_item_init();
int gsensor_item_init();
int gsensor_cal_item_init();

const char* sensor_type_name(int type);

// The light and proximity event ring: one writer (the poll thread), one reader.
class SensorRing {
 public:
  static constexpr int kSize = 2048;
  void clear();
  // Appends events at the write index, continuing at the start for those past the end.
  void append(const sensors_event_t* events, int n);
  bool take(sensors_event_t* out);
  bool empty() const { return read_.load() == write_.load(std::memory_order_acquire); }
  void set_indexes(int at);  // tests: both indexes at a place

 private:
  sensors_event_t ev_[kSize];
  std::atomic<int> write_{0}, read_{0};
};

// Proximity state of the light and proximity item.
struct ProximityState {
  int latest = 1, previous = 1, changes = 0, light = 0;
  bool passed = false;
  // Takes one event; false when it was skipped (wrong version).
  bool take(const sensors_event_t& e);
  // One step of the display loop: counts a change; true once proximity has passed.
  bool check();
};

// Position text of an accelerometer reading (m/s^2): "x+", "x-", ... "z-" or "NG".
const char* accel_position(float x, float y, float z);
