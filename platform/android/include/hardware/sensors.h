// The sensors module of the hardware-module interface: its sensor list and the poll device.
#pragma once

#include <stdint.h>

#include "hardware/hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SENSORS_HARDWARE_MODULE_ID "sensors"
#define SENSORS_HARDWARE_POLL "poll"

#define SENSOR_TYPE_ACCELEROMETER 1
#define SENSOR_TYPE_MAGNETIC_FIELD 2
#define SENSOR_TYPE_ORIENTATION 3
#define SENSOR_TYPE_GYROSCOPE 4
#define SENSOR_TYPE_LIGHT 5
#define SENSOR_TYPE_PROXIMITY 8

struct sensor_t {
  const char* name;
  const char* vendor;
  int version;
  int handle;
  int type;
  float maxRange;
  float resolution;
  float power;
  int32_t minDelay;
  void* reserved[8];
};

// One event; `version` holds the record's own size (104).
typedef struct sensors_event_t {
  int32_t version;
  int32_t sensor;
  int32_t type;
  int32_t reserved0;
  int64_t timestamp;
  float data[16];
  uint32_t reserved1[4];
} sensors_event_t;

struct sensors_module_t {
  // Must stay the first member, so that a generic hw_module_t pointer from hw_get_module can be
  // converted to this type.
  struct hw_module_t common;
  int (*get_sensors_list)(struct sensors_module_t* module, struct sensor_t const** list);
};

struct sensors_poll_device_t {
  struct hw_device_t common;
  int (*activate)(struct sensors_poll_device_t* dev, int handle, int enabled);
  int (*setDelay)(struct sensors_poll_device_t* dev, int handle, int64_t ns);
  int (*poll)(struct sensors_poll_device_t* dev, sensors_event_t* data, int count);
};

#ifdef __cplusplus
// Four 4-byte integers, the 8-byte timestamp at offset 16, 64 bytes of data and 16 reserved bytes
// make 104 without padding, so a resized field breaks the build instead of silently changing the
// record.
static_assert(sizeof(sensors_event_t) == 104, "sensor event record");
#endif

// Passes on the result of the module's open. The cast relies on common being the first member of
// the poll device, so that both pointer types name the same address.
static inline int sensors_open(const struct hw_module_t* module, struct sensors_poll_device_t** device) {
  return module->methods->open(module, SENSORS_HARDWARE_POLL, (struct hw_device_t**)device);
}

#ifdef __cplusplus
}
#endif
