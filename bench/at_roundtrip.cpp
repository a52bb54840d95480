// AT round trips as a client of an AT pseudo-terminal feels them, inside a board:
//   - "AT\r" answered by tavd itself,
//   - "AT+CGMR\r" answered by modem-sim through tavd,
//   - the same "AT+CGMR\r" written straight to modem-sim's port /dev/bridge2 (comparator),
//   - one unsolicited result from modem-sim reaching 20 clients at once.
// Prints median and 99th percentile of each and the ratios against the direct round trip.
//
// Runs inside a board started with bench/at_roundtrip.rc (tavd reads a configuration with
// 20 AT pseudo-terminals that this program writes and then restarts tavd), e.g.
//   ./board testrun --build build/default --rc bench/at_roundtrip.rc --
//       build/default/bench/bench_at_roundtrip      (one command line)
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "at_board.h"
#include "latency.h"

namespace {

using at_board::Clock;
using at_board::configure_ttys;
using at_board::open_raw;
using at_board::read_expect;
using at_board::tty_name;
using at_board::write_all;
using bench_latency::elapsed_us;
using bench_latency::percentile;
using bench_latency::report;
using bench_latency::samples;
using bench_latency::timed_round_trips;

constexpr int kClients = 20;
constexpr char kDirectPort[] = "/dev/bridge2";
const std::string kVersion = "\r\nKTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n";

// Persistent connection to modem-sim's control socket.
int ctl_connect() {
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", "/dev/msim/ctl.sock");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  return fd;
}

bool ctl_command(int fd, const std::string& line) {
  if (!write_all(fd, line + "\n")) return false;
  std::string reply;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return reply == "OK";
    reply.push_back(c);
  }
  return false;
}

// Gives tavd a configuration with 20 pseudo-terminals and restarts it.
bool prepare_board() { return configure_ttys(kClients); }

void round_trips(benchmark::State& state, const std::string& key, const std::string& path,
                 const std::string& command, const std::string& answer) {
  const int fd = open_raw(path, 30);
  if (fd < 0) {
    state.SkipWithError(("cannot open " + path).c_str());
    return;
  }
  // The warm-up binds the channel and loads the telephony path.
  timed_round_trips(state, key, fd, command, answer);
  close(fd);
}

void BM_AtAnsweredByTavd(benchmark::State& state) {
  round_trips(state, "AT via tavd", tty_name(0), "AT\r", "\r\nOK\r\n");
}

void BM_CgmrThroughTavd(benchmark::State& state) {
  round_trips(state, "AT+CGMR via tavd", tty_name(0), "AT+CGMR\r", kVersion);
}

void BM_CgmrStraightToModem(benchmark::State& state) {
  round_trips(state, "AT+CGMR direct", kDirectPort, "AT+CGMR\r", kVersion);
}

void BM_UrcToTwentyClients(benchmark::State& state) {
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = open_raw(tty_name(i), 30);
    if (fd < 0 || !write_all(fd, "AT\r") || !read_expect(fd, "\r\nOK\r\n")) {
      state.SkipWithError(("client " + tty_name(i) + " not ready").c_str());
      for (int f : fds) close(f);
      return;
    }
    fds.push_back(fd);
  }
  const int ctl = ctl_connect();
  if (ctl < 0) {
    state.SkipWithError("modem-sim control socket");
    for (int f : fds) close(f);
    return;
  }
  const std::string urc = "\r\n+CREG: 1,1\r\n";
  auto& v = samples()["URC to 20 clients"];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!ctl_command(ctl, "urc 0 \\r\\n+CREG: 1,1\\r\\n")) {
      state.SkipWithError("urc refused");
      break;
    }
    bool ok = true;
    for (int fd : fds) ok = ok && read_expect(fd, urc);
    if (!ok) {
      state.SkipWithError("a client missed the URC");
      break;
    }
    v.push_back(elapsed_us(t0));
  }
  report(state, v);
  close(ctl);
  for (int f : fds) close(f);
}

BENCHMARK(BM_AtAnsweredByTavd)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_CgmrThroughTavd)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_CgmrStraightToModem)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_UrcToTwentyClients)->Iterations(500)->UseRealTime();

void print_summary() {
  bench_latency::print_table("round trip");
  const auto& s = samples();
  auto median = [&](const char* k) {
    auto it = s.find(k);
    return it == s.end() ? 0.0 : percentile(it->second, 0.5);
  };
  auto p99 = [&](const char* k) {
    auto it = s.find(k);
    return it == s.end() ? 0.0 : percentile(it->second, 0.99);
  };
  const double direct = median("AT+CGMR direct");
  const double direct99 = p99("AT+CGMR direct");
  if (direct > 0 && direct99 > 0) {
    printf("\nratio AT+CGMR via tavd / direct: median %.2f, p99 %.2f\n",
           median("AT+CGMR via tavd") / direct, p99("AT+CGMR via tavd") / direct99);
    printf("ratio AT via tavd / AT+CGMR direct: median %.2f, p99 %.2f\n",
           median("AT via tavd") / direct, p99("AT via tavd") / direct99);
    printf("ratio URC to 20 clients / AT+CGMR direct: median %.2f, p99 %.2f\n",
           median("URC to 20 clients") / direct, p99("URC to 20 clients") / direct99);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!prepare_board()) {
    fprintf(stderr, "bench_at_roundtrip: no board with tavd and modem-sim (run it with "
                    "./board testrun --rc bench/at_roundtrip.rc)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
