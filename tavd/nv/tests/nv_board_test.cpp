// nvtool in a board: the NV manager against the board's real NV paths and modem-sim's NV cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/board_test.h"

#include <tavd_nv/tp_nvram.h>

using board_test::read_file;
using board_test::run;

namespace {

constexpr const char* kDaDefault = "/system/etc/nvram/nvram_sysconfig_da.bin";

int nvtool(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"/system/bin/nvtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, out);
}

TEST(NvTool, FirstStartFromDaThenWordsBytesAndRefusals) {
  // Only the DA file: as the daemon's start-up would install it.
  ASSERT_EQ(run({"/bin/mkdir", "-p", "/data/kestrova/nvram"}), 0);
  ASSERT_EQ(run({"/bin/cp", kDaDefault, NVRAM_DA_FILE}), 0);
  const std::string da = read_file(NVRAM_DA_FILE);
  ASSERT_EQ(da.size(), 0xA0000u);

  std::string out;
  EXPECT_EQ(nvtool({"read", "0x120400"}, &out), 0) << out;
  EXPECT_EQ(out, "0x00120400: 0x00000001\nresult: 0\n");
  EXPECT_EQ(read_file(NVRAM_MA_FILE), da);
  struct stat st;
  ASSERT_EQ(stat(NVRAM_BA_FILE, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(read_file(NVRAM_FXT_FILE), std::string(0x80000, '\xFF'));

  // The cache holds FXT, DA and MA at 0, 0x80000 and 0x120000.
  EXPECT_EQ(nvtool({"cache", "0x7FFFC", "4"}, &out), 0);
  EXPECT_EQ(out, "0007FFFC: FF FF FF FF\nresult: 0\n");
  EXPECT_EQ(nvtool({"cache", "0x80400", "4"}, &out), 0);
  EXPECT_EQ(out, "00080400: 01 00 00 00\nresult: 0\n");
  EXPECT_EQ(nvtool({"cache", "0x12040C", "3"}, &out), 0);
  EXPECT_EQ(out, "0012040C: 01 00 02\nresult: 0\n");

  // A word to MA reaches the file before the tool reports; a byte to DA, the cache too.
  EXPECT_EQ(nvtool({"write", "0x120500", "0x12345678"}, &out), 0);
  EXPECT_EQ(read_file(NVRAM_MA_FILE).substr(0x500, 4), "\x78\x56\x34\x12");
  EXPECT_EQ(nvtool({"writebyte", "0x80501", "0xAB"}, &out), 0);
  EXPECT_EQ(read_file(NVRAM_DA_FILE)[0x501], '\xAB');
  EXPECT_EQ(nvtool({"cache", "0x80500", "2"}, &out), 0);
  EXPECT_EQ(out, "00080500: 00 AB\nresult: 0\n");
  EXPECT_EQ(nvtool({"writeblk", "0x1C0010", "A1A2A3"}, &out), 0);
  EXPECT_EQ(read_file(NVRAM_BA_FILE).substr(0x10, 3), "\xA1\xA2\xA3");
  // Every start-up copies DA over an existing BA again.
  EXPECT_EQ(nvtool({"readblk", "0x1C0010", "3"}, &out), 0);
  EXPECT_EQ(out, "001C0010: 00 00 00\nresult: 0\n");

  // Refusals, with the manager's texts in the log.
  EXPECT_EQ(nvtool({"read", "0x7FFFD"}, &out), 1);
  EXPECT_EQ(out, "result: -1\n");
  EXPECT_EQ(nvtool({"read", "0", "1"}, &out), 1);
  EXPECT_EQ(nvtool({"read", "0", "3"}, &out), 1);
  const std::string log = read_file("/dev/log/main");
  EXPECT_NE(log.find("[NV][FLOW]: offset is invalid!"), std::string::npos);
  EXPECT_NE(log.find("[NV][FLOW]: NVRAM_EXTERNAL_SELECT is not supported!"), std::string::npos);
  EXPECT_NE(log.find("[NV][FLOW]: Unknown as!"), std::string::npos);
  EXPECT_EQ(nvtool({"write", "0x120500"}, &out), 2);  // usage
}

}  // namespace
