// The PC-modem pass-through of kt-qsv-fxt as the PC test station feels it, inside a board:
// bytes per second from the PC to the modem and the round trip of one 64-byte burst
// (PC -> modem -> PC), through the service and through a plain relay (socat) on the same
// pseudo-terminals. Prints both and the service's ratio against the relay.
//
//   ./board testrun --build build/default --rc bench/fxt_passthrough.rc --
//       build/default/bench/bench_fxt_passthrough      (one command line)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "pty_ends.h"

namespace {

using Clock = std::chrono::steady_clock;
// The socat command line below repeats both paths as literals, so a change here has to be made
// there too.
constexpr char kPcLink[] = "/dev/ttyGS0";
constexpr char kModemLink[] = "/dev/ttyMDMFXT";
constexpr size_t kBurst = 1024;
// A whole multiple of kBurst: 524288 / 1024 = 512 writes. The writer sends only full bursts while
// the reader waits for exactly this many bytes, so keep it divisible.
constexpr size_t kVolume = 512 * 1024;

using pty_ends::make_end;
using pty_ends::read_n;

// A terminal may accept only part of a write, so this goes on from the offset reached. A zero or
// negative return ends it with false.
bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Waits for the command to finish but drops its exit status; whether a relay really started shows
// only in the probe of Link.
void run(const char* const argv[]) {
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], const_cast<char* const*>(argv));
    // _exit leaves the forked child without running the parent's exit handlers or flushing its
    // copied stdio buffers a second time.
    _exit(127);
  }
  waitpid(pid, nullptr, 0);
}

// The two ends and the relay between them: the service or socat.
struct Link {
  pub_pty_st pc_pty{};
  pub_pty_st modem_pty{};
  int pc = -1;
  int modem = -1;
  // Stays -1 for the service. The destructor signals only a value above 0, because kill with -1
  // would reach every process it may signal.
  pid_t socat = -1;
  bool service = false;
  bool up = false;

  // Both ends are linked before the relay starts, since socat opens them by name. If either fails,
  // up stays false and the destructor still closes the one that opened.
  explicit Link(bool through_service) : service(through_service) {
    pc = make_end(&pc_pty, kPcLink);
    modem = make_end(&modem_pty, kModemLink);
    if (pc < 0 || modem < 0) return;
    if (service) {
      const char* argv[] = {"/system/bin/setprop", "ctl.start", "kt-qsv-fxt", nullptr};
      run(argv);
    } else {
      socat = fork();
      if (socat == 0) {
        // raw and echo=0 keep the line discipline from changing or echoing bytes, which the
        // counted reads would take for relayed data.
        execlp("socat", "socat", "-b", "4096", "/dev/ttyGS0,raw,echo=0",
               "/dev/ttyMDMFXT,raw,echo=0", static_cast<char*>(nullptr));
        _exit(127);
      }
    }
    // Up once a probe burst passes.
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    // Each try sends 16 bytes and gives them one second to arrive, so a relay that is slow to
    // start is simply probed again until the deadline.
    while (!up && Clock::now() < deadline) {
      up = write_all(pc, std::string(16, 'p')) && read_n(modem, 16, 1000);
    }
    // Probes from earlier tries may still come through, as only 16 bytes were read; left in the
    // queue they would count towards the first measurement.
    tcflush(modem, TCIFLUSH);
  }
  // The relay is stopped before the ends are closed, and the next Link uses the same two names.
  ~Link() {
    if (service) {
      const char* argv[] = {"/system/bin/setprop", "ctl.stop", "kt-qsv-fxt", nullptr};
      run(argv);
    }
    if (socat > 0) {
      kill(socat, SIGTERM);
      waitpid(socat, nullptr, 0);
    }
    if (pc >= 0) pub_pty_close(&pc_pty);
    if (modem >= 0) pub_pty_close(&modem_pty);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the old relay let go
  }
};

// Carries the figures from the measuring benchmarks to BM_Ratios, which looks them up by the same
// key strings.
std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

void throughput(benchmark::State& state, bool service) {
  Link link(service);
  if (!link.up) {
    state.SkipWithError("relay not up");
    return;
  }
  const std::string burst(kBurst, 'x');
  double bps = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Sending needs its own thread: the volume is more than the terminals queue, so a single
    // thread would block in write with nobody reading.
    std::thread writer([&] {
      for (size_t sent = 0; sent < kVolume; sent += kBurst) write_all(link.pc, burst);
    });
    const bool ok = read_n(link.modem, kVolume, 60000);
    // Joined before ok is tested, because returning with a joinable std::thread would terminate
    // the program.
    writer.join();
    if (!ok) {
      state.SkipWithError("bytes lost");
      return;
    }
    // Bytes over wall time, thread start included: 524288 bytes in 0.5 s give 1048576 B/s. The
    // last iteration's value is the one kept.
    bps = kVolume / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["bytes_per_s"] = bps;
  results()[std::string(service ? "service" : "socat") + " bytes/s"] = bps;
}

void round_trip(benchmark::State& state, bool service) {
  Link link(service);
  if (!link.up) {
    state.SkipWithError("relay not up");
    return;
  }
  const std::string burst(64, 'r');
  double total_us = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // One thread plays both PC and modem, and the short-circuit keeps the order: out, arrived,
    // back, arrived. The modem end answers only after the whole burst is in.
    if (!write_all(link.pc, burst) || !read_n(link.modem, burst.size()) ||
        !write_all(link.modem, burst) || !read_n(link.pc, burst.size())) {
      state.SkipWithError("burst lost");
      return;
    }
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    n++;
  }
  const double mean = n > 0 ? total_us / static_cast<double>(n) : 0;
  state.counters["round_trip_us"] = mean;
  results()[std::string(service ? "service" : "socat") + " round trip us"] = mean;
}

void BM_ThroughputService(benchmark::State& s) { throughput(s, true); }
void BM_ThroughputSocat(benchmark::State& s) { throughput(s, false); }
void BM_RoundTripService(benchmark::State& s) { round_trip(s, true); }
void BM_RoundTripSocat(benchmark::State& s) { round_trip(s, false); }

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto& r = results();
  // A key that was never stored reads as 0 through operator[], so a ratio of 0 means the socat
  // figure is missing. Above 1 the service moves more bytes per second; for the round trip, above
  // 1 means it is slower.
  const double tput = r["socat bytes/s"] > 0 ? r["service bytes/s"] / r["socat bytes/s"] : 0;
  const double rt = r["socat round trip us"] > 0
                        ? r["service round trip us"] / r["socat round trip us"]
                        : 0;
  printf("pass-through throughput: service %.0f B/s, socat %.0f B/s, ratio %.2f\n",
         r["service bytes/s"], r["socat bytes/s"], tput);
  printf("burst round trip: service %.1f us, socat %.1f us, ratio %.2f\n",
         r["service round trip us"], r["socat round trip us"], rt);
  state.counters["throughput_ratio"] = tput;
  state.counters["round_trip_ratio"] = rt;
}

// Registration order matters, as BM_Ratios must run after the four that fill results(). Fixed
// iteration counts also spare the trial runs that would set up a new Link each time.
BENCHMARK(BM_ThroughputService)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputSocat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripService)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripSocat)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
