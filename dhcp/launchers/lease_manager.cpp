// LeaseManager: picks the bridge's DHCP role from the role setting and the device type and
// starts the server or the client launcher as an init service.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <android/log.h>
#include <board/board_rt.h>
#include <cutils/properties.h>

#include "ending_signals.h"

#define LOG(...) __android_log_print(ANDROID_LOG_INFO, "lease_manager", __VA_ARGS__)

namespace {

// The launcher service this manager started last; it goes when the manager is stopped.
const char* s_started = nullptr;

void stop_service(const char* name) {
  LOG("%s_stop", name);
  LOG("%s_stop daemon: %s", name, name);
  property_set("ctl.stop", name);
  if (s_started != nullptr && strcmp(s_started, name) == 0) s_started = nullptr;
}

void start_service(const char* name) {
  char state[PROPERTY_KEY_MAX];
  snprintf(state, sizeof state, "init.svc.%s", name);
  LOG("%s_start", name);
  LOG("%s_start daemon: %s", name, name);
  LOG("%s_start result_prop_name: %s", name, state);
  if (strcmp(name, "LeaseClient") == 0 && chmod("/data/etc/bridge_ip", 0664) != 0)
    LOG("chmod /data/etc/bridge_ip failed");
  property_set("ctl.start", name);
  s_started = name;
  for (int i = 0; i < 51; ++i) {
    char v[PROPERTY_VALUE_MAX];
    if (property_get(state, v, "") > 0 && strcmp(v, "running") == 0) {
      LOG("%s is running.", name);
      return;
    }
    if (i < 50) usleep(200 * 1000);
  }
  LOG("Timed out waiting for %s to start", name);
}

void act(const char* mode, const char* type) {
  bool m0 = strcmp(mode, "0") == 0, m1 = strcmp(mode, "1") == 0, m2 = strcmp(mode, "2") == 0;
  bool t1 = strcmp(type, "1") == 0, t2 = strcmp(type, "2") == 0;
  if (m0) {
    stop_service("LeaseServer");
    stop_service("LeaseClient");
  } else if (m1 && t1) {
    stop_service("LeaseClient");
    start_service("LeaseServer");
  } else if (((m1 || m2) && t2) || (m2 && t1)) {
    stop_service("LeaseServer");
    start_service("LeaseClient");
  }
}

}  // namespace

int main() {
  // Ending signals are taken in the main loop, so that the launcher it started stops with it.
  const sigset_t ending = launcher::block_ending_signals();
  LOG("LeaseManager start");
  char mode[PROPERTY_VALUE_MAX];
  if (property_get("persist.sys.dhcp.mode", mode, "") > 0)
    LOG("persist.sys.dhcp.mode: %s", mode);
  char last[100] = "";
  for (;;) {
    char type[PROPERTY_VALUE_MAX];
    if (property_get("persist.device.type", type, "") > 0) {
      LOG("device_type: %s", type);
      LOG("last_device_type: %s", last);
      if (strcmp(type, last) != 0) {
        snprintf(last, sizeof last, "%s", type);
        LOG("server_change dhcp_mode: %s, device_type: %s", mode, type);
        act(mode, type);
      }
    }
    if (launcher::ended_within(ending, 5000)) break;
  }
  if (s_started != nullptr) stop_service(s_started);
  LOG("LeaseManager end");
  return 0;
}
