/*
 * Lets board tests talk to the running daemon over its Unix socket and watch the system around it.
 * A client holds one connection: requests are built as little-endian records and sent whole, and
 * answers come back as lists of words with the length first. A connection must be open before
 * anything is sent. The other helpers poll process data, the log and the simulated radio daemon
 * until a condition holds or a deadline passes.
 */
#include "board_client.h"

#include <dirent.h>
#include <dwp/dwp_records.h>
#include <poll.h>
#include <rildsim/ctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace dwptest {

namespace {

// Monotonic time, so setting the wall clock during a test does not move a deadline.
int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads exactly n bytes before the deadline.
bool readFull(int fd, uint8_t* p, size_t n, int64_t deadline, bool* eos) {
  *eos = false;
  while (n > 0) {
    int left = static_cast<int>(deadline - nowMs());
    if (left <= 0) return false;
    struct pollfd pf {fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline test above ends the
    // loop.
    if (poll(&pf, 1, left) <= 0) continue;
    ssize_t r = ::read(fd, p, n);
    // *eos is set only when the connection has ended or failed. On a plain timeout it stays false,
    // which is how closedByPeer tells the two apart.
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
      *eos = true;
      return false;
    }
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  return true;
}

}  // namespace

std::vector<uint8_t> requestRecord(int32_t id, int32_t serial, const std::vector<std::string>& params) {
  std::vector<uint8_t> buf(dwp::kRecordBufferSize);
  // Writing starts at byte 4 to leave room for the length, which finish_request fills in at the
  // end. Without parameters the record is 16 bytes.
  dwp::RecordWriter w = dwp::record_writer(buf.data(), buf.size(), 4, dwp::kClientStringBound);
  dwp::writer_put_int(&w, id);
  dwp::writer_put_int(&w, serial);
  dwp::writer_put_int(&w, static_cast<int32_t>(params.size()));
  for (const auto& p : params) {
    // "#5" is sent as the integer 5, other texts as strings. A lone "#" is a string too.
    if (p.size() > 1 && p[0] == '#') dwp::writer_put_int(&w, std::stoi(p.substr(1)));
    else dwp::writer_put_string(&w, p.data(), p.size());
  }
  dwp::finish_request(buf.data(), w.len);
  buf.resize(w.len);
  return buf;
}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::connect(int deadline_ms) {
  close();
  int64_t deadline = nowMs() + deadline_ms;
  for (;;) {
    // Each attempt takes a new socket, because one whose connect failed cannot be relied on for
    // another try. The deadline is tested after the attempt, so at least one is made.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/tmp/dwp_socket_server", sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
    if (nowMs() > deadline) return false;
    usleep(20000);
  }
}

bool Client::sendBytes(const std::vector<uint8_t>& b) {
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
  // test. A partial send counts as failure.
  return fd_ >= 0 && ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

bool Client::send(int32_t id, int32_t serial, const std::vector<std::string>& params) {
  return sendBytes(requestRecord(id, serial, params));
}

Words Client::next(int timeout_ms) {
  int64_t deadline = nowMs() + timeout_ms;
  uint8_t head[4];
  bool eos = false;
  if (!readFull(fd_, head, 4, deadline, &eos)) return {};
  int32_t len = dwp::get_le32(head);
  // The range check comes before the length is used to size the buffer.
  if (len < 0 || len > 65536) return {};
  std::vector<uint8_t> body(static_cast<size_t>(len));
  if (!readFull(fd_, body.data(), body.size(), deadline, &eos)) return {};
  Words w{len};
  // Only whole words are kept: a length of 10 gives two words after the length.
  for (size_t i = 0; i + 4 <= body.size(); i += 4) w.push_back(dwp::get_le32(body.data() + i));
  return w;
}

bool Client::closedByPeer(int timeout_ms) {
  int64_t deadline = nowMs() + timeout_ms;
  uint8_t buf[256];
  for (;;) {
    bool eos = false;
    // Bytes that arrive meanwhile are read and thrown away, so use this only when no more answers
    // are wanted.
    readFull(fd_, buf, 1, deadline, &eos);
    if (eos) return true;
    if (nowMs() > deadline) return false;
  }
}

Words Client::call(int32_t id, int32_t serial, const std::vector<std::string>& params) {
  if (!send(id, serial, params)) return {};
  for (;;) {
    Words w = next();
    // Empty means that no record came in time or the connection ended. The wait starts anew for
    // each record that is skipped.
    if (w.empty()) return w;
    // Unsolicited records may come between.
    if (w.size() >= 3 && w[1] == id && w[2] == serial) return w;
  }
}

bool connectWorking(Client* c, int deadline_ms) {
  int64_t deadline = nowMs() + deadline_ms;
  for (int serial = 1; nowMs() < deadline; ++serial) {
    if (!c->connect(static_cast<int>(deadline - nowMs()))) return false;
    // An accepted connection does not yet show that the daemon answers, so a real request must
    // succeed. Each round uses a new connection and serial: 9001, 9002 and so on.
    if (!c->call(62, 9000 + serial).empty()) return true;
  }
  return false;
}

bool waitFor(const std::function<bool()>& pred, int timeout_ms) {
  int64_t deadline = nowMs() + timeout_ms;
  for (;;) {
    if (pred()) return true;
    if (nowMs() > deadline) return false;
    usleep(20000);
  }
}

pid_t pidOf(const std::string& comm) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not process numbers, such as "self". If several processes share the
    // name, the last one read wins.
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(f, name) && name == comm) found = static_cast<pid_t>(pid);
  }
  closedir(d);
  return found;
}

long rssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  // No VmRSS line was found, for instance because the process is gone.
  return -1;
}

size_t logCount(const std::string& text) {
  std::ifstream f("/dev/log/main");
  std::string line;
  size_t n = 0;
  while (std::getline(f, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

bool logContains(const std::string& text) { return logCount(text) > 0; }

bool rildStatus(bool* connected, int* accepted) {
  std::string st;
  if (!rildsim::ctl("status", &st)) return false;
  int c = 0;
  if (std::sscanf(st.c_str(), "OK connected=%d accepted=%d", &c, accepted) != 2) return false;
  *connected = c != 0;
  return true;
}

bool waitRilConnected(int after, int timeout_ms) {
  return waitFor([after] {
    bool c = false;
    // after is the accepted count noted earlier: with 2, only a third connection that is still up
    // ends the wait.
    int a = 0;
    return rildStatus(&c, &a) && c && a > after;
  }, timeout_ms);
}

std::string fourteenInts(int first, int ninth, int fourteenth) {
  std::string s;
  for (int i = 1; i <= 14; ++i)
    s += " i:" + std::to_string(i == 1 ? first : i == 9 ? ninth : i == 14 ? fourteenth : 0);
  return s;
}

}  // namespace dwptest
