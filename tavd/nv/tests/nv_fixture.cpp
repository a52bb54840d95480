/*
 * Gives each test an NV manager cut off from the real system: files go to a new temporary folder,
 * the modem cache is a vector, and properties and log texts land in process-wide containers. One
 * mutex guards those containers, so the hooks may be called from any thread. SetUp installs
 * everything but leaves starting the manager to the test; TearDown stops the manager before it
 * takes the hooks, cache and root away.
 */
#include "nv_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nvtest {
namespace {

std::mutex g_mu;
std::vector<std::string> g_log;
std::map<std::string, std::string> g_props;

void log_hook(uint32_t, const char* text) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_log.emplace_back(text);
}

int prop_get(const char* key, char* value, const char* def) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_props.find(key);
  const std::string v = it != g_props.end() ? it->second : (def != nullptr ? def : "");
  // Writes at most 92 bytes including the terminator, so the caller's buffer must hold that many
  // and a longer value is cut to 91 characters. The returned length is that of the cut value.
  snprintf(value, 92, "%s", v.c_str());
  return static_cast<int>(strlen(value));
}

int prop_set(const char* key, const char* value) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_props[key] = value;
  return 0;
}

}  // namespace

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 because the low bits of such a generator repeat after short periods.
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

void NvFixture::SetUp() {
  char tmpl[] = "/tmp/nvtest.XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, so the array must be writable.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  std::filesystem::create_directories(root_ + "/fxt");
  std::filesystem::create_directories(root_ + "/data/kestrova/nvram");
  // The manager is given a pointer into this vector below, so it must not be resized until
  // TearDown withdraws it.
  cache_.assign(TAV_NV_CACHE_SIZE, 0);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // These containers outlive a single test and would otherwise carry over texts and properties.
    g_log.clear();
    g_props.clear();
  }
  tp_os_queue_init();
  tp_nvram_test_set_root(root_.c_str());
  tp_nvram_test_set_cache(cache_.data(), TAV_NV_CACHE_SIZE, TAV_NV_USER_DATA_SIZE);
  tp_nvram_test_set_props(prop_get, prop_set);
  tp_nvram_test_set_log_hook(log_hook);
  tp_nvram_test_fail_alloc(0);
}

void NvFixture::TearDown() {
  // A test that ended early may have left the writer held or an allocation failure armed; both are
  // undone before the manager is stopped.
  tp_nvram_test_hold_writer(0);
  tp_nvram_test_fail_alloc(0);
  stop_manager();
  tp_nvram_test_set_log_hook(nullptr);
  tp_nvram_test_set_cache(nullptr, 0, 0);
  tp_nvram_test_set_props(nullptr, nullptr);
  tp_nvram_test_set_root(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Runs after every test, so tp_nvram_delete has to return 0 even when the test started no manager.
void NvFixture::stop_manager() { EXPECT_EQ(tp_nvram_delete(), 0); }

void NvFixture::put_file(const char* board_path, const Bytes& bytes) const {
  std::ofstream out(host(board_path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// A missing file reads as empty; use exists to tell the two apart.
Bytes NvFixture::get_file(const char* board_path) const {
  std::ifstream in(host(board_path), std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool NvFixture::exists(const char* board_path) const {
  return access(host(board_path).c_str(), F_OK) == 0;
}

void NvFixture::remove_file(const char* board_path) const { unlink(host(board_path).c_str()); }

size_t NvFixture::log_count(const std::string& needle) const {
  std::lock_guard<std::mutex> lk(g_mu);
  size_t n = 0;
  // Counts texts that contain needle, not its occurrences within one text.
  for (const auto& line : g_log) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::string NvFixture::log_text() const {
  std::lock_guard<std::mutex> lk(g_mu);
  std::string all;
  for (const auto& line : g_log) all += line;
  return all;
}

void NvFixture::clear_log() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_log.clear();
}

std::string NvFixture::prop(const std::string& key) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_props.find(key);
  return it == g_props.end() ? "" : it->second;
}

void NvFixture::set_prop(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_props[key] = value;
}

}  // namespace nvtest
