// Reading a configuration file line by line: the support library's reader against getline().
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "support/pub_cfg.h"

namespace {

// Builds 1000 indented CRLF lines such as "  KEY_7 = value number 7"; both benchmarks read this
// same text, so their byte rates compare directly.
std::string config_text() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += "  KEY_" + std::to_string(i) + " = value number " + std::to_string(i) + "\r\n";
  return s;
}

void BM_PubCfgGetLine(benchmark::State& state) {
  std::string text = config_text();
  char buf[256];
  for (auto _ : state) {
    FILE* f = fmemopen(text.data(), text.size(), "r");
    uint32_t len = 0, eof = 0;
    char *k, *v;
    // The end is reported by the read call itself through eof, so the test has to follow the call.
    do {
      pub_cfg_get_line(f, buf, sizeof buf, &len, &eof);
      benchmark::DoNotOptimize(pub_cfg_get_param_and_value(buf, &k, &v));
    } while (!eof);
    fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PubCfgGetLine);

// Splits no key from its value, unlike BM_PubCfgGetLine, so the gap between the two rates includes
// that work too.
void BM_Getline(benchmark::State& state) {
  std::string text = config_text();
  for (auto _ : state) {
    FILE* f = fmemopen(text.data(), text.size(), "r");
    // getline() allocates and grows this buffer, reusing it from line to line; each pass pays for
    // it afresh.
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) benchmark::DoNotOptimize(line);
    free(line);
    fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Getline);

}  // namespace
