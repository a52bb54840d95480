// Phone start from the NV phone records, with the NV manager running on a temporary root and
// fake telephony libraries for both phones.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tav/tav_mdm.h>
#include <tav/tav_os.h>

#include "tavd/tel_proxy.h"
#include "test_tel_proxy_fake.h"

#ifdef TAVD_HAVE_NV
#include <tavd_nv/tp_nvram.h>
#include <tavd_nv/tp_nvram_test.h>
#endif

namespace {

#ifdef TAVD_HAVE_NV
// Starts phones from records in an NV file under a temporary root and checks which fake library
// saw tel_init, and with what values. The fixture redirects the proxy's library paths and the NV
// manager's root, cache and properties; here properties read as their defaults and writes are
// dropped. A test then calls start_nv, which needs those redirections in place, and runs
// tel_phone_nomal_mode_init. Without TAVD_HAVE_NV a single skipped test takes the place of all
// this.
int prop_get(const char*, char* value, const char* def) {
  snprintf(value, 92, "%s", def != nullptr ? def : "");
  return static_cast<int>(strlen(value));
}
int prop_set(const char*, const char*) { return 0; }

class TelProxyNv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavd_tel_proxy_nv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp has replaced the X's in tmpl with the real name by now.
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/fxt");
    std::filesystem::create_directories(root_ + "/data/kestrova/nvram");
    ASSERT_TRUE(fake_tel::build(root_, "libfake0.so", false));
    // The same source built to a second file: each loaded object has its own static state, so the
    // two phones are counted apart.
    ASSERT_TRUE(fake_tel::build(root_, "libfake1.so", false));
    lib0_ = root_ + "/libfake0.so";
    lib1_ = root_ + "/libfake1.so";
    ASSERT_TRUE(fake0_.open(lib0_));
    ASSERT_TRUE(fake1_.open(lib1_));
    fake0_.reset();
    fake1_.reset();
    tpm_reset_for_test();
    tpm_set_lib_path_for_test(0, lib0_.c_str());
    tpm_set_lib_path_for_test(1, lib1_.c_str());
    // The fixture owns this buffer and lends it to the NV manager, so it must not be resized while
    // the manager runs.
    cache_.assign(TAV_NV_CACHE_SIZE, 0);
    tp_comm_init(1);
    tp_os_queue_init();
    tp_nvram_test_set_root(root_.c_str());
    tp_nvram_test_set_cache(cache_.data(), TAV_NV_CACHE_SIZE, TAV_NV_USER_DATA_SIZE);
    tp_nvram_test_set_props(prop_get, prop_set);
  }

  void TearDown() override {
    // Stops the manager before its cache and root are taken away, and only if start_nv got it
    // running.
    if (started_) tp_nvram_delete();
    tp_nvram_test_set_cache(nullptr, 0, 0);
    tp_nvram_test_set_props(nullptr, nullptr);
    tp_nvram_test_set_root(nullptr);
    tpm_reset_for_test();
    tpm_set_lib_path_for_test(0, nullptr);
    tpm_set_lib_path_for_test(1, nullptr);
    fake0_.close();
    fake1_.close();
    // With an error code remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes a DA file holding the two phone records and starts the NV manager on it.
  void start_nv(const std::vector<uint8_t>& rec0, const std::vector<uint8_t>& rec1) {
    std::vector<uint8_t> da(0x1000, 0);
    // The records lie back to back, phone 0 at 0x40C and phone 1 at 0x418. Each is 12 bytes: auto
    // power, priority, list length, then nine list entries. Both vectors must hold at least 12
    // bytes.
    memcpy(da.data() + 0x40C, rec0.data(), 12);
    memcpy(da.data() + 0x40C + 12, rec1.data(), 12);
    std::ofstream out(root_ + "/data/kestrova/nvram/nvram_sysconfig_da.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(da.data()), static_cast<std::streamsize>(da.size()));
    // Flushes the file before tp_nvram_init runs on it.
    out.close();
    ASSERT_EQ(tp_nvram_init(), 0);
    started_ = true;
  }

  std::string root_, lib0_, lib1_;
  std::vector<uint8_t> cache_;
  fake_tel::control fake0_, fake1_;
  bool started_ = false;
};

TEST_F(TelProxyNv, RecordsClampedAndPhoneWithoutAutoPowerSkipped) {
  // Phone 0: auto power, priority 3, a list length of 200 (more than the 9 entries).
  start_nv({1, 3, 200, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {0, 1, 2, 5, 6, 0, 0, 0, 0, 0, 0, 0});
  // The length 200 comes back as the maximum, and the start then passes nine nodes, 11 to 19.
  // Phone 1 has auto power 0, so its library is never initialised.
  tel_phone_cfg_st cfg{};
  ASSERT_EQ(tp_gen_get_phone_cfg_info(0, &cfg), 0);
  EXPECT_EQ(cfg.acc_list_len, TPM_PHONE_ACC_LIST_MAX);
  EXPECT_EQ(tp_gen_get_phone_cfg_info(2, &cfg), -1);

  ASSERT_EQ(tel_phone_nomal_mode_init(), 0);
  EXPECT_EQ(fake0_.init_calls(), 1);
  ASSERT_EQ(fake0_.acc_count(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fake0_.acc_value(i), static_cast<uint32_t>(11 + i));
  EXPECT_EQ(fake0_.pri_flag(), 3u);
  EXPECT_EQ(fake1_.init_calls(), 0);
}

TEST_F(TelProxyNv, StartFailureStopsAtThatPhone) {
  start_nv({2, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0});
  // Phone 1 is the only one with auto power 1, so its refusal decides the overall result.
  fake1_.set_init_result(TEL_ERR_REFUSED);
  EXPECT_EQ(tel_phone_nomal_mode_init(), -1);
  EXPECT_EQ(fake0_.init_calls(), 0);  // auto power 2 is not 1
  EXPECT_EQ(fake1_.init_calls(), 1);
}

// Failed reads count as nothing to start, not as an error, hence the result 0. started_ stays
// false, so TearDown does not delete a manager that never ran.
TEST_F(TelProxyNv, UnreadableRecordsStartNothing) {
  // The NV manager is not running: both records fail to read.
  EXPECT_EQ(tel_phone_nomal_mode_init(), 0);
  EXPECT_EQ(fake0_.init_calls(), 0);
  EXPECT_EQ(fake1_.init_calls(), 0);
}
#else
// Shows up as skipped in the results, so a build without NV does not look as if these checks had
// passed.
TEST(TelProxyNv, NeedsTheNvManager) { GTEST_SKIP() << "built without the NV manager"; }
#endif

}  // namespace
