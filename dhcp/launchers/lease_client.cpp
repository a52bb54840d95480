// LeaseClient: runs the IPv4 DHCP client on the bridge and logs the lease it gets.
#include <android/log.h>

#include "dhcp_ktz/Ktz.h"
#include "ending_signals.h"

// Blocks the ending signals before the client creates its worker thread, which inherits the mask,
// so that only main's wait takes them. The lease is logged from that worker through the callback,
// while main sleeps until it is told to end and then stops and destroys the client.
#define LOG(...) __android_log_print(ANDROID_LOG_INFO, "lease_client", __VA_ARGS__)

namespace {

// getParam returns null for a field that was not set, and %s must not be given null.
const char* text(const char* s) { return s ? s : ""; }

class ClientCallback : public Ktz::LeaseClientCallback {
 public:
  void onSuccess(Ktz::IpConfig& c) override {
    LOG("ip: %s\n", text(c.getParam(Ktz::IpConfig::ADDRESS)));
    LOG("gw: %s\n", text(c.getParam(Ktz::IpConfig::GATEWAY)));
    LOG("mask: %s\n", text(c.getParam(Ktz::IpConfig::MASK)));
    LOG("dns1: %s\n", text(c.getParam(Ktz::IpConfig::DNS1)));
    LOG("dns2: %s\n", text(c.getParam(Ktz::IpConfig::DNS2)));
  }
  void onFailed(int code) override { LOG("error code: %d\n", code); }
};

}  // namespace

int main() {
  const sigset_t ending = launcher::block_ending_signals();

  Ktz::LeaseClient* client = Ktz::LeaseClientFactory::createLeaseClient(2);
  if (client == nullptr) return 1;
  // The client keeps only a pointer to this object, so it must outlive the worker, which
  // destroyLeaseClient joins.
  ClientCallback callback;
  client->registerCallback(&callback);
  client->startDhcp();
  launcher::wait_for_end(ending);
  client->stopDhcp();
  Ktz::LeaseClientFactory::destroyLeaseClient(2);
  return 0;
}
