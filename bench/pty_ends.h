// Helpers of the benchmarks that hold both ends of a relay inside a board: a linked
// pseudo-terminal end and a counted read.
#pragma once

#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "support/pub_pty.h"

namespace pty_ends {

// Opens a pseudo-terminal linked at `link`. -> its master descriptor or -1.
inline int make_end(pub_pty_st* pty, const char* link) {
  memset(pty, 0, sizeof(*pty));
  pty->m_ptm_fd = -1;
  if (pub_pty_set_mapping_name(pty, link) != ERR_NONE || pub_pty_open(pty) != ERR_NONE) return -1;
  return pty->m_ptm_fd;
}

// Reads n bytes (discarding them) within timeout_ms. -> whether all came.
inline bool read_n(int fd, size_t n, int timeout_ms = 10000) {
  using Clock = std::chrono::steady_clock;
  char buf[8192];
  size_t got = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got < n && Clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = read(fd, buf, std::min(sizeof(buf), n - got));
    if (r > 0) got += static_cast<size_t>(r);
  }
  return got == n;
}

}  // namespace pty_ends
