// kt-qsv-kq as its clients and the kernel feel it, inside a board:
//   - a KQ+ request and its reply on the command pseudo-terminal /dev/ttykq0, against the same
//     bytes answered by a bare echo thread on a pseudo-terminal of this program (comparator);
//   - 64 KiB of kernel lines flooded into /proc/kmsg until the service's kernel reader has
//     put them in /data/local/log/kmsg.log, against a plain copy of the same FIFO to a file by
//     a thread of this program (comparator; the service's reader is switched off for it).
// Prints median and 99th percentile of each and the ratios against the comparators.
//
// Runs inside a board with kt-qsv-kq started by init, e.g.
//   ./board testrun --build build/default --rc kq/tests/kq.rc --
//       build/default/bench/bench_kq_service      (one command line)
#include <benchmark/benchmark.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "at_board.h"
#include "latency.h"

namespace {

using at_board::Clock;
using at_board::open_raw;
using at_board::read_expect;
using at_board::write_all;
using bench_latency::elapsed_us;
using bench_latency::percentile;
using bench_latency::report;
using bench_latency::samples;
using bench_latency::timed_round_trips;

const std::string kRequest = "KQ+KERNEL_LOG?\r";
const std::string kReply = "\r\nKERNEL_LOG: 0\r\n\r\nOK\r\n";
constexpr size_t kFlood = 64 * 1024;
const char kKmsgLog[] = "/data/local/log/kmsg.log";

void round_trips(benchmark::State& state, const std::string& key, int fd) {
  timed_round_trips(state, key, fd, kRequest, kReply);
}

void BM_KqRequestRoundTrip(benchmark::State& state) {
  const int fd = open_raw("/dev/ttykq0", 30);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/ttykq0");
    return;
  }
  round_trips(state, "KQ+ via kt-qsv-kq", fd);
  close(fd);
}

// The comparator: a thread answers each request line on a pseudo-terminal master.
void BM_BarePtyEcho(benchmark::State& state) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  struct termios t;
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  const int client = open_raw(ptsname(master), 5);
  std::thread echo([master] {
    std::string line;
    char buf[256];
    for (;;) {
      const ssize_t n = read(master, buf, sizeof(buf));
      if (n <= 0) return;  // the client has gone
      line.append(buf, static_cast<size_t>(n));
      if (line.find('\r') == std::string::npos) continue;
      line.clear();
      if (!write_all(master, kReply)) return;
    }
  });
  round_trips(state, "KQ+ bare pty echo", client);
  close(client);
  echo.join();
  close(master);
}

off_t file_size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_size : -1;
}

// Writes kFlood bytes of kernel lines into the FIFO and waits until path has grown by them.
bool flood_once(const char* path) {
  static const std::string chunk = [] {
    std::string c;
    while (c.size() + 64 <= kFlood) c += "<6>[ 1234.567890] bench: kernel line for the reader\n";
    c.append(kFlood - c.size(), 'k');
    return c;
  }();
  const off_t before = file_size(path);
  const int fd = open("/proc/kmsg", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_all(fd, chunk);
  close(fd);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (ok && file_size(path) < before + static_cast<off_t>(kFlood)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return ok;
}

void floods(benchmark::State& state, const std::string& key, const char* path) {
  auto& v = samples()[key];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!flood_once(path)) {
      state.SkipWithError("the flood did not arrive");
      break;
    }
    v.push_back(elapsed_us(t0));
  }
  report(state, v);
}

void BM_KernelReaderFlood(benchmark::State& state) {
  if (file_size(kKmsgLog) < 0) {
    state.SkipWithError("no kernel reader running");
    return;
  }
  floods(state, "kmsg via kt-qsv-kq", kKmsgLog);
}

// The comparator: the service's loggers are switched off through its log table, and a thread
// of this program copies the FIFO to a file.
void BM_PlainFifoCopy(benchmark::State& state) {
  property_set("persist.sys.install.kt.log", "/data/local/log,I1,0,0,I2,0,0,I3,0,0,I4,0,0,I5,0,0,I6,0,0");
  const int cmd = open_raw("/dev/ttykq0", 30);
  if (cmd < 0 || !write_all(cmd, "KQ+DELETE_LOG\r") || !read_expect(cmd, "\r\nOK\r\n")) {
    state.SkipWithError("cannot switch the service's reader off");
    if (cmd >= 0) close(cmd);
    return;
  }
  close(cmd);
  const char copy_path[] = "/data/bench-kmsg-copy";
  const int in = open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int out = open(copy_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int stop_pipe[2];
  if (in < 0 || out < 0 || pipe2(stop_pipe, O_CLOEXEC) != 0) {
    state.SkipWithError("cannot open the copy");
    return;
  }
  std::thread copier([&] {
    char buf[4096];
    for (;;) {
      struct pollfd p[2] = {{in, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      const ssize_t n = read(in, buf, sizeof(buf));
      if (n > 0 && !write_all(out, std::string(buf, static_cast<size_t>(n)))) return;
    }
  });
  floods(state, "kmsg plain copy", copy_path);
  if (write(stop_pipe[1], "x", 1) != 1) {
  }
  copier.join();
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  close(in);
  close(out);
  unlink(copy_path);
}

BENCHMARK(BM_KqRequestRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_BarePtyEcho)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_KernelReaderFlood)->Iterations(150)->UseRealTime();
BENCHMARK(BM_PlainFifoCopy)->Iterations(150)->UseRealTime();

void print_summary() {
  bench_latency::print_table("measure");
  printf("\n");
  bench_latency::print_ratio("KQ+ via kt-qsv-kq", "KQ+ bare pty echo");
  bench_latency::print_ratio("kmsg via kt-qsv-kq", "kmsg plain copy");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
