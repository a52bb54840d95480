// Client byte stream of dwps: the record stream reassembling records, each handed to
// multiRequstNotify, and the worker building the RIL requests (no RIL connection, so each is
// dropped again). The first input byte places the split between two writes.
#include <dwp/record_stream.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "dwps.h"

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads records until the stream wants more bytes; false at its end or on an error.
bool drain(dwp::RecordStream* rs, int clientFd) {
  for (;;) {
    void* rec = nullptr;
    size_t len = 0;
    int rc = dwp::record_stream_get_next(rs, &rec, &len);
    if (rc == 0 && rec == nullptr) return false;
    if (rc == 0) {
      dwps::multiRequstNotify(clientFd, static_cast<const uint8_t*>(rec), len);
      while (dwps::requestWorkerStep(false)) {
      }
      continue;
    }
    return errno == EAGAIN || errno == EINTR;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  static int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  int one = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &one, sizeof(one));
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  dwp::RecordStream* rs = dwp::record_stream_new(sv[0], dwp::kMaxRecordLen);
  const uint8_t* body = data + 1;
  size_t n = size - 1;
  size_t split = n * data[0] / 255;
  bool open = writeAll(sv[1], body, split) && drain(rs, devnull);
  if (open && writeAll(sv[1], body + split, n - split)) {
    shutdown(sv[1], SHUT_WR);
    fcntl(sv[0], F_SETFL, 0);
    drain(rs, devnull);
  }
  dwp::record_stream_free(rs);
  close(sv[0]);
  close(sv[1]);
  dwps::purgeAllRequests();
  return 0;
}
