// Following a modem log stream with the event-log frame parser against copying the same bytes
// with memcpy: the parser's cost per byte of log the collector captures.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "elog/elog_engine.h"

extern "C" const char g_dump_log_tag[] = "kt-elog";

namespace {

// 1 MiB of hls log frames of 1000-byte payloads, as the modem streams them.
std::vector<uint8_t> hls_stream() {
  std::vector<uint8_t> s;
  while (s.size() < 1048576) {
    std::vector<uint8_t> f(1026, 0x5A);
    addHlsHeaderMsg(f.data(), static_cast<uint16_t>(f.size()), 5000);
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

void BM_ParseHlsStream(benchmark::State& state) {
  std::vector<uint8_t> s = hls_stream();
  elog_pc_log_list_reset();
  elog_set_catch_mode(2);
  pc_log_st* r = &listPcLog[ELOG_HLS];
  r->down_parse.state = 1;
  for (auto _ : state) {
    // Blocks of the size the downlink worker hands over.
    for (size_t off = 0; off < s.size(); off += ELOG_BLOCK) {
      size_t n = s.size() - off < ELOG_BLOCK ? s.size() - off : ELOG_BLOCK;
      benchmark::DoNotOptimize(parse_pc_log(ELOG_DIR_DOWN, r, s.data() + off, static_cast<uint32_t>(n)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ParseHlsStream);

void BM_MemcpyStream(benchmark::State& state) {
  std::vector<uint8_t> s = hls_stream();
  std::vector<uint8_t> out(ELOG_BLOCK);
  for (auto _ : state) {
    for (size_t off = 0; off < s.size(); off += ELOG_BLOCK) {
      size_t n = s.size() - off < ELOG_BLOCK ? s.size() - off : ELOG_BLOCK;
      memcpy(out.data(), s.data() + off, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_MemcpyStream);

}  // namespace
