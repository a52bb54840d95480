// The host board's sensors module "sensors.default.so": an accelerometer, a light and a
// proximity sensor whose values are what `hw-ctl sensor TYPE V0 V1 V2` last set (files
// /data/board/sensors/TYPE). poll waits one period of the fastest active sensor, then gives one
// event per active sensor, so it returns at least once per period.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "hardware/sensors.h"

namespace {

struct Sensor {
  const char* file;
  float defaults[3];
};

// An entry's place has to be its handle minus 1, since index_of turns handle 1 to 3 into place 0
// to 2; kDefaults and the arrays of PollDevice use the same places.
const sensor_t kList[] = {
    {"hw-sim accelerometer", "hw-sim", 1, 1, SENSOR_TYPE_ACCELEROMETER, 39.2f, 0.01f, 0.1f, 10000, {}},
    {"hw-sim light", "hw-sim", 1, 2, SENSOR_TYPE_LIGHT, 10000.0f, 1.0f, 0.1f, 0, {}},
    {"hw-sim proximity", "hw-sim", 1, 3, SENSOR_TYPE_PROXIMITY, 1.0f, 1.0f, 0.1f, 0, {}},
};
constexpr int kCount = 3;
const float kDefaults[kCount][3] = {{0, 0, 9.8f}, {100, 0, 0}, {1, 0, 0}};

// dev has to stay the first member: the calls get a pointer to it, or to its common part, and cast
// that back to PollDevice. mu guards active and period_ns.
struct PollDevice {
  sensors_poll_device_t dev;
  std::mutex mu;
  bool active[kCount] = {};
  int64_t period_ns[kCount] = {200000000, 200000000, 200000000};
};

int index_of(int handle) { return handle >= 1 && handle <= kCount ? handle - 1 : -1; }

void read_values(int i, float out[3]) {
  memcpy(out, kDefaults[i], sizeof kDefaults[i]);
  std::string path = "/data/board/sensors/" + std::to_string(kList[i].type);
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return;
  float v[3] = {0, 0, 0};
  int n = fscanf(f, "%f %f %f", &v[0], &v[1], &v[2]);
  fclose(f);
  // n is how many numbers could be read, so a short file replaces just the leading values: "1 2"
  // gives 1, 2, 9.8 for the accelerometer. An empty file gives a negative n and the defaults stay.
  for (int k = 0; k < n && k < 3; ++k) out[k] = v[k];
}

int do_activate(sensors_poll_device_t* d, int handle, int enabled) {
  auto* p = reinterpret_cast<PollDevice*>(d);
  int i = index_of(handle);
  if (i < 0) return -EINVAL;
  std::lock_guard<std::mutex> lock(p->mu);
  p->active[i] = enabled != 0;
  return 0;
}

int do_set_delay(sensors_poll_device_t* d, int handle, int64_t ns) {
  auto* p = reinterpret_cast<PollDevice*>(d);
  int i = index_of(handle);
  if (i < 0 || ns <= 0) return -EINVAL;
  std::lock_guard<std::mutex> lock(p->mu);
  p->period_ns[i] = ns;
  return 0;
}

int do_poll(sensors_poll_device_t* d, sensors_event_t* data, int count) {
  auto* p = reinterpret_cast<PollDevice*>(d);
  if (data == nullptr || count <= 0) return -EINVAL;
  // This is both the wait with no sensor active and the longest wait: periods of 50 ms and 1 s
  // give 50 ms, 1 s alone gives 200 ms.
  int64_t wait_ns = 200000000;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    for (int i = 0; i < kCount; ++i)
      if (p->active[i] && p->period_ns[i] < wait_ns) wait_ns = p->period_ns[i];
  }
  if (wait_ns < 1000000) wait_ns = 1000000;
  std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
  int n = 0;
  // The lock is not held during the sleep, so activate and setDelay don't wait for it. A sensor
  // switched off meanwhile gives no event, and with none active the result is 0.
  std::lock_guard<std::mutex> lock(p->mu);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  for (int i = 0; i < kCount && n < count; ++i) {
    if (!p->active[i]) continue;
    sensors_event_t& e = data[n++];
    memset(&e, 0, sizeof e);
    e.version = sizeof(sensors_event_t);
    e.sensor = kList[i].handle;
    e.type = kList[i].type;
    e.timestamp = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    read_values(i, e.data);
  }
  return n;
}

int do_close(hw_device_t* d) {
  // The device belongs to the caller from open_device until this call, and no poll may still be
  // running on it.
  delete reinterpret_cast<PollDevice*>(d);
  return 0;
}

int open_device(const hw_module_t* module, const char* id, hw_device_t** device) {
  if (id == nullptr || strcmp(id, SENSORS_HARDWARE_POLL) != 0) return -EINVAL;
  auto* p = new PollDevice;
  p->dev.common.tag = HARDWARE_DEVICE_TAG;
  p->dev.common.version = 1;
  p->dev.common.module = const_cast<hw_module_t*>(module);
  p->dev.common.close = do_close;
  p->dev.activate = do_activate;
  p->dev.setDelay = do_set_delay;
  p->dev.poll = do_poll;
  *device = &p->dev.common;
  return 0;
}

int get_list(sensors_module_t*, sensor_t const** list) {
  *list = kList;
  return kCount;
}

hw_module_methods_t g_methods = {open_device};

}  // namespace

extern "C" {
// C linkage and default visibility let the module loader find this symbol by its name.
__attribute__((visibility("default"))) sensors_module_t HAL_MODULE_INFO_SYM = {
    {HARDWARE_MODULE_TAG, 1, 0, SENSORS_HARDWARE_MODULE_ID, "hw-sim sensors", "board", &g_methods, nullptr},
    get_list,
};
}
