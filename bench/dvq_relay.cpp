// The AT relay kt-qsv-dvq as the PC feels it, inside a board: the round trip of "AT+CGMR\r"
// through the relay against the same command written straight to tavd's pseudo-terminal,
// and 64 MB from the modem side to the PC through the relay against a plain copy loop between
// two pseudo-terminals. Prints both and the relay's ratios.
//
//   ./board testrun --build build/default --rc bench/dvq_relay.rc --
//       build/default/bench/bench_dvq_relay      (one command line)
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

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "at_board.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kVolume = 64u << 20;
constexpr char kModemLink[] = "/dev/bench_dvq_modem";

// A pseudo-terminal, raw on both sides; the master is ours, the slave's path is given out.
int open_pty(std::string* slave_path) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
  *slave_path = ptsname(m);
  termios t{};
  tcgetattr(m, &t);
  cfmakeraw(&t);
  tcsetattr(m, TCSANOW, &t);
  const int s = open(slave_path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s >= 0) {
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    close(s);
  }
  return m;
}

// Reads until the text holds want (deadline 10 s).
bool read_until(int fd, const std::string& want) {
  std::string got;
  char buf[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (got.find(want) == std::string::npos && Clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got.find(want) != std::string::npos;
}

// Reads and drops n bytes; false when they did not all come within 120 s.
bool drain(int fd, size_t n) {
  std::string buf(65536, '\0');
  size_t got = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (got < n && Clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = read(fd, &buf[0], buf.size());
    if (r > 0) got += static_cast<size_t>(r);
  }
  return got >= n;
}

// kt-qsv-dvq between a PC pseudo-terminal of ours and the given modem side.
struct Relay {
  int pc = -1;
  pid_t pid = -1;
  explicit Relay(const std::string& modem) {
    std::string pc_path;
    pc = open_pty(&pc_path);
    pid = fork();
    if (pid == 0) {
      execl("/system/bin/kt-qsv-dvq", "kt-qsv-dvq", "-p", pc_path.c_str(), "-m", modem.c_str(),
            "-a", "/dev/TTYTAV20", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Relay() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (pc >= 0) close(pc);
  }
};

std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

double mean_round_trip(benchmark::State& state, int fd) {
  const std::string cmd = "AT+CGMR\r";
  double total_us = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!at_board::write_all(fd, cmd) || !read_until(fd, "OK\r\n")) {
      state.SkipWithError("no answer");
      return 0;
    }
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    ++n;
  }
  return n > 0 ? total_us / static_cast<double>(n) : 0;
}

void BM_RoundTripDirect(benchmark::State& state) {
  const int fd = at_board::open_raw("/dev/TTYTAV21", 60);
  if (fd < 0) return state.SkipWithError("no /dev/TTYTAV21");
  const double us = mean_round_trip(state, fd);
  close(fd);
  state.counters["round_trip_us"] = us;
  results()["direct us"] = us;
}

void BM_RoundTripRelay(benchmark::State& state) {
  const int channel = at_board::open_raw("/dev/TTYTAV20", 60);
  if (channel < 0) return state.SkipWithError("no /dev/TTYTAV20");
  close(channel);
  setenv("PATH", "/system/bin:/usr/bin:/bin", 1);
  system("setprop ril.kt.ktmodule.device.type 1");
  Relay relay("/dev/TTYTAV21");
  // Up once the first command is answered.
  bool up = false;
  for (int i = 0; i < 60 && !up; ++i)
    up = at_board::write_all(relay.pc, "AT+CGMR\r") && read_until(relay.pc, "OK\r\n");
  if (!up) return state.SkipWithError("relay not up");
  const double us = mean_round_trip(state, relay.pc);
  state.counters["round_trip_us"] = us;
  results()["relay us"] = us;
}

// Writes kVolume bytes to fd from a thread of its own.
std::thread feeder(int fd) {
  return std::thread([fd] {
    const std::string chunk(65536, 'm');
    for (size_t sent = 0; sent < kVolume; sent += chunk.size()) at_board::write_all(fd, chunk);
  });
}

void BM_ModemToPcCopyLoop(benchmark::State& state) {
  std::string a_path, b_path;
  const int a = open_pty(&a_path);  // written by the "modem"
  const int b = open_pty(&b_path);  // read by the "PC"
  const int a_slave = open(a_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int b_slave = open(b_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::atomic<bool> stop{false};
  std::thread copier([&] {
    char buf[8192];
    while (!stop) {
      pollfd p = {a_slave, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(a_slave, buf, sizeof(buf));
      if (n > 0) at_board::write_all(b_slave, std::string(buf, static_cast<size_t>(n)));
    }
  });
  double bps = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::thread in = feeder(a);
    const bool ok = drain(b, kVolume);
    in.join();
    if (!ok) state.SkipWithError("bytes lost");
    bps = static_cast<double>(kVolume) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  stop = true;
  copier.join();
  for (int fd : {a, b, a_slave, b_slave}) close(fd);
  state.counters["bytes_per_s"] = bps;
  results()["copy B/s"] = bps;
}

void BM_ModemToPcRelay(benchmark::State& state) {
  std::string modem_path;
  const int modem = open_pty(&modem_path);
  unlink(kModemLink);
  if (symlink(modem_path.c_str(), kModemLink) != 0) return state.SkipWithError("no link");
  Relay relay(kModemLink);
  // The relay passes modem output on once the PC has sent something.
  bool up = false;
  for (int i = 0; i < 60 && !up; ++i)
    up = at_board::write_all(relay.pc, "AT\r") && read_until(modem, "AT\r");
  if (!up) return state.SkipWithError("relay not up");
  double bps = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::thread in = feeder(modem);
    const bool ok = drain(relay.pc, kVolume);
    in.join();
    if (!ok) state.SkipWithError("bytes lost");
    bps = static_cast<double>(kVolume) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  close(modem);
  unlink(kModemLink);
  state.counters["bytes_per_s"] = bps;
  results()["relay B/s"] = bps;
}

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto& r = results();
  const double rt = r["direct us"] > 0 ? r["relay us"] / r["direct us"] : 0;
  const double tput = r["copy B/s"] > 0 ? r["relay B/s"] / r["copy B/s"] : 0;
  printf("AT+CGMR round trip: relay %.1f us, tavd directly %.1f us, ratio %.2f\n", r["relay us"],
         r["direct us"], rt);
  printf("modem to PC, 64 MB: relay %.0f B/s, copy loop %.0f B/s, ratio %.2f\n", r["relay B/s"],
         r["copy B/s"], tput);
  state.counters["round_trip_ratio"] = rt;
  state.counters["throughput_ratio"] = tput;
}

BENCHMARK(BM_RoundTripDirect)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripRelay)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModemToPcCopyLoop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModemToPcRelay)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
