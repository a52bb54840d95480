// KQ+ request dispatch on arbitrary request buffers, with stub handlers in every row: each
// request gets exactly one reply, a handler sees an argument inside the request text, and
// "AT" probes never reach a handler.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kq/kq.h"

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

namespace {

const kq_buf_st* g_req = nullptr;
int g_calls = 0;

int32_t stub(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg) {
  CHECK(req == g_req);
  CHECK(arg >= req->text && arg <= req->text + req->count);
  ++g_calls;
  int n = snprintf(rsp->text, 199, "\r\nSTUB: %d\r\n\r\nOK\r\n", static_cast<int>(arg - req->text));
  rsp->count = static_cast<uint16_t>(n);
  return send_rsp(fd, rsp);
}

// Reads and test handlers only in some rows, so missing handlers are dispatched too.
const kq_cmd_st kStubTable[kKqCmdCount] = {
    {stub, nullptr, nullptr}, {stub, stub, nullptr}, {stub, nullptr, stub}, {stub, stub, stub},
    {stub, nullptr, nullptr}, {stub, nullptr, nullptr}, {stub, stub, nullptr},
    {stub, stub, nullptr}, {stub, nullptr, nullptr}, {stub, nullptr, nullptr},
};

int g_pipe[2] = {-1, -1};

std::string drain() {
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(g_pipe[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) abort();
  kq_buf_st req, rsp;
  kq_buf_clear(&req);
  kq_buf_clear(&rsp);
  // The command thread appends at most 199 bytes and keeps the text terminated.
  if (size > 199) size = 199;
  memcpy(req.text, data, size);
  req.count = static_cast<uint16_t>(size);
  g_req = &req;
  g_calls = 0;
  int32_t r = kq_dispatch_req(g_pipe[1], &req, &rsp, kStubTable);
  CHECK(r == 0);
  std::string reply = drain();
  CHECK(g_calls <= 1);
  if (g_calls == 1) {
    CHECK(reply.compare(0, 8, "\r\nSTUB: ") == 0);
    CHECK(strstr(req.text, "KQ") != nullptr);
  } else {
    CHECK(reply == "\r\nOK\r\n" || reply == "\r\nERROR: -1\r\n");
  }
  if (strstr(req.text, "AT\r") || strstr(req.text, "at\r")) CHECK(g_calls == 0 && reply == "\r\nOK\r\n");
  return 0;
}
