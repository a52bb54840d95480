// Minimal hardware-module interface of the board's platform: a module is a shared library
// "/system/lib/hw/<id>.<variant>.so" exporting its module record under the name "HMI".
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HARDWARE_MODULE_TAG 0x48574D54  // 'HWMT'
#define HARDWARE_DEVICE_TAG 0x48574454  // 'HWDT'
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

struct hw_module_methods_t {
  int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
};

struct hw_module_t {
  uint32_t tag;
  uint16_t module_api_version;
  uint16_t hal_api_version;
  const char* id;
  const char* name;
  const char* author;
  struct hw_module_methods_t* methods;
  void* dso;
};

struct hw_device_t {
  uint32_t tag;
  uint32_t version;
  struct hw_module_t* module;
  int (*close)(struct hw_device_t* device);
};

// Loads the module of an id: the variant named by the property "ro.hardware" when that
// library exists, else "default". 0 with *module set, or a negated errno.
int hw_get_module(const char* id, const struct hw_module_t** module);

#ifdef __cplusplus
}
#endif
