// The production-test service's identity files and folders under the board's /fxt.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fxt/fxt_file.h"
#include "support/board_test.h"

namespace {

using board_test::read_file;

// The tests call the module's functions in their own process and compare return codes and exact
// file contents under /fxt; the first one instead waits for folders that appear without any call
// from here. The identity test passes its input through the shared g_fxt_captured_imei,
// g_fxt_captured_sn and g_fxt_channel_number, so these must be set before each save. Files are
// unlinked or rewritten before their contents are checked, which keeps a test independent of
// earlier runs.
bool is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(FxtFiles, StartCreatesTheAddressFolders) {
  ASSERT_TRUE(board_test::wait_for([] { return is_dir("/fxt/BT") && is_dir("/fxt/WIFI"); }));
  struct stat st;
  ASSERT_EQ(0, stat("/fxt/BT", &st));
  EXPECT_EQ(static_cast<gid_t>(FXT_RADIO_GID), st.st_gid);
  // 0766 gives group and others read and write but no search permission; the mask drops the file
  // type bits.
  EXPECT_EQ(0766u, st.st_mode & 0777);
}

TEST(FxtFiles, ConfirmedIdentitiesGoToTheChannelsFile) {
  struct Case {
    uint32_t kind;
    int32_t channel;
    const char* file;
  };
  // The same channel number selects differently by kind: kind 1 uses channels 0 and 1, kind 2 uses
  // 2 and 1.
  const Case cases[] = {{1, 0, FXT_IMEI_FILE}, {1, 1, FXT_IMEI2_FILE},
                        {2, 2, FXT_SN_FILE},   {2, 1, FXT_SN2_FILE}};
  for (const Case& c : cases) {
    unlink(c.file);
    snprintf(g_fxt_captured_imei, sizeof(g_fxt_captured_imei), "86123456789012%d", c.channel);
    snprintf(g_fxt_captured_sn, sizeof(g_fxt_captured_sn), "SN-%d", c.channel);
    g_fxt_channel_number = c.channel;
    EXPECT_EQ(0, handle_fxt_imei_and_sn_save_file(c.kind));
    EXPECT_EQ(c.kind == 1 ? g_fxt_captured_imei : g_fxt_captured_sn, read_file(c.file)) << c.file;
  }
  // Nothing captured: nothing written.
  g_fxt_captured_imei[0] = '\0';
  // Channel 0 leads back to the file of the first case, so its old text proves that the empty
  // capture returned 0 without truncating it.
  g_fxt_channel_number = 0;
  EXPECT_EQ(0, handle_fxt_imei_and_sn_save_file(1));
  EXPECT_EQ("861234567890120", read_file(FXT_IMEI_FILE));
  EXPECT_EQ(ERR_INVALID_PARAM, handle_fxt_imei_and_sn_save_file(3));
}

TEST(FxtFiles, IdentityReadersAndWriters) {
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_write_pcba_sn("", FXT_SN2_FILE));
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_write_pcba_sn(nullptr, FXT_SN2_FILE));
  // 35 characters exceed the 30-byte buffer of fxt_read_pcba_sn, which keeps 29 and the
  // terminator; the line reader below returns all 35 but stops at the newline.
  const std::string pcba(35, 'P');
  ASSERT_EQ(0, fxt_write_pcba_sn((pcba + "\nsecond line").c_str(), FXT_SN2_FILE));
  char sn[30];
  ASSERT_EQ(0, fxt_read_pcba_sn(sn));
  EXPECT_EQ(std::string(29, 'P'), sn);
  char line[100];
  ASSERT_EQ(0, fxt_read_data_from_file(line, FXT_SN2_FILE));
  EXPECT_EQ(pcba, line);
  EXPECT_EQ(ERR_SYSCALL_FAILED, fxt_read_data_from_file(line, "/fxt/missing.txt"));

  ASSERT_EQ(0, fxt_write_wifi_address("11:22:33:44:55:66"));
  EXPECT_EQ("11:22:33:44:55:66\n", read_file(FXT_WIFI_ADDR_FILE));
  char addr[60];
  ASSERT_EQ(0, fxt_read_wifi_address(addr, sizeof(addr)));
  EXPECT_STREQ("11:22:33:44:55:66", addr);
  // The size counts the terminator: 5 leaves room for the four characters "11:2".
  ASSERT_EQ(0, fxt_read_wifi_address(addr, 5));
  EXPECT_STREQ("11:2", addr);
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_write_wifi_address(""));

  ASSERT_EQ(0, fxt_write_adc_diff_value(1, -2, 3, 4));
  EXPECT_EQ("fxt_set_vbatt[1] [-2] [3] [4]", read_file(FXT_VBATT_FILE));
}

TEST(FxtFiles, HandshakePermission) {
  // Operation 2 reads into the flag, 0 and 1 store it. Starting at 9 shows that the read really
  // sets it.
  uint32_t flag = 9;
  unlink(FXT_HANDSHAKE_FILE);
  ASSERT_EQ(0, handle_fxt_dfxt1_operation(2, &flag));
  EXPECT_EQ(1u, flag);  // missing: permitted
  ASSERT_EQ(0, handle_fxt_dfxt1_operation(0, nullptr));
  EXPECT_EQ("0", read_file(FXT_HANDSHAKE_FILE));
  ASSERT_EQ(0, handle_fxt_dfxt1_operation(2, &flag));
  EXPECT_EQ(0u, flag);
  ASSERT_EQ(0, handle_fxt_dfxt1_operation(1, nullptr));
  ASSERT_EQ(0, handle_fxt_dfxt1_operation(2, &flag));
  EXPECT_EQ(1u, flag);
  EXPECT_EQ(ERR_INVALID_PARAM, handle_fxt_dfxt1_operation(5, &flag));
}

TEST(FxtFiles, StationAndProductFiles) {
  unlink(FXT_STATION_FILE);
  // Stations run from 0 to 19, so 20 is the first one refused.
  EXPECT_EQ(-3, fxt_station_write_result(20, 1));
  ASSERT_EQ(0, fxt_station_write_result(19, 1));
  std::string want;
  // Writing station 19 to a missing file also creates the 19 lines before it, each "0".
  for (int i = 0; i < 20; i++) want += i == 19 ? "1\n" : "0\n";
  EXPECT_EQ(want, read_file(FXT_STATION_FILE));
  unlink(FXT_PRODUCT_FILE);
  // The writer counts items from 1 and the reader from 0: item 1 written here is the file's first
  // character and is read back as item 0.
  ASSERT_EQ(0, fxt_product_write_item(1, 2));
  EXPECT_EQ('2', read_file(FXT_PRODUCT_FILE)[0]);
  EXPECT_EQ(72u, read_file(FXT_PRODUCT_FILE).size());
  EXPECT_EQ(2, fxt_product_read_item(0));
  EXPECT_EQ(0, fxt_product_read_item(1));
}

}  // namespace
