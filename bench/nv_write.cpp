// NV writes against plain file writes of the same bytes with the same durability (each write
// synchronised to disk before it counts): MA words through the writer thread until persisted,
// bursts of MA words, and FXT blocks. Prints each NV figure as a ratio to its comparator, and
// a whole burst of MA words against one plain synced write of 4 bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <tav/tav_mdm.h>
#include <tavd_nv/tp_nvram.h>
#include <tavd_nv/tp_nvram_test.h>

namespace {

// Size of both the DA image and the plain comparator file.
constexpr uint32_t kDaLen = 0xA0000;
constexpr int kBurst = 256;

std::string g_root;
// Handed to the NV code as its cache, so it must outlive every NV call; main leaves through _exit
// and never destroys it.
std::vector<uint8_t> g_cache(TAV_NV_CACHE_SIZE);
int g_plain_fd = -1;

// Always answers with the default, or an empty string without one, and prop_set drops what it
// gets, so no system property affects a run. The caller's buffer must hold 92 bytes.
int prop_get(const char*, char* value, const char* def) {
  snprintf(value, 92, "%s", def != nullptr ? def : "");
  return 0;
}
int prop_set(const char*, const char*) { return 0; }

// The directories, the DA file and the test root, cache and property hooks must all be in place
// before tp_nvram_init.
bool setup() {
  char tmpl[] = "/tmp/nvbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  std::filesystem::create_directories(g_root + "/fxt");
  std::filesystem::create_directories(g_root + "/data/kestrova/nvram");
  std::ofstream(g_root + NVRAM_DA_FILE, std::ios::binary) << std::string(kDaLen, '\x11');
  tp_os_queue_init();
  tp_nvram_test_set_root(g_root.c_str());
  tp_nvram_test_set_cache(g_cache.data(), TAV_NV_CACHE_SIZE, TAV_NV_USER_DATA_SIZE);
  tp_nvram_test_set_props(prop_get, prop_set);
  if (tp_nvram_init() != 0) return false;
  g_plain_fd = open((g_root + "/plain.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Filling and syncing the file first means the timed writes overwrite existing bytes instead of
  // growing it. The highest range used, 64 blocks of 4096 = 262144 bytes, lies within the 655360
  // written.
  std::vector<char> zero(kDaLen, 0);
  return g_plain_fd >= 0 && write(g_plain_fd, zero.data(), zero.size()) == static_cast<ssize_t>(kDaLen) &&
         fsync(g_plain_fd) == 0;
}

// The fsync is part of every call, so the comparator pays for durability each time. A failure
// aborts, since a time taken over failed writes would mean nothing.
void plain_write(const void* data, size_t len, off_t off) {
  if (pwrite(g_plain_fd, data, len, off) != static_cast<ssize_t>(len) || fsync(g_plain_fd) != 0) abort();
}

void BM_NvMaWordUntilPersisted(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    // Waiting after each word rules out batching, so this is the full cost of one persisted word.
    // The address wraps after 4096 words (16 KiB), while the value i keeps changing.
    if (tp_nvram_write(NVRAM_MA_BASE + 4 * (i % 4096), i, 0) != 0 || tp_nvram_ma_flush_wait(-1) != 0) abort();
    i++;
  }
}
BENCHMARK(BM_NvMaWordUntilPersisted)->UseRealTime();

void BM_PlainWordSynced(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    plain_write(&i, 4, 4 * (i % 4096));
    i++;
  }
}
BENCHMARK(BM_PlainWordSynced)->UseRealTime();

void BM_NvMaBurstUntilPersisted(benchmark::State& state) {
  uint32_t v = 0;
  for (auto _ : state) {
    // The same 256 words (1024 bytes) are rewritten on every pass, with v still rising so that the
    // values differ. Only the single wait after the loop covers persistence, leaving the writer
    // free to combine them.
    for (int k = 0; k < kBurst; k++) {
      if (tp_nvram_write(NVRAM_MA_BASE + 4 * k, v++, 0) != 0) abort();
    }
    if (tp_nvram_ma_flush_wait(-1) != 0) abort();
  }
  // Counts words, so the items per second compare directly with BM_PlainBurstSynced.
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_NvMaBurstUntilPersisted)->UseRealTime();

void BM_PlainBurstSynced(benchmark::State& state) {
  uint32_t v = 0;
  for (auto _ : state) {
    // Here each of the 256 words has its own fsync, unlike the single wait of the NV burst.
    for (int k = 0; k < kBurst; k++) {
      plain_write(&v, 4, 4 * k);
      v++;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlainBurstSynced)->UseRealTime();

void BM_NvFxtBlock(benchmark::State& state) {
  std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5A);
  uint32_t i = 0;
  for (auto _ : state) {
    // Cycles through 64 adjacent blocks: with 4096-byte blocks the addresses run from 0 to 258048,
    // then start again. The plain comparator uses the same offsets.
    const uint32_t addr = (i++ % 64) * static_cast<uint32_t>(block.size());
    if (tp_nvram_write_data(block.data(), static_cast<uint32_t>(block.size()), addr, 0) != 0) abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NvFxtBlock)->Arg(64)->Arg(4096)->UseRealTime();

void BM_PlainBlockSynced(benchmark::State& state) {
  std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5A);
  uint32_t i = 0;
  for (auto _ : state) plain_write(block.data(), block.size(), (i++ % 64) * block.size());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainBlockSynced)->Arg(64)->Arg(4096)->UseRealTime();

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The library reports the total time of a run, so it is divided by the iterations: 2 s over 1000
  // gives 0.002 s. A later run of the same name replaces the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0) times_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    // These must equal the reported names exactly, including the argument and the /real_time
    // suffix that UseRealTime adds. A pair with a name not found, for instance after a filter, is
    // left out without a message.
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_NvMaWordUntilPersisted/real_time", "BM_PlainWordSynced/real_time"},
        {"BM_NvMaBurstUntilPersisted/real_time", "BM_PlainBurstSynced/real_time"},
        {"BM_NvFxtBlock/64/real_time", "BM_PlainBlockSynced/64/real_time"},
        {"BM_NvFxtBlock/4096/real_time", "BM_PlainBlockSynced/4096/real_time"},
    };
    printf("\nratio (NV time / plain synced write time; 1.0 = same cost):\n");
    for (const auto& p : pairs) {
      auto a = times_.find(p.first);
      auto b = times_.find(p.second);
      if (a != times_.end() && b != times_.end() && b->second > 0) {
        printf("  %-40s %6.2f\n", p.first, a->second / b->second);
      }
    }
    // The writer persists a burst with one sync: the whole burst costs about one synced write.
    auto burst = times_.find("BM_NvMaBurstUntilPersisted/real_time");
    // Deliberately one word against 256: a result near 1 means the burst cost about a single sync,
    // near 256 that each word paid for its own.
    auto one = times_.find("BM_PlainWordSynced/real_time");
    if (burst != times_.end() && one != times_.end() && one->second > 0) {
      printf("burst of %d MA words until persisted / one synced write: %.2f\n", kBurst,
             burst->second / one->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Runs before the library is initialised, so a failed set-up ends with status 1 and no benchmark
  // has started.
  if (!setup()) {
    fprintf(stderr, "bench_nv_write: NV set-up failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  // _exit does not flush stdio, so without this the ratios could be lost when the output goes to a
  // pipe or file.
  fflush(stdout);
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing.
  std::filesystem::remove_all(g_root, ec);
  // Skips static destructors, so g_cache is not freed while the NV writer thread may still exist.
  _exit(0);
}
