// The modem log agent as a PC log tool feels it, inside a board, each against a plain copy
// (socat) on the same ends in the same run:
// - USB serial mode: bytes per second PC -> modem and modem -> PC, and the round trip of a
//   64-byte burst PC -> modem -> PC, between the pseudo-terminals /dev/ttyGS0 and
//   /dev/ttylogdata;
// - socket mode: bytes per second of hls log frames from the channel device /dev/ykn10 to a
//   TCP PC, against a plain copy from the same pseudo-terminal to a TCP socket.
// Prints the agent's ratio against the copy for each.
//
//   ./board testrun --build build/default --rc bench/wrp_bridge.rc --
//       build/default/bench/bench_wrp_bridge      (one command line)
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <map>
#include <vector>

#include "at_board.h"
#include "elog/elog_engine.h"
#include "pty_ends.h"

namespace {

using at_board::Clock;
using at_board::write_all;

// Runs the agent and socat in turn as a child relay between two ends that this process holds, and
// times bytes or bursts pushed through it. UsbLink and SocketLink create the ends, start the relay
// and prove the path with a probe; their destructors tear it all down, so each benchmark function
// begins with a fresh link. Figures go into the shared results() map under keys such as "usb up
// agent" and "usb up socat". BM_Ratios reads those keys back, so it must run after the others, and
// a key changed on one side has to change on the other.
constexpr char kPcLink[] = "/dev/ttyGS0";
constexpr char kModemLink[] = "/dev/ttylogdata";
constexpr char kChannelLink[] = "/dev/ykn10";
constexpr char kLanAddr[] = "192.168.1.1";
constexpr uint16_t kAgentPort = 5002;
constexpr uint16_t kCopyPort = 5003;
// 524288 bytes are 128 blocks of 4096. The USB writer sends whole blocks only, so a volume that is
// no multiple of the block would send more than the reader takes.
constexpr size_t kVolume = 512 * 1024;

std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

using pty_ends::make_end;
using pty_ends::read_n;

// The caller gets a pid even when the program cannot be started: the child then ends with 127, and
// the failure shows only as a probe that never arrives. _exit keeps the child from flushing stdio
// buffers it copied from the parent.
pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The guard matters because kill() takes 0 as the caller's process group and -1 as every process
// it may signal. Waiting reaps the child and makes sure that the old relay is gone before the next
// one starts.
void finish(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ---- USB serial mode -----------------------------------------------------------------------

struct UsbLink {
  pub_pty_st pc_pty{}, modem_pty{};
  // The value -1 marks what was never set up, so the destructor can run after the constructor has
  // returned early.
  int pc = -1, modem = -1;
  pid_t relay = -1;
  bool up = false;

  // Both ends must exist before the relay starts, since it is given their link paths to open.
  explicit UsbLink(bool agent) {
    pc = make_end(&pc_pty, kPcLink);
    modem = make_end(&modem_pty, kModemLink);
    if (pc < 0 || modem < 0) return;
    relay = agent ? spawn({"/system/bin/kt-qsv-wrp", "-p", kPcLink, "-m", kModemLink, "-a", "/dev/ykn1"})
                  : spawn({"socat", "-b", "8192", std::string(kPcLink) + ",raw,echo=0",
                           std::string(kModemLink) + ",raw,echo=0"});
    // Up once a probe passes from the PC (which also lets the modem's output through).
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!up && Clock::now() < deadline) up = write_all(pc, std::string(16, 'p')) && read_n(modem, 16, 1000);
    // Each retry sends 16 more bytes while one read takes 16, so late probes may still be queued;
    // they would count as payload in the first measurement.
    tcflush(modem, TCIFLUSH);
  }
  ~UsbLink() {
    finish(relay);
    if (pc >= 0) pub_pty_close(&pc_pty);
    if (modem >= 0) pub_pty_close(&modem_pty);
  }
};

// Forms the last word of every result key; ratio() looks up the same two words.
const char* name_of(bool agent) { return agent ? "agent" : "socat"; }

void usb_throughput(benchmark::State& state, bool agent, bool up_direction) {
  UsbLink link(agent);
  if (!link.up) {
    state.SkipWithError("bridge not up");
    return;
  }
  const int from = up_direction ? link.pc : link.modem, to = up_direction ? link.modem : link.pc;
  const std::string block(4096, 'x');  // no 'A': never taken for a command
  double bps = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Writing needs its own thread: with one thread the write would stall as soon as the buffers
    // along the path are full, because nobody would be reading.
    std::thread writer([&] {
      for (size_t sent = 0; sent < kVolume; sent += block.size()) write_all(from, block);
    });
    // The result is only looked at after the join, as leaving the scope with a joinable
    // std::thread would terminate the program.
    const bool ok = read_n(to, kVolume, 60000);
    writer.join();
    if (!ok) {
      state.SkipWithError("bytes lost");
      return;
    }
    // The clock stops when the last byte has been read, so time spent in the relay counts: 524288
    // bytes in 0.5 s give 1048576 bytes per second.
    bps = kVolume / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["bytes_per_s"] = bps;
  results()[std::string("usb ") + (up_direction ? "up " : "down ") + name_of(agent)] = bps;
}

// This thread plays both the PC and the modem, so each iteration crosses the relay twice and the
// mean covers both crossings.
void usb_round_trip(benchmark::State& state, bool agent) {
  UsbLink link(agent);
  if (!link.up) {
    state.SkipWithError("bridge not up");
    return;
  }
  const std::string burst(64, 'r');
  double total_us = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The short-circuit order is the path of the burst: each step starts only once all 64 bytes of
    // the one before have arrived.
    if (!write_all(link.pc, burst) || !read_n(link.modem, burst.size()) || !write_all(link.modem, burst) ||
        !read_n(link.pc, burst.size())) {
      state.SkipWithError("burst lost");
      return;
    }
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    ++n;
  }
  const double mean = n > 0 ? total_us / static_cast<double>(n) : 0;
  state.counters["round_trip_us"] = mean;
  results()[std::string("usb round trip ") + name_of(agent)] = mean;
}

// ---- Socket mode ---------------------------------------------------------------------------

std::string hls_frame(uint32_t id, size_t payload) {
  // The frame is 26 bytes longer than its payload, and its full size must fit in 16 bits, which
  // limits the payload to 65509 bytes. The header is added last because it is given the final
  // size.
  std::string f(26 + payload, 'L');
  addHlsHeaderMsg(reinterpret_cast<uint8_t*>(&f[0]), static_cast<uint16_t>(f.size()), id);
  return f;
}

// The relay has only just been spawned and may not be listening yet, so refused connections are
// retried for 30 seconds. Each attempt takes a new socket, since one whose connect failed cannot
// be reused portably.
int tcp_connect(uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kLanAddr, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return s;
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

struct SocketLink {
  pub_pty_st channel_pty{};
  int channel = -1, pc = -1;
  pid_t relay = -1;
  bool up = false;

  explicit SocketLink(bool agent) {
    const std::vector<std::vector<std::string>> lan = {{"ip", "link", "add", "br0", "type", "bridge"},
                                                       {"ip", "addr", "replace", "192.168.1.1/24", "dev", "br0"},
                                                       {"ip", "link", "set", "br0", "up"}};
    // Starts at the second command when br0 already exists, because adding it again would fail.
    // Each command is waited for, as the next one needs its effect.
    for (size_t i = if_nametoindex("br0") != 0 ? 1 : 0; i < lan.size(); ++i) waitpid(spawn(lan[i]), nullptr, 0);
    channel = make_end(&channel_pty, kChannelLink);
    if (channel < 0) return;
    const uint16_t port = agent ? kAgentPort : kCopyPort;
    relay = agent ? spawn({"/system/bin/kt-qsv-wrp", "-k", "2", "-l", "1", "-t", "1", "-n", std::to_string(port)})
                  : spawn({"socat", "-b", "8192",
                           "TCP-LISTEN:" + std::to_string(port) + ",bind=" + kLanAddr + ",reuseaddr",
                           std::string(kChannelLink) + ",raw,echo=0"});
    pc = tcp_connect(port);
    if (pc < 0) return;
    // The agent opens the channel at the PC's first frame; the copy passes it on as well.
    const std::string probe = hls_frame(12026, 24);
    // The probe goes out once, unlike in UsbLink, so exactly its 50 bytes are read and nothing has
    // to be flushed.
    up = write_all(pc, probe) && read_n(channel, probe.size(), 30000);
  }
  ~SocketLink() {
    if (pc >= 0) close(pc);
    finish(relay);
    if (channel >= 0) pub_pty_close(&channel_pty);
  }
};

void channel_to_tcp(benchmark::State& state, bool agent) {
  SocketLink link(agent);
  if (!link.up) {
    state.SkipWithError("link not up");
    return;
  }
  const std::string frame = hls_frame(5000, 1000);
  // Rounds down to whole frames: 524288 / 1026 gives 511 frames, or 524286 bytes. Reader and rate
  // use this product, not kVolume.
  const size_t frames = kVolume / frame.size();
  double bps = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::thread writer([&] {
      for (size_t i = 0; i < frames; ++i) write_all(link.channel, frame);
    });
    const bool ok = read_n(link.pc, frames * frame.size(), 60000);
    writer.join();
    if (!ok) {
      state.SkipWithError("frames lost");
      return;
    }
    bps = static_cast<double>(frames * frame.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["bytes_per_s"] = bps;
  results()[std::string("tcp ") + name_of(agent)] = bps;
}

// The first flag picks the agent or socat, the second the direction, true being PC to modem.
void BM_UsbUpAgent(benchmark::State& s) { usb_throughput(s, true, true); }
void BM_UsbUpSocat(benchmark::State& s) { usb_throughput(s, false, true); }
void BM_UsbDownAgent(benchmark::State& s) { usb_throughput(s, true, false); }
void BM_UsbDownSocat(benchmark::State& s) { usb_throughput(s, false, false); }
void BM_UsbRoundTripAgent(benchmark::State& s) { usb_round_trip(s, true); }
void BM_UsbRoundTripSocat(benchmark::State& s) { usb_round_trip(s, false); }
void BM_ChannelToTcpAgent(benchmark::State& s) { channel_to_tcp(s, true); }
void BM_ChannelToTcpSocat(benchmark::State& s) { channel_to_tcp(s, false); }

// Gives 0 when the copy has no figure, for instance because its benchmark was filtered out or
// failed. For throughput a ratio above 1 favours the agent; for the round trip it means that the
// agent is slower.
double ratio(const char* what) {
  auto& r = results();
  const double copy = r[std::string(what) + " socat"];
  return copy > 0 ? r[std::string(what) + " agent"] / copy : 0;
}

void BM_Ratios(benchmark::State& state) {
  // The library expects each benchmark to run its state loop, even with nothing to time.
  for (auto _ : state) {
  }
  auto& r = results();
  for (const char* what : {"usb up", "usb down", "usb round trip", "tcp"}) {
    printf("%s: agent %.1f, socat %.1f, ratio %.2f\n", what, r[std::string(what) + " agent"],
           r[std::string(what) + " socat"], ratio(what));
  }
  state.counters["usb_up_ratio"] = ratio("usb up");
  state.counters["usb_down_ratio"] = ratio("usb down");
  state.counters["usb_round_trip_ratio"] = ratio("usb round trip");
  state.counters["tcp_ratio"] = ratio("tcp");
}

// The iteration counts are fixed: one throughput iteration already moves the whole volume, while
// the round trip needs many short ones for a mean.
BENCHMARK(BM_UsbUpAgent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbUpSocat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbDownAgent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbDownSocat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbRoundTripAgent)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsbRoundTripSocat)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelToTcpAgent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelToTcpSocat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
