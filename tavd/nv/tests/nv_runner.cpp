// Runs the NV manager in a process of its own against an NV root folder, for the restart and
// kill tests:
//   nv_runner ROOT start        start-up, then exit
//   nv_runner ROOT burst N      start-up, then N MA word writes (word i at MA offset 4 i gets
//                               new_value(i)); prints "persisted S" (the writer's
//                               count so far) after each write
//   nv_runner ROOT bursts N K   the same N writes in bursts of K back-to-back writes, with
//                               "persisted S" after each burst
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <tav/tav_mdm.h>
#include <tavd_nv/tp_nvram.h>
#include <tavd_nv/tp_nvram_test.h>

namespace {

std::map<std::string, std::string> g_props;

int prop_get(const char* key, char* value, const char* def) {
  auto it = g_props.find(key);
  snprintf(value, 92, "%s", it != g_props.end() ? it->second.c_str() : (def ? def : ""));
  return static_cast<int>(strlen(value));
}

int prop_set(const char* key, const char* value) {
  g_props[key] = value;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  static std::vector<uint8_t> cache(TAV_NV_CACHE_SIZE);
  tp_os_queue_init();
  tp_nvram_test_set_root(argv[1]);
  tp_nvram_test_set_cache(cache.data(), TAV_NV_CACHE_SIZE, TAV_NV_USER_DATA_SIZE);
  tp_nvram_test_set_props(prop_get, prop_set);
  const int32_t rc = tp_nvram_init();
  printf("init %d\n", rc);
  fflush(stdout);
  if (rc != 0) return 1;
  const bool one_by_one = strcmp(argv[2], "burst") == 0 && argc == 4;
  if (one_by_one || (strcmp(argv[2], "bursts") == 0 && argc == 5)) {
    const uint32_t n = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    const uint32_t group = one_by_one ? 1 : static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
    if (group == 0) return 2;
    for (uint32_t i = 0; i < n; i++) {
      if (tp_nvram_write(NVRAM_MA_BASE + 4 * i, 0x80808080u | (0x01010101u * (i & 0x7F)), 0) != 0) {
        printf("write error %u\n", i);
        return 1;
      }
      if ((i + 1) % group != 0 && i + 1 != n) continue;
      // One line per group: a reader that falls behind stalls the writes through the pipe, so
      // they cannot run to their end before the reader has acted on what it saw.
      printf("persisted %llu\n", static_cast<unsigned long long>(tp_nvram_ma_persisted_seq()));
      fflush(stdout);
    }
    if (tp_nvram_ma_flush_wait(-1) != 0) return 1;
    printf("persisted %llu\ndone\n", static_cast<unsigned long long>(tp_nvram_ma_persisted_seq()));
    fflush(stdout);
  } else if (strcmp(argv[2], "start") != 0) {
    return 2;
  }
  // Leaves without closing, as the daemon does.
  _exit(0);
}
