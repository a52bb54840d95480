// The event-log engine's data path against memcpy of the same bytes, timed in the same run:
// the frame parser following a data-heavy log stream of each format (pf, hls, phy) in the
// blocks the downlink worker hands over, and the channel ring taking and giving back 20 KiB
// blocks (against the two copies, in and out, that a ring cannot avoid). Each benchmark
// reports its time per pass and "x_memcpy", its time over memcpy's.
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "elog/elog_engine.h"

extern "C" const char g_dump_log_tag[] = "kt-elog";

namespace {

using Clock = std::chrono::steady_clock;

// About 1 MiB of data frames with 1000-byte payloads, as the modem streams them.
std::vector<uint8_t> stream_of(uint32_t index) {
  std::vector<uint8_t> s;
  while (s.size() < 1048576) {
    std::vector<uint8_t> f;
    if (index == ELOG_PF) {
      f.assign(9 + 1000, 0x5A);
      const uint8_t h[9] = {0xB9, 0x01, 0, 0, 0, 0, 3, 0x03, 0xE8};
      memcpy(f.data(), h, 9);
    } else if (index == ELOG_HLS) {
      f.assign(1026, 0x5A);
      addHlsHeaderMsg(f.data(), static_cast<uint16_t>(f.size()), 5000);
    } else {
      f.assign(24 + 1000, 0x5A);
      const uint8_t h[4] = {0xF4, 0x64, 0xF3, 0x64};
      memcpy(f.data(), h, 4);
      elog_put_le16(f.data() + 4, 500);
      elog_put_le32(f.data() + 16, 0x1234);
    }
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

double memcpy_ns(const std::vector<uint8_t>& s, std::vector<uint8_t>* out, int copies) {
  auto t0 = Clock::now();
  for (int c = 0; c < copies; ++c) {
    for (size_t off = 0; off < s.size(); off += ELOG_BLOCK) {
      size_t n = s.size() - off < ELOG_BLOCK ? s.size() - off : ELOG_BLOCK;
      memcpy(out->data(), s.data() + off, n);
      benchmark::ClobberMemory();
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_ParseStream(benchmark::State& state) {
  const uint32_t index = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> s = stream_of(index);
  std::vector<uint8_t> out(ELOG_BLOCK);
  elog_pc_log_list_reset();
  elog_set_catch_mode(2);
  pc_log_st* r = &listPcLog[index];
  r->down_parse.state = 1;
  double own = 0, base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (size_t off = 0; off < s.size(); off += ELOG_BLOCK) {
      size_t n = s.size() - off < ELOG_BLOCK ? s.size() - off : ELOG_BLOCK;
      benchmark::DoNotOptimize(parse_pc_log(ELOG_DIR_DOWN, r, s.data() + off, static_cast<uint32_t>(n)));
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    own += ns;
    base += memcpy_ns(s, &out, 1);
    state.SetIterationTime(ns / 1e9);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["x_memcpy"] = base > 0 ? own / base : 0;
}
BENCHMARK(BM_ParseStream)->Arg(ELOG_PF)->Arg(ELOG_HLS)->Arg(ELOG_PHY0)->UseManualTime();

void BM_RingBlocks(benchmark::State& state) {
  std::vector<uint8_t> s = stream_of(ELOG_HLS);
  std::vector<uint8_t> out(ELOG_BLOCK);
  RingBuf ring{};
  initializeRingBuf(&ring, ELOG_RING_SIZE);
  double own = 0, base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (size_t off = 0; off < s.size(); off += ELOG_BLOCK) {
      uint32_t n = static_cast<uint32_t>(s.size() - off < ELOG_BLOCK ? s.size() - off : ELOG_BLOCK);
      benchmark::DoNotOptimize(writeRingBuf(&ring, s.data() + off, n));
      benchmark::DoNotOptimize(readRingBuf(&ring, out.data(), n));
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    own += ns;
    base += memcpy_ns(s, &out, 2);
    state.SetIterationTime(ns / 1e9);
  }
  releaseRingBuf(&ring);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["x_memcpy"] = base > 0 ? own / base : 0;
}
BENCHMARK(BM_RingBlocks)->UseManualTime();

}  // namespace
