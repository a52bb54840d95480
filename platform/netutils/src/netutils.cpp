// Host build of the platform's DHCP client control: the client runs as an init service and
// publishes its lease in "dhcp.<iface>.*" properties.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <cutils/properties.h>

#include "netutils/dhcp.h"

namespace {

// With an empty default, property_get returns the value's length, so a missing property and an
// empty one both give false.
bool get(const char* iface, const char* key, char* out) {
  char name[PROPERTY_KEY_MAX * 2];
  snprintf(name, sizeof name, "dhcp.%s.%s", iface, key);
  return property_get(name, out, "") > 0;
}

// Asks init to stop the service and waits (up to 5 s) until it no longer runs.
int stop_service(const char* svc) {
  // Any state other than "running" counts as stopped, a missing property included; 50 polls 100 ms
  // apart make up the 5 s limit.
  if (property_set("ctl.stop", svc) != 0) return -1;
  char name[PROPERTY_KEY_MAX * 2];
  snprintf(name, sizeof name, "init.svc.%s", svc);
  for (int i = 0; i < 50; ++i) {
    char v[PROPERTY_VALUE_MAX];
    if (property_get(name, v, "") <= 0 || strcmp(v, "running") != 0) return 0;
    usleep(100 * 1000);
  }
  return -1;
}

}  // namespace

extern "C" int dhcp_get_results(const char* iface, char* ipaddr, char* gateway,
                                uint32_t* prefixLength, char* dns[], char* server, uint32_t* lease,
                                char* vendorInfo, char* domain, char* mtu) {
  if (iface == nullptr || strlen(iface) > 16) return -1;
  char v[PROPERTY_VALUE_MAX];
  // Nothing is written to the caller's buffers before this check. Address and mask are mandatory
  // too, while the later fields fall back to empty text or 0.
  if (!get(iface, "result", v) || strcmp(v, "ok") != 0) return -1;
  if (!get(iface, "ipaddress", ipaddr)) return -1;
  if (!get(iface, "mask", v) || netutils_parse_prefix(v, prefixLength) != 0) return -1;
  if (!get(iface, "gateway", gateway)) gateway[0] = '\0';
  if (!get(iface, "dns1", dns[0])) dns[0][0] = '\0';
  if (!get(iface, "dns2", dns[1])) dns[1][0] = '\0';
  if (!get(iface, "server", server)) server[0] = '\0';
  *lease = 0;
  if (get(iface, "leasetime", v)) {
    unsigned long t = 0;
    char* end = nullptr;
    t = strtoul(v, &end, 10);
    // Only a fully numeric text is taken, so "3600s" leaves the lease at 0.
    if (end != v && *end == '\0' && t <= 0xFFFFFFFFul) *lease = static_cast<uint32_t>(t);
  }
  if (!get(iface, "vendorInfo", vendorInfo)) vendorInfo[0] = '\0';
  if (!get(iface, "domain", domain)) domain[0] = '\0';
  if (!get(iface, "mtu", mtu)) mtu[0] = '\0';
  return 0;
}

extern "C" int dhcp_stop(const char* iface) {
  if (iface == nullptr || strlen(iface) > 16) return -1;
  char svc[PROPERTY_KEY_MAX];
  snprintf(svc, sizeof svc, "dhcpcd_%s", iface);
  char result[PROPERTY_KEY_MAX * 2];
  snprintf(result, sizeof result, "dhcp.%s.result", iface);
  int rc = stop_service(svc);
  // Cleared even when the stop timed out, and after the wait, so an "ok" published while stopping
  // is wiped as well.
  property_set(result, "");
  return rc;
}

extern "C" int dhcpv6_stop(const char* iface) {
  if (iface == nullptr || strlen(iface) > 16) return -1;
  char svc[PROPERTY_KEY_MAX];
  snprintf(svc, sizeof svc, "dhcp6c_%s", iface);
  return stop_service(svc);
}
