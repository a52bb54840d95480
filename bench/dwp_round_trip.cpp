// Synchronous telephony request through dwps: client -> dwps -> rild-sim -> dwps -> client,
// against two plain Unix-socket ping-pongs (the two hops with nothing in between), measured in
// the same run and reported as a ratio. Needs a board with dwps and rild-sim:
//   ./board testrun --build build/default --rc dwp/tests/board/dwp_board.rc --
//       build/default/bench/bench_dwp_round_trip
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "board_client.h"

namespace {

void BM_DwpRoundTrip(benchmark::State& state) {
  dwptest::Client c;
  if (!dwptest::waitRilConnected() || !dwptest::connectWorking(&c)) {
    state.SkipWithError("no dwps with rild-sim here (run inside a board)");
    return;
  }
  int32_t serial = 1;
  for (auto _ : state) {
    if (c.call(62, serial++).size() != 7) {
      state.SkipWithError("request failed");
      return;
    }
  }
}

// One echo peer: reads a 16-byte request, answers 28 bytes, as the daemons do for id 62.
struct Echo {
  int fd[2];
  std::thread t;
  Echo() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    t = std::thread([this] {
      uint8_t in[16];
      uint8_t out[28] = {};
      while (read(fd[1], in, sizeof(in)) == static_cast<ssize_t>(sizeof(in)))
        if (write(fd[1], out, sizeof(out)) != static_cast<ssize_t>(sizeof(out))) break;
    });
  }
  ~Echo() {
    shutdown(fd[0], SHUT_RDWR);
    t.join();
    close(fd[0]);
    close(fd[1]);
  }
  bool round() {
    uint8_t req[16] = {};
    uint8_t ans[28];
    if (write(fd[0], req, sizeof(req)) != static_cast<ssize_t>(sizeof(req))) return false;
    size_t got = 0;
    while (got < sizeof(ans)) {
      ssize_t n = read(fd[0], ans + got, sizeof(ans) - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
};

void BM_TwoUnixPingPongs(benchmark::State& state) {
  Echo a, b;
  for (auto _ : state) {
    if (!a.round() || !b.round()) {
      state.SkipWithError("ping-pong failed");
      return;
    }
  }
}

BENCHMARK(BM_DwpRoundTrip)->UseRealTime();
BENCHMARK(BM_TwoUnixPingPongs)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double dwp = reporter.time("BM_DwpRoundTrip/real_time");
  double raw = reporter.time("BM_TwoUnixPingPongs/real_time");
  if (dwp > 0 && raw > 0)
    std::printf("dwps round trip / two Unix-socket ping-pongs: %.2f\n", dwp / raw);
  benchmark::Shutdown();
  return 0;
}
