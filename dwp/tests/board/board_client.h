// Raw telephony interface clients and board helpers for the in-board tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dwptest {

using Words = std::vector<int32_t>;

// Parameters of a request: "#N" an integer, anything else a string.
std::vector<uint8_t> requestRecord(int32_t id, int32_t serial, const std::vector<std::string>& params);

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Connects to "/tmp/dwp_socket_server", retrying until deadline_ms.
  bool connect(int deadline_ms = 20000);
  bool send(int32_t id, int32_t serial, const std::vector<std::string>& params = {});
  bool sendBytes(const std::vector<uint8_t>& b);
  // The next record's words from the length word on; empty on time-out or end of stream.
  Words next(int timeout_ms = 10000);
  // True when the daemon closed the connection within timeout_ms (records before it skipped).
  bool closedByPeer(int timeout_ms = 10000);
  // A request answered within the time-out: the answer's words, else empty.
  Words call(int32_t id, int32_t serial, const std::vector<std::string>& params = {});
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// A client that completed one round trip (retried while dwps still drops it).
bool connectWorking(Client* c, int deadline_ms = 30000);

// Polls pred every 20 ms until it holds or timeout_ms passes.
bool waitFor(const std::function<bool()>& pred, int timeout_ms = 20000);
pid_t pidOf(const std::string& comm);
long rssKb(pid_t pid);
// Lines of /dev/log/main that contain text.
size_t logCount(const std::string& text);
bool logContains(const std::string& text);
// rild-sim's connection state and the number of connections it accepted.
bool rildStatus(bool* connected, int* accepted);
// Waits until rild-sim has a connection from dwps again after `after` accepted ones.
bool waitRilConnected(int after = 0, int timeout_ms = 30000);
std::string fourteenInts(int first, int ninth, int fourteenth);

}  // namespace dwptest
