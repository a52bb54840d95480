// DHCP client and server wrappers for the bridge interface: the platform's IPv4/IPv6 client
// services, the IPv6 server service and dnsmasq as the IPv4 server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// Clears the client's result, asks init to start "dhcpcd_<iface>" and waits up to 10 s for it
// to run. 0 when running, -1 on time-out.
int dhcp_start4(const char* iface);
// 0 when "init.svc.dhcpcd_<iface>" reads "running", else -1.
int get_dhcpcd_runing(const char* iface);

namespace Ktz {

class IpConfig {
 public:
  enum OPTIONS { ADDRESS = 0, GATEWAY = 1, MASK = 2, DNS1 = 3, DNS2 = 4 };

  IpConfig();
  IpConfig(int family, const char* address, const char* gateway, const char* mask,
           const char* dns1, const char* dns2);
  IpConfig(const IpConfig&) = delete;
  IpConfig& operator=(const IpConfig&) = delete;
  virtual ~IpConfig();

  void setParam(const char* text, int option);
  const char* getParam(int option) const;

  int family;

 private:
  char* texts_[5];
};

class LeaseClientCallback {
 public:
  virtual void onSuccess(IpConfig& config) = 0;
  virtual void onFailed(int code) = 0;
  virtual ~LeaseClientCallback() = default;
};

class LeaseServerCallback {
 public:
  virtual void onSuccess() = 0;
  virtual void onFailed() = 0;
  virtual ~LeaseServerCallback() = default;
};

class LeaseClient {
 public:
  virtual void startDhcp() = 0;
  virtual int stopDhcp() = 0;
  virtual ~LeaseClient();

  void registerCallback(LeaseClientCallback* cb);
  void unRegisterCallback(LeaseClientCallback* cb);
  int isInList(LeaseClientCallback* cb) const;
  void callbackOnsuccess(IpConfig& config);
  void callbackOnFailed(int code);
  void reset();

 protected:
  explicit LeaseClient(const char* iface);
  // Ends a previous worker (already told to stop) before a new one starts.
  void joinWorker();

  char* iface_ = nullptr;
  std::vector<LeaseClientCallback*> callbacks_;
  std::thread worker_;
  std::atomic<int> leaseMissing_{1};
  IpConfig* last_ = nullptr;
  std::atomic<int> running_{0};
  std::atomic<bool> cancel_{false};  // a stop asked the worker to end
};

class LeaseClient4 : public LeaseClient {
 public:
  LeaseClient4();
  void startDhcp() override;
  int stopDhcp() override;
  ~LeaseClient4() override;

 private:
  void startMonitoringResult();
  void threadStart();
};

class LeaseClient6 : public LeaseClient {
 public:
  LeaseClient6();
  void startDhcp() override;
  int stopDhcp() override;
  ~LeaseClient6() override;

 private:
  void threadStart();
};

class LeaseServer {
 public:
  virtual ~LeaseServer();
  virtual void startServer() = 0;
  virtual int stopServer() = 0;

  void registerCallback(LeaseServerCallback* cb);
  void unRegisterCallback(LeaseServerCallback* cb);
  void callbackOnSuccess();
  void callbackOnFailed();
  int failed() const { return failed_; }

 protected:
  explicit LeaseServer(const char* iface);
  void joinWorker();

  char* iface_ = nullptr;
  std::vector<LeaseServerCallback*> callbacks_;
  std::thread worker_;
  std::atomic<int> failed_{0};
  pid_t child_ = -1;
  int pipeWrite_ = -1;
  int leaseHours_ = 0;
};

class LeaseServer4 : public LeaseServer {
 public:
  LeaseServer4();
  ~LeaseServer4() override;
  void startServer() override;
  int stopServer() override;
  void setLeaseTime(int hours) { leaseHours_ = hours; }
  void setDhcpRange(const char** ranges, unsigned count);
  pid_t childPid() const { return child_; }

 private:
  void threadStart();
};

class LeaseServer6 : public LeaseServer {
 public:
  LeaseServer6();
  ~LeaseServer6() override;
  void startServer() override;
  int stopServer() override;

 private:
  void threadStart();
  std::atomic<bool> cancel_{false};
};

class LeaseClientFactory {
 public:
  static LeaseClient* createLeaseClient(int family);
  static void destroyLeaseClient(int family);
};

class LeaseServerFactory {
 public:
  static LeaseServer* createLeaseServer(int family);
  static void destroyLeaseServer(int family);
};

// Parsing of outside values (the DHCP lease, the range property).
// True when text is a numeric dotted IPv4 address.
bool isIpv4Text(const char* text);
// Splits "start:end" (further parts ignored) into two dotted IPv4 addresses; false (outputs
// untouched) unless both are valid. Each output holds at least 16 bytes.
bool parseIpRange(const char* text, char* start, size_t start_size, char* end, size_t end_size);

}  // namespace Ktz
