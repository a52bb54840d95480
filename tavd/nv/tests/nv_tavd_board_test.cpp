// tavd in normal mode on a board with only its default DA file: the NV files it makes, the
// modem NV cache it fills, and restarts that change nothing.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "support/board_test.h"

#include <tav/tav_mdm.h>
#include <tavd_nv/tp_nvram.h>

using board_test::read_file;
using board_test::wait_for;

namespace {

constexpr const char* kCacheNode = "/dev/msim/nvcache";
constexpr const char* kStartedText = "[GEN][FLOW]: tp_man_usat_switch_set switch_value:1";

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// Starts tavd and waits until its NV start-up (step 2) is over: the n-th start line.
bool start_tavd(size_t n) {
  property_set("ctl.start", "tavd");
  // A start-up under a sanitizer on a loaded host may take a while.
  return wait_for([n] { return count_of(read_file("/dev/log/main"), kStartedText) >= n; }, 120000);
}

bool stop_tavd() {
  property_set("ctl.stop", "tavd");
  return board_test::wait_prop("init.svc.tavd", "stopped", 120000);
}

std::map<std::string, std::string> nv_files() {
  std::map<std::string, std::string> files;
  for (const char* p : {NVRAM_FXT_FILE, NVRAM_DA_FILE, NVRAM_MA_FILE, NVRAM_BA_FILE, NVRAM_USER_DATA_FILE}) {
    files[p] = read_file(p);
  }
  return files;
}

bool cache_holds_files() {
  const std::string cache = read_file(kCacheNode);
  const std::string fxt = read_file(NVRAM_FXT_FILE);
  const std::string da = read_file(NVRAM_DA_FILE);
  const std::string ma = read_file(NVRAM_MA_FILE);
  return cache.size() >= TAV_NV_CACHE_SIZE && fxt.size() == 0x80000 && da.size() == 0xA0000 &&
         cache.compare(0, 0x80000, fxt) == 0 && cache.compare(0x80000, 0xA0000, da) == 0 &&
         cache.compare(0x120000, 0xA0000, ma) == 0;
}

TEST(NvTavdBoard, NormalStartFromDaOnlyAndRestartsChangeNothing) {
  struct stat st;
  ASSERT_NE(stat(NVRAM_DA_FILE, &st), 0) << "the board starts without NV files";
  ASSERT_TRUE(start_tavd(1));
  const std::string da = read_file(NVRAM_DA_FILE);
  ASSERT_EQ(da, read_file("/system/etc/nvram/nvram_sysconfig_da.bin"));
  // Start-up writes the items DA already holds, so MA stays DA's copy.
  EXPECT_EQ(read_file(NVRAM_MA_FILE), da);
  ASSERT_EQ(stat(NVRAM_BA_FILE, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(read_file(NVRAM_FXT_FILE), std::string(0x80000, '\xFF'));
  EXPECT_TRUE(cache_holds_files());
  const std::string log = read_file("/dev/log/main");
  EXPECT_EQ(log.find("NVRAM manager init failure"), std::string::npos);

  // Second start: the existing BA takes DA's copy; nothing else changes.
  ASSERT_TRUE(stop_tavd());
  auto before = nv_files();
  ASSERT_TRUE(start_tavd(2));
  before[NVRAM_BA_FILE] = da;
  EXPECT_TRUE(nv_files() == before);
  EXPECT_TRUE(cache_holds_files());

  // Third start: nothing changes at all.
  ASSERT_TRUE(stop_tavd());
  ASSERT_TRUE(start_tavd(3));
  EXPECT_TRUE(nv_files() == before);
  EXPECT_TRUE(cache_holds_files());
  const std::string all = read_file("/dev/log/main");
  EXPECT_EQ(count_of(all, "[NV][API]: tp_nvram_init( VOID )"), 3u);
  EXPECT_EQ(count_of(all, "[NV][FUNC]: g_nvram_resume_init( VOID )"), 3u);
  EXPECT_EQ(count_of(all, "[NV][FLOW]: NVRAM manager has not been initializd."), 0u);
}

}  // namespace
