// Storing channel data with the collector's file writer (save_data_to_file: head file, data
// files with their size limit and rotation) against plain write(2) of the same 20 KiB blocks
// on the same file system; and the pfm stream through the protocol-frame splitter into the
// same writer. The folder is BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dump_util.h"
#include "elog/elog_cfg.h"
#include "elog/elog_engine.h"
#include "elog/elog_file.h"

extern "C" const char g_dump_log_tag[] = "kt-elog";

namespace {

constexpr size_t kBlock = 20480;
constexpr size_t kPerIteration = 64u << 20;

std::string bench_dir() {
  const char* d = getenv("BENCH_DIR");
  return std::string(d && d[0] ? d : "/tmp") + "/elog-bench";
}

// A fresh channel folder for channel `index` (data files of 16 MiB, four kept).
void open_channel(uint32_t index) {
  elog_cfg_defaults();
  snprintf(g_elog_cfg.m_log_path_a, sizeof(g_elog_cfg.m_log_path_a), "%s/elog", bench_dir().c_str());
  g_elog_cfg.m_circle_size = 16;
  g_elog_cfg.m_circle_files = 4;
  g_elog_cfg.open_pfm = 1;
  g_elog_cfg.output_pf_bin = 1;
  dump::remove_tree(bench_dir());
  elog_treat_reset();
  g_elog_treat[index].catching = 1;
  elog_open_channel_files(index);
}

void BM_SaveDataToFile(benchmark::State& state) {
  std::vector<uint8_t> block(kBlock, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    open_channel(ELOG_HLS);
    state.ResumeTiming();
    for (size_t n = 0; n < kPerIteration; n += kBlock) save_data_to_file(block.data(), kBlock, ELOG_HLS);
    state.PauseTiming();
    elog_close_channel_files(ELOG_HLS);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_SaveDataToFile)->Unit(benchmark::kMillisecond);

void BM_PlainWrite(benchmark::State& state) {
  std::vector<uint8_t> block(kBlock, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    dump::remove_tree(bench_dir());
    elog_mkdir_parents(bench_dir().c_str());
    int fd = open((bench_dir() + "/plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    state.ResumeTiming();
    for (size_t n = 0; n < kPerIteration; n += kBlock) benchmark::DoNotOptimize(write(fd, block.data(), kBlock));
    state.PauseTiming();
    close(fd);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

// A pfm stream of plain messages with a special block in every tenth, split and stored.
void BM_PfmSplitAndSave(benchmark::State& state) {
  std::vector<uint8_t> s;
  for (int i = 0; s.size() < (4u << 20); ++i) {
    std::vector<uint8_t> f(9 + 4000, 0x77);
    f[0] = 0xB9;
    f[6] = i % 10 == 0 ? 17 : 3;
    f[7] = 4000 >> 8;
    f[8] = 4000 & 0xFF;
    if (f[6] == 17) {
      memset(&f[9], 0, 10);
      f[9 + 7] = i % 20 == 0 ? 0xB5 : 5;  // module 437 or 5, kind 0: special
      f[9 + 6] = i % 20 == 0 ? 1 : 0;
    }
    s.insert(s.end(), f.begin(), f.end());
  }
  for (auto _ : state) {
    state.PauseTiming();
    open_channel(ELOG_PFM);
    elog_pf_special_reset();
    ElogPfSplitter split(save_data_to_pf_file);
    state.ResumeTiming();
    for (size_t done = 0; done < kPerIteration; done += s.size()) {
      for (size_t off = 0; off < s.size(); off += kBlock) {
        size_t n = s.size() - off < kBlock ? s.size() - off : kBlock;
        split.feed(s.data() + off, static_cast<uint32_t>(n));
      }
    }
    state.PauseTiming();
    elog_pf_special_close();
    elog_close_channel_files(ELOG_PFM);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_PfmSplitAndSave)->Unit(benchmark::kMillisecond);

}  // namespace
