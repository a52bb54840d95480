// Client side of the modem link: packets over the modem socket and the shared state page.
#include "tav/msim_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace msim {
namespace {

// Reaches the modem in two ways: packets over a Unix socket, and a state page mapped from a file
// in the same folder. Connecting includes a hello exchange built on the packet send and receive
// functions, and the caller owns the descriptor it gets back. The state page is mapped once and
// shared by later callers. Both routes retry every 50 ms until the caller's wait runs out.
void sleep_ms(int ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The steady clock keeps deadlines right when the wall clock is changed.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const std::string& dir() {
  // The variable is read once, so later changes have no effect. A relative path is ignored in
  // favour of the built-in folder.
  static const std::string d = [] {
    const char* env = getenv("TAV_MSIM_DIR");
    return std::string(env != nullptr && env[0] == '/' ? env : TAV_MSIM_DIR);
  }();
  return d;
}

std::string node(const char* name) { return dir() + "/" + name; }

bool send_packet(int fd, const Header& head, const void* payload, size_t length) {
  if (length > kMaxPayload) return false;
  Header h = head;
  h.magic = kMagic;
  h.length = static_cast<uint32_t>(length);
  struct iovec iov[2];
  iov[0].iov_base = &h;
  iov[0].iov_len = sizeof(h);
  iov[1].iov_base = const_cast<void*>(payload);
  iov[1].iov_len = length;
  struct msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = length > 0 ? 2 : 1;
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would end the process.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof(h) + length);
  }
}

// Gives 1 for a packet, 0 when none came in time, and -1 for a closed socket, an error or a
// malformed packet.
int recv_packet(int fd, Header* head, std::vector<uint8_t>* payload, int timeout_ms) {
  struct pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (rc < 0) return -1;
  thread_local std::vector<uint8_t> buf(sizeof(Header) + kMaxPayload);
  ssize_t n;
  do {
    // Another reader may take the packet between poll and here; not blocking turns that into a 0
    // return.
    n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n < static_cast<ssize_t>(sizeof(Header))) return -1;
  memcpy(head, buf.data(), sizeof(Header));
  // The announced length must match exactly: with length 3, n has to be sizeof(Header) + 3.
  if (head->magic != kMagic || head->length != static_cast<size_t>(n) - sizeof(Header)) return -1;
  if (payload != nullptr) payload->assign(buf.begin() + sizeof(Header), buf.begin() + n);
  return 1;
}

// Returns a descriptor, -1 when the modem cannot be reached, or -2 when it answered with a
// refusal, which is not retried.
int connect_modem(uint32_t phone, uint32_t channel, const char* kind, int wait_ms,
                  int32_t* result) {
  if (result != nullptr) *result = -1;
  const std::string path = node("modem.sock");
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int64_t until = now_ms() + (wait_ms > 0 ? wait_ms : 0);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
      Header h{};
      h.type = kHello;
      h.phone = phone;
      h.channel = channel;
      const size_t kind_len = strlen(kind);
      Header ack{};
      if (send_packet(fd, h, kind, kind_len) && recv_packet(fd, &ack, nullptr, 5000) == 1 &&
          ack.type == kHelloAck) {
        if (result != nullptr) *result = ack.result;
        if (ack.result == 0) return fd;
        close(fd);
        return -2;
      }
    }
    close(fd);
    if (now_ms() >= until) return -1;
    sleep_ms(50);
  }
}

State* state(int wait_ms) {
  static std::mutex mu;
  static State* mapped = nullptr;
  // Held during the wait too, so even a caller with wait 0 queues behind one that is still
  // polling.
  std::lock_guard<std::mutex> g(mu);
  if (mapped != nullptr) return mapped;
  const std::string path = node("state");
  const int64_t until = now_ms() + (wait_ms > 0 ? wait_ms : 0);
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(State))) {
        void* p = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p != MAP_FAILED) {
          auto* s = static_cast<State*>(p);
          // A file of the right size may not be filled in yet, so without the magic it is unmapped
          // and tried again.
          if (s->magic == kMagic) {
            mapped = s;
            return mapped;
          }
          munmap(p, sizeof(State));
        }
      } else {
        close(fd);
      }
    }
    if (now_ms() >= until) return nullptr;
    sleep_ms(50);
  }
}

}  // namespace msim
