// DHCP client and server wrappers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

#include <android/log.h>
#include <cutils/properties.h>
#include <netutils/dhcp.h>

#include "dhcp_ktz/Ktz.h"

// Runs DHCP in separate processes, started through init's control properties or, for the IPv4
// server, by fork and exec, and follows each from a worker thread. A start call ends the previous
// worker, launches a new one and returns at once; callbacks then run on that worker. The atomic
// flags carry state between the caller and the worker, but the callback lists have no lock, so
// callbacks are to be registered before the start. The factories hold one shared object per role
// and address family.
#define CLOG(...) __android_log_print(ANDROID_LOG_INFO, "lease_client", __VA_ARGS__)
#define SLOG(...) __android_log_print(ANDROID_LOG_INFO, "lease_server", __VA_ARGS__)

namespace {

char* dup_text(const char* s) { return s ? strdup(s) : nullptr; }

void usleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Checks the property up to 5 x seconds + 1 times (at least twice), 200 ms apart. It matches
// when it has a non-empty value equal to expected (any value when expected is null). The
// cancel flag, when given, ends the wait early.
bool wait_property(const char* name, const char* expected, int seconds,
                   const std::atomic<bool>* cancel = nullptr, char* out = nullptr) {
  // The last check is not followed by a sleep: 10 seconds gives 51 checks with 50 pauses of 200
  // ms, and 0 seconds still gives 2 checks.
  int tries = std::max(2, 5 * seconds + 1);
  for (int i = 0; i < tries; ++i) {
    if (cancel && cancel->load()) return false;
    char v[PROPERTY_VALUE_MAX];
    if (property_get(name, v, "") > 0 && (expected == nullptr || strcmp(v, expected) == 0)) {
      // Copies the whole buffer, so out must have room for PROPERTY_VALUE_MAX bytes.
      if (out) memcpy(out, v, sizeof v);
      return true;
    }
    if (i + 1 < tries) usleep_ms(200);
  }
  return false;
}

bool prop_is(const char* name, const char* value) {
  char v[PROPERTY_VALUE_MAX];
  return property_get(name, v, "") > 0 && strcmp(v, value) == 0;
}

// Runs "busybox ip addr VERB ADDRESS/PREFIX dev IFACE"; the caller has checked the address.
void run_ip_addr(const char* verb, const char* address, int prefix, const char* iface) {
  char cmd[100];
  int n = snprintf(cmd, sizeof cmd, "%s addr %s %s/%d dev %s", "busybox ip", verb, address,
                   prefix, iface);
  if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) return;
  CLOG("cmd:%s", cmd);
  if (system(cmd) != 0) CLOG("system exec failed.\n");
}

}  // namespace

int dhcp_start4(const char* iface) {
  char result[32];
  snprintf(result, sizeof result, "%s.%s.result", "dhcpcd", iface);
  // Cleared before the start, so that a result left by an earlier run is not taken for the new
  // one.
  property_set(result, "");
  char daemon[PROPERTY_VALUE_MAX];
  // For br0 this gives "dhcpcd_br0:br0": init takes the part before the colon as the service name
  // and the rest as its argument.
  snprintf(daemon, sizeof daemon, "%s_%s:%s", "dhcpcd", iface, iface);
  property_set("ctl.start", daemon);
  char svc[PROPERTY_KEY_MAX * 2];
  snprintf(svc, sizeof svc, "init.svc.dhcpcd_%s", iface);
  if (!wait_property(svc, "running", 10)) {
    CLOG("Timed out waiting for dhcpcd to start");
    return -1;
  }
  CLOG("service is running.\n");
  return 0;
}

int get_dhcpcd_runing(const char* iface) {
  char svc[PROPERTY_KEY_MAX * 2];
  snprintf(svc, sizeof svc, "init.svc.dhcpcd_%s", iface);
  return prop_is(svc, "running") ? 0 : -1;
}

namespace Ktz {

// ---- IpConfig ---------------------------------------------------------------------------------
IpConfig::IpConfig() : family(2), texts_{} {}

// Each text is copied, so the caller's buffers may go away afterwards; a null text stays null.
IpConfig::IpConfig(int fam, const char* address, const char* gateway, const char* mask,
                   const char* dns1, const char* dns2)
    : family(fam),
      texts_{dup_text(address), dup_text(gateway), dup_text(mask), dup_text(dns1),
             dup_text(dns2)} {}

IpConfig::~IpConfig() {
  for (char*& t : texts_) free(t);
}

// A null text clears the field, and an option outside ADDRESS to DNS2 is ignored.
void IpConfig::setParam(const char* text, int option) {
  if (option < 0 || option > DNS2) return;
  char* copy = dup_text(text);  // before the free: text may be the stored copy itself
  free(texts_[option]);
  texts_[option] = copy;
}

const char* IpConfig::getParam(int option) const {
  if (option < 0 || option > DNS2) return nullptr;
  return texts_[option];
}

// ---- LeaseClient ------------------------------------------------------------------------------
LeaseClient::LeaseClient(const char* iface) : iface_(dup_text(iface)) {}

// The derived destructors have already joined the worker; this join covers the base class on its
// own. last_ goes only after the join, because the worker replaces it.
LeaseClient::~LeaseClient() {
  cancel_ = true;
  joinWorker();
  free(iface_);
  callbacks_.clear();
  delete last_;
}

void LeaseClient::joinWorker() {
  if (worker_.joinable()) worker_.join();
}

// The list holds plain pointers and does not own them. Registering the same object twice has no
// further effect, so it is called once per event.
void LeaseClient::registerCallback(LeaseClientCallback* cb) {
  if (cb == nullptr || isInList(cb)) return;
  callbacks_.push_back(cb);
}

void LeaseClient::unRegisterCallback(LeaseClientCallback* cb) {
  auto it = std::find(callbacks_.begin(), callbacks_.end(), cb);
  if (it != callbacks_.end()) callbacks_.erase(it);
}

int LeaseClient::isInList(LeaseClientCallback* cb) const {
  return std::find(callbacks_.begin(), callbacks_.end(), cb) != callbacks_.end() ? 1 : 0;
}

void LeaseClient::callbackOnsuccess(IpConfig& config) {
  for (LeaseClientCallback* cb : callbacks_) cb->onSuccess(config);
}

void LeaseClient::callbackOnFailed(int code) {
  for (LeaseClientCallback* cb : callbacks_) cb->onFailed(code);
}

void LeaseClient::reset() {
  stopDhcp();
  callbacks_.clear();
}

// ---- LeaseClient4 -----------------------------------------------------------------------------
LeaseClient4::LeaseClient4() : LeaseClient("br0") {}

// The join has to happen here and not only in the base destructor: the worker runs a member of
// this class, whose part of the object is gone by the time the base destructor runs.
LeaseClient4::~LeaseClient4() {
  cancel_ = true;
  joinWorker();
}

void LeaseClient4::startDhcp() {
  if (iface_ == nullptr) {
    CLOG("interface must be not NULL.\n");
    return;
  }
  // running_ stays 1 after a lease has been obtained, so a new request also stops a client that
  // has finished its work here but whose service is still up.
  if (running_) {
    CLOG("prev request is processing, stop it first\n");
    stopDhcp();
    leaseMissing_ = 1;
  }
  startMonitoringResult();
}

// Returns 1 once the service is seen not to run, and 0 when it still runs or there is no
// interface; in the latter cases running_ is left alone. The worker is only told to end here, and
// the next start or the destructor joins it.
int LeaseClient4::stopDhcp() {
  if (iface_ == nullptr) return 0;
  cancel_ = true;
  dhcp_stop(iface_);
  if (get_dhcpcd_runing(iface_) == 0) return 0;
  running_ = 0;
  leaseMissing_ = 1;
  return 1;
}

void LeaseClient4::startMonitoringResult() {
  // The order matters: the old worker must see the flag and be joined before it is cleared, or it
  // would carry on polling. Assigning to a std::thread that is still joinable would terminate the
  // process.
  cancel_ = true;
  joinWorker();
  cancel_ = false;
  worker_ = std::thread(&LeaseClient4::threadStart, this);
}

// Starts the service, then polls for its result and reports the lease through the callbacks. A
// service that does not come up is reported as -1.
void LeaseClient4::threadStart() {
  std::string iface(iface_);
  leaseMissing_ = 1;
  dhcp_start4(iface.c_str());
  if (get_dhcpcd_runing(iface.c_str()) != 0) {
    callbackOnFailed(-1);
    return;
  }
  running_ = 1;
  // Up to 600 rounds with 200 ms pauses, about 120 s plus the time the calls take. Clearing
  // running_ or setting cancel_ ends the loop at the next round.
  for (int i = 0; i < 600 && running_ && !cancel_; ++i) {
    if (get_dhcpcd_runing(iface.c_str()) == 0) {
      char ip[PROPERTY_VALUE_MAX], gw[PROPERTY_VALUE_MAX], d1[PROPERTY_VALUE_MAX],
          d2[PROPERTY_VALUE_MAX], server[PROPERTY_VALUE_MAX], vendor[PROPERTY_VALUE_MAX],
          domain[PROPERTY_VALUE_MAX], mtu[PROPERTY_VALUE_MAX];
      char* dns[2] = {d1, d2};
      uint32_t prefix = 0, lease = 0;
      if (dhcp_get_results(iface.c_str(), ip, gw, &prefix, dns, server, &lease, vendor, domain,
                           mtu) == 0) {
        in_addr m;
        // Turns the prefix length into a dotted mask: 24 becomes 255.255.255.0.
        m.s_addr = prefixLengthToIpv4Netmask(static_cast<int>(prefix));
        char mask[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &m, mask, sizeof mask);
        IpConfig* config = new IpConfig(2, ip, gw, mask, d1, d2);
        // The fixed address is removed before the leased one is added. The leased text comes from
        // the network side, so it reaches the command line only after isIpv4Text has accepted it.
        run_ip_addr("del", "192.168.1.12", 24, iface.c_str());
        if (isIpv4Text(ip)) run_ip_addr("add", ip, static_cast<int>(prefix), iface.c_str());
        // Callbacks get a reference to an object that last_ owns from here on. It stays valid
        // until the next lease or the client's destruction, so a callback that needs the values
        // for longer must copy them.
        callbackOnsuccess(*config);
        delete last_;
        last_ = config;
        leaseMissing_ = 0;
        return;
      }
    }
    usleep_ms(200);
  }
}

// ---- LeaseClient6 -----------------------------------------------------------------------------
LeaseClient6::LeaseClient6() : LeaseClient("br0") {}

LeaseClient6::~LeaseClient6() {
  cancel_ = true;
  joinWorker();
}

void LeaseClient6::startDhcp() {
  if (iface_ == nullptr) return;
  if (running_) {
    stopDhcp();
    running_ = 0;
    leaseMissing_ = 1;
  }
  // Same hand-over as in LeaseClient4: cancel, join, clear the flag, then start.
  cancel_ = true;
  joinWorker();
  cancel_ = false;
  worker_ = std::thread(&LeaseClient6::threadStart, this);
}

// Sets cancel_ first, so a worker waiting in wait_property gives up at its next check, within
// about 200 ms; the result is that of dhcpv6_stop.
int LeaseClient6::stopDhcp() {
  if (iface_ == nullptr) return 0;
  cancel_ = true;
  int rc = dhcpv6_stop(iface_);
  leaseMissing_ = 1;
  return rc;
}

void LeaseClient6::threadStart() {
  std::string iface(iface_);
  leaseMissing_ = 1;
  char name[PROPERTY_KEY_MAX * 2];
  snprintf(name, sizeof name, "dhcp.ipv6.%s.result", iface.c_str());
  property_set(name, "");
  char daemon[PROPERTY_VALUE_MAX];
  snprintf(daemon, sizeof daemon, "dhcp6c_%s", iface.c_str());
  CLOG("daemon_cmd %s\n", daemon);
  property_set("ctl.start", daemon);
  running_ = 1;
  char svc[PROPERTY_KEY_MAX * 2];
  snprintf(svc, sizeof svc, "init.svc.dhcp6c_%s", iface.c_str());
  // Waits about 2 s for the service and then, below, about 120 s for the result "ok". A time-out
  // and a cancelled wait look the same to the callbacks: both give -6.
  if (!wait_property(svc, "running", 2, &cancel_)) {
    CLOG("service is not running.\n");
    callbackOnFailed(-6);
    return;
  }
  if (!wait_property(name, "ok", 120, &cancel_)) {
    CLOG("wait for result failed.\n");
    callbackOnFailed(-6);
    return;
  }
  char v[PROPERTY_VALUE_MAX];
  for (const char* key : {"ipaddress", "dns1", "dns2"}) {
    snprintf(name, sizeof name, "dhcp.ipv6.%s.%s", iface.c_str(), key);
    property_get(name, v, "");
  }
  snprintf(name, sizeof name, "dhcp.ipv6.%s.leasetime", iface.c_str());
  // The default stays unless the whole text is a number from 0 to 2147483647: "86400" is taken,
  // while "12h" leaves trailing text and is refused.
  long lease = 2147483646;
  if (property_get(name, v, "") > 0) {
    char* end = nullptr;
    long t = strtol(v, &end, 10);
    if (end != v && *end == '\0' && t >= 0 && t <= 2147483647L) lease = t;
  }
  CLOG("(int)leasetime=%d\n", static_cast<int>(lease));
}

// ---- LeaseServer ------------------------------------------------------------------------------
LeaseServer::LeaseServer(const char* iface) : iface_(dup_text(iface)) {}

LeaseServer::~LeaseServer() {
  joinWorker();
  free(iface_);
}

void LeaseServer::joinWorker() {
  if (worker_.joinable()) worker_.join();
}

// Compares dynamic types, not addresses: a second object of a class that is already registered is
// ignored, even if it is a different instance.
void LeaseServer::registerCallback(LeaseServerCallback* cb) {
  if (cb == nullptr) return;
  for (LeaseServerCallback* have : callbacks_)
    if (typeid(*have) == typeid(*cb)) return;
  callbacks_.push_back(cb);
}

void LeaseServer::unRegisterCallback(LeaseServerCallback* cb) {
  auto it = std::find(callbacks_.begin(), callbacks_.end(), cb);
  if (it != callbacks_.end()) callbacks_.erase(it);
}

void LeaseServer::callbackOnSuccess() {
  for (LeaseServerCallback* cb : callbacks_) cb->onSuccess();
}

void LeaseServer::callbackOnFailed() {
  for (LeaseServerCallback* cb : callbacks_) cb->onFailed();
}

// ---- LeaseServer4 -----------------------------------------------------------------------------
LeaseServer4::LeaseServer4() : LeaseServer("br0") { leaseHours_ = 8; }

// Stops dnsmasq as well as the worker, so destroying the object also ends the server.
LeaseServer4::~LeaseServer4() { stopServer(); }

void LeaseServer4::setDhcpRange(const char**, unsigned) {}

void LeaseServer4::startServer() {
  if (iface_ == nullptr) return;
  joinWorker();
  worker_ = std::thread(&LeaseServer4::threadStart, this);
}

// Builds the command line, forks dnsmasq and learns through the status pipe whether the exec
// worked. On success the child's pid and the write end of its input pipe are kept for stopServer.
void LeaseServer4::threadStart() {
  // Everything the child needs is prepared here: between fork and exec the child of a
  // threaded process only duplicates descriptors and executes.
  char start[16] = "192.168.1.2", end[16] = "192.168.1.254";
  char v[PROPERTY_VALUE_MAX];
  if (property_get("persist.sys.dhcp.iprange", v, "") > 0) {
    SLOG("persist.sys.dhcp.iprange: %s", v);
    char a[16], b[16];
    // Parsed into temporaries, so a malformed property leaves both default addresses in place.
    if (parseIpRange(v, a, sizeof a, b, sizeof b)) {
      SLOG("result: %s", a);
      SLOG("result: %s", b);
      memcpy(start, a, sizeof a);
      memcpy(end, b, sizeof b);
    }
  }
  char range[64];
  snprintf(range, sizeof range, "--dhcp-range=%s,%s,%dh", start, end, leaseHours_);
  const char* path = "/system/bin/dnsmasq";
  char* const argv[] = {const_cast<char*>(path), const_cast<char*>("--keep-in-foreground"),
                        const_cast<char*>("--no-resolv"), const_cast<char*>("--no-poll"),
                        const_cast<char*>("--dhcp-authoritative"),
                        const_cast<char*>("--dhcp-option-force=43,kt2200"),
                        const_cast<char*>("--pid-file"), const_cast<char*>(""), range, nullptr};

  int fds[2];
  // Close-on-exec keeps these descriptors out of dnsmasq; the read end reaches it only as the copy
  // that dup2 puts on descriptor 0.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SLOG("pipe failed (%s)", strerror(errno));
    return;
  }
  int status[2];  // carries the exec error of the child; closes on a successful exec
  if (pipe2(status, O_CLOEXEC) != 0) {
    SLOG("pipe failed (%s)", strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    SLOG("fork failed (%s)", strerror(errno));
    close(fds[0]);
    close(fds[1]);
    close(status[0]);
    close(status[1]);
    callbackOnFailed();
    return;
  }
  if (pid == 0) {
    // dnsmasq starts with default signal handling and nothing blocked: the launcher blocks
    // its ending signals, and a stop must reach dnsmasq as well.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      // The system does not allow the handling of these two signals to be changed.
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (dup2(fds[0], 0) < 0) err = errno;
    if (err == 0) {
      execv(path, argv);
      err = errno;
    }
    ssize_t w = write(status[1], &err, sizeof err);
    (void)w;
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which must not
    // run or be flushed twice.
    _exit(127);
  }
  close(fds[0]);
  // The parent's own write end must be closed before the read, or the read would never see end of
  // file after a successful exec.
  close(status[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(status[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  // A full int is the child's errno, so the exec failed; end of file gives 0 and means dnsmasq is
  // running. The failed child is reaped here and child_ is not set.
  if (n == static_cast<ssize_t>(sizeof err)) {
    SLOG("execl failed (%s)", strerror(err));
    waitpid(pid, nullptr, 0);
    close(fds[1]);
    failed_ = 1;
    callbackOnFailed();
    return;
  }
  child_ = pid;
  // Held open for as long as the server runs, so that dnsmasq does not see end of file on its
  // standard input.
  pipeWrite_ = fds[1];
  failed_ = 0;
  callbackOnSuccess();
  SLOG("Tethering services running");
}

// Joins first, because the worker sets child_ and pipeWrite_, and a stop during a start must see
// the final values. It must not be called from a callback, as the worker would then join itself.
int LeaseServer4::stopServer() {
  joinWorker();
  // Also protects the kill below: a pid of -1 would address every process that may be signalled. A
  // repeated stop ends here with 0.
  if (child_ <= 0) return 0;
  kill(child_, SIGTERM);
  // Waits until dnsmasq is gone, so no zombie remains; a wait interrupted by a signal is repeated.
  while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
  int rc = close(pipeWrite_);
  pipeWrite_ = -1;
  child_ = -1;
  return rc;
}

// ---- LeaseServer6 -----------------------------------------------------------------------------
LeaseServer6::LeaseServer6() : LeaseServer("br0") {}

LeaseServer6::~LeaseServer6() { stopServer(); }

void LeaseServer6::startServer() {
  cancel_ = true;
  joinWorker();
  cancel_ = false;
  worker_ = std::thread(&LeaseServer6::threadStart, this);
}

// failed_ reads 1 until init reports the service as running, so failed() also returns 1 while the
// start is still pending. A cancelled wait is reported as a failure.
void LeaseServer6::threadStart() {
  failed_ = 1;
  char daemon[PROPERTY_VALUE_MAX];
  snprintf(daemon, sizeof daemon, "dhcp6s_%s", iface_);
  SLOG("daemon_cmd %s\n", daemon);
  property_set("ctl.start", daemon);
  char svc[PROPERTY_KEY_MAX * 2];
  snprintf(svc, sizeof svc, "init.svc.dhcp6s_%s", iface_);
  // 601 checks, 200 ms apart.
  if (wait_property(svc, "running", 120, &cancel_)) {
    failed_ = 0;
    callbackOnSuccess();
  } else {
    failed_ = 1;
    callbackOnFailed();
  }
}

// Cancels and joins before asking init to stop the service, so that a late worker cannot start it
// again or reset failed_ to 0 afterwards.
int LeaseServer6::stopServer() {
  cancel_ = true;
  joinWorker();
  failed_ = 1;
  char daemon[PROPERTY_VALUE_MAX];
  snprintf(daemon, sizeof daemon, "dhcp6s_%s", iface_);
  SLOG("daemon_cmd %s\n", daemon);
  property_set("ctl.stop", daemon);
  return 0;
}

// ---- Factories --------------------------------------------------------------------------------
namespace {
// Guards the four pointers below, not the use of the objects. The destroy functions hold it while
// a destructor joins its worker, so a callback must not call the factories.
std::mutex g_factory_lock;
LeaseClient4* g_client4 = nullptr;
LeaseClient6* g_client6 = nullptr;
LeaseServer4* g_server4 = nullptr;
LeaseServer6* g_server6 = nullptr;
}  // namespace

// Family 2 is IPv4 and 10 is IPv6; another value gives null. Repeated calls return the same
// object, which the factory owns, so callers must not delete it.
LeaseClient* LeaseClientFactory::createLeaseClient(int family) {
  std::lock_guard<std::mutex> lock(g_factory_lock);
  if (family == 2) {
    if (!g_client4) g_client4 = new LeaseClient4();
    return g_client4;
  }
  if (family == 10) {
    if (!g_client6) g_client6 = new LeaseClient6();
    return g_client6;
  }
  return nullptr;
}

void LeaseClientFactory::destroyLeaseClient(int family) {
  std::lock_guard<std::mutex> lock(g_factory_lock);
  if (family == 2) {
    // The destructor only ends the worker, so the platform's client is stopped here first.
    if (g_client4) dhcp_stop("br0");
    delete g_client4;
    g_client4 = nullptr;
  } else if (family == 10) {
    delete g_client6;
    g_client6 = nullptr;
  }
}

LeaseServer* LeaseServerFactory::createLeaseServer(int family) {
  std::lock_guard<std::mutex> lock(g_factory_lock);
  if (family == 2) {
    if (!g_server4) g_server4 = new LeaseServer4();
    return g_server4;
  }
  if (family == 10) {
    if (!g_server6) g_server6 = new LeaseServer6();
    return g_server6;
  }
  return nullptr;
}

// Deleting the server stops it through its destructor, so no separate stopServer call is needed.
// Pointers obtained earlier are invalid afterwards, and the next create makes a new object without
// callbacks.
void LeaseServerFactory::destroyLeaseServer(int family) {
  std::lock_guard<std::mutex> lock(g_factory_lock);
  if (family == 2) {
    delete g_server4;
    g_server4 = nullptr;
  } else if (family == 10) {
    delete g_server6;
    g_server6 = nullptr;
  }
}

}  // namespace Ktz
