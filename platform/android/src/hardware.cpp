/*
 * Finds a hardware module by id, loads its library and hands out the record it exports. The file
 * for the board's ro.hardware value is preferred over the "default" one. The first readable file
 * decides: if it fails to load or its record does not match, the call fails without trying the
 * other.
 */
#include "hardware/hardware.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <android/log.h>
#include <cutils/properties.h>

namespace {

// Where the modules live; BOARD_HW_MODULE_DIR points tests elsewhere.
std::string module_dir() {
  const char* d = getenv("BOARD_HW_MODULE_DIR");
  return d != nullptr && *d != '\0' ? d : "/system/lib/hw";
}

// Letters, digits, '_' and '-' alone pass, so neither an id nor a property value can bring a '/'
// or '.' into the path.
bool safe_name(const char* s) {
  if (s == nullptr || *s == '\0' || strlen(s) > 64) return false;
  for (; *s; ++s)
    if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') || *s == '_' ||
          *s == '-'))
      return false;
  return true;
}

}  // namespace

extern "C" int hw_get_module(const char* id, const struct hw_module_t** module) {
  if (!safe_name(id) || module == nullptr) return -EINVAL;
  char variant[PROPERTY_VALUE_MAX] = "";
  property_get("ro.hardware", variant, "");
  std::string path;
  for (const char* v : {static_cast<const char*>(variant), "default"}) {
    // An unset ro.hardware leaves variant empty, which is skipped here.
    if (!safe_name(v)) continue;
    std::string p = module_dir() + "/" + id + "." + v + ".so";
    if (access(p.c_str(), R_OK) == 0) {
      path = p;
      break;
    }
  }
  if (path.empty()) return -ENOENT;
  void* dso = dlopen(path.c_str(), RTLD_NOW);
  if (dso == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, "HAL", "load: module=%s %s", path.c_str(), dlerror());
    return -EINVAL;
  }
  auto* hmi = static_cast<struct hw_module_t*>(dlsym(dso, HAL_MODULE_INFO_SYM_AS_STR));
  if (hmi == nullptr || hmi->tag != HARDWARE_MODULE_TAG || hmi->id == nullptr || strcmp(hmi->id, id) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, "HAL", "load: module=%s has no valid %s record", path.c_str(),
                        HAL_MODULE_INFO_SYM_AS_STR);
    dlclose(dso);
    return -EINVAL;
  }
  // The library stays loaded on success, since the record handed out lies inside it.
  hmi->dso = dso;
  *module = hmi;
  return 0;
}
