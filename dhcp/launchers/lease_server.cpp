// LeaseServer: runs the IPv4 DHCP server on the bridge until init stops it.
#include <android/log.h>

#include "dhcp_ktz/Ktz.h"
#include "ending_signals.h"

#define LOG(...) __android_log_print(ANDROID_LOG_INFO, "lease_server", __VA_ARGS__)

namespace {

class ServerCallback : public Ktz::LeaseServerCallback {
 public:
  void onSuccess() override { LOG("LeaseServerCallback::onSuccess\n"); }
  void onFailed() override { LOG("LeaseServerCallback::onFailed\n"); }
};

}  // namespace

int main() {
  // Ending signals are taken here, so that dnsmasq is stopped with the launcher.
  const sigset_t ending = launcher::block_ending_signals();

  Ktz::LeaseServer* server = Ktz::LeaseServerFactory::createLeaseServer(2);
  LOG("server %s NULL.", server ? "not" : "is");
  if (server == nullptr) return 1;
  ServerCallback callback;
  server->registerCallback(&callback);
  server->startServer();
  launcher::wait_for_end(ending);
  Ktz::LeaseServerFactory::destroyLeaseServer(2);
  return 0;
}
