// Latency samples of the board benchmarks: per-measure samples in microseconds, their
// percentiles, the counters a benchmark reports, and timed request/answer round trips on a
// descriptor.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "at_board.h"

namespace bench_latency {

using Clock = std::chrono::steady_clock;

// Samples of every measure of the run, by name.
inline std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline void report(benchmark::State& state, const std::vector<double>& v) {
  state.counters["median_us"] = percentile(v, 0.5);
  state.counters["p99_us"] = percentile(v, 0.99);
}

inline double elapsed_us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// One warm-up, then a timed command/answer round trip per iteration, recorded under key.
inline void timed_round_trips(benchmark::State& state, const std::string& key, int fd,
                              const std::string& command, const std::string& answer) {
  if (!at_board::write_all(fd, command) || !at_board::read_expect(fd, answer)) {
    state.SkipWithError("no answer");
    return;
  }
  auto& v = samples()[key];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!at_board::write_all(fd, command) || !at_board::read_expect(fd, answer)) {
      state.SkipWithError("wrong answer");
      break;
    }
    v.push_back(elapsed_us(t0));
  }
  report(state, v);
}

// Prints median and 99th percentile of every measure, first column headed by title.
inline void print_table(const char* title) {
  printf("\n%-22s %12s %12s\n", title, "median us", "p99 us");
  for (const auto& kv : samples())
    printf("%-22s %12.1f %12.1f\n", kv.first.c_str(), percentile(kv.second, 0.5),
           percentile(kv.second, 0.99));
}

// Prints the ratio of measure what against measure base (median and p99), when both ran.
inline void print_ratio(const std::string& what, const std::string& base) {
  const auto& s = samples();
  auto a = s.find(what), b = s.find(base);
  if (a == s.end() || b == s.end()) return;
  const double bm = percentile(b->second, 0.5), b99 = percentile(b->second, 0.99);
  if (bm > 0 && b99 > 0)
    printf("ratio %s / %s: median %.2f, p99 %.2f\n", what.c_str(), base.c_str(),
           percentile(a->second, 0.5) / bm, percentile(a->second, 0.99) / b99);
}

}  // namespace bench_latency
