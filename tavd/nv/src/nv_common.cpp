// Logging, paths and buffer allocation of the NV manager, with their test-only settings.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <tavd_nv/tp_nvram_test.h>

#include "nv_internal.h"

namespace {

// Formats NV log texts, maps board paths and allocates buffers, each step open to a test setting.
// The hook and the failure counter are atomics, but g_root is a plain string, so it has to be set
// before other threads build paths.
std::string g_root;
std::atomic<uint32_t> g_fail_nth{0};
std::atomic<tp_nvram_log_hook_fn> g_log_hook{nullptr};

}  // namespace

namespace tavd_nv {

void nv_log(uint32_t module, uint32_t level, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (tp_nvram_log_hook_fn hook = g_log_hook.load()) hook(level, text);
  tp_os_str_printf(module, level, "%s", text);
}

std::string nv_path(const char* board_path) { return g_root + board_path; }

// Counts g_fail_nth down by compare-exchange, so concurrent callers take different numbers: with 2
// set, one call succeeds, the next returns NULL and the counter stays 0.
void* nv_alloc(size_t size) {
  uint32_t n = g_fail_nth.load();
  while (n > 0) {
    if (g_fail_nth.compare_exchange_weak(n, n - 1)) {
      if (n == 1) return nullptr;
      break;
    }
  }
  return malloc(size == 0 ? 1 : size);
}

void nv_free(void* p) { free(p); }

}  // namespace tavd_nv

extern "C" {

void tp_nvram_test_set_root(const char* root) { g_root = root != nullptr ? root : ""; }
void tp_nvram_test_fail_alloc(uint32_t nth) { g_fail_nth.store(nth); }
void tp_nvram_test_set_log_hook(tp_nvram_log_hook_fn hook) { g_log_hook.store(hook); }

}  // extern "C"
