// Result files, the hand-shake permission flag and the Wi-Fi driver configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fxt/fxt_file.h"
#include "test_dir.h"

namespace {

// A missing file also reads as an empty string, so tests that need to tell the two apart use
// access.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream is closed when the function returns, so the text is in the file before the code under
// test opens it.
void put(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

// Each item is one digit and a newline, so item n sits at offset 2 * n.
std::string zeros(int lines) {
  std::string s;
  for (int i = 0; i < lines; i++) s += "0\n";
  return s;
}

TEST(FxtResultFile, StationItems) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string f = dir.file("fxt_result.txt");
  testing::internal::CaptureStderr();
  // Items run from 0 to 19, so 20 is the first index refused.
  EXPECT_EQ(-3, fxt_result_write_item(f.c_str(), FXT_STATION_ITEMS, 20, 1));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("item index error: 20"));
  EXPECT_EQ(-1, access(f.c_str(), F_OK)) << "an index error touches no file";

  // A missing file is created with 20 lines first; other stations stay '0'.
  EXPECT_EQ(0, fxt_result_write_item(f.c_str(), FXT_STATION_ITEMS, 19, 2));
  std::string want = zeros(20);
  // Item 19 at offset 2 * 19; item 3 below is at offset 6.
  want[38] = '2';
  EXPECT_EQ(want, slurp(f));
  EXPECT_EQ(0, fxt_result_write_item(f.c_str(), FXT_STATION_ITEMS, 3, 1));
  EXPECT_EQ(0, fxt_result_write_item(f.c_str(), FXT_STATION_ITEMS, 19, 3));  // stored as '0'
  want[6] = '1';
  want[38] = '0';
  EXPECT_EQ(want, slurp(f));
}

TEST(FxtResultFile, ShortFileIsPaddedFirst) {
  TestDir dir;
  const std::string f = dir.file("fxt_result.txt");
  put(f, "1\n2");
  EXPECT_EQ(0, fxt_result_write_item(f.c_str(), FXT_STATION_ITEMS, 5, 1));
  // The unfinished second line gets its newline, items 2 to 4 are filled with 0, and item 5 is
  // written. The file grows only as far as this item needs.
  EXPECT_EQ("1\n2\n0\n0\n0\n1\n", slurp(f));
}

TEST(FxtResultFile, DirectoryAccessDenied) {
  // A missing directory fails for root too, so the test does not depend on the user it runs as.
  // The -1 keeps this apart from -3 for a bad index.
  EXPECT_EQ(-1, fxt_result_write_item("/nonexistent-dir/fxt_result.txt", 20, 1, 1));
}

// Writing counts stations from 1 and reading counts lines from 0: what is written for station 2 is
// read back with 1. With 36 lines, reading accepts 0 to 35, and 37 is already too high for
// writing.
TEST(FxtProductFile, WriteUsesStationLessOneReadUsesStation) {
  TestDir dir;
  const std::string f = dir.file("product.txt");
  EXPECT_EQ(0, fxt_product_write_item_at(f.c_str(), 1, 1));
  std::string want = zeros(36);
  want[0] = '1';
  EXPECT_EQ(want, slurp(f));
  EXPECT_EQ(0, fxt_product_read_item_at(f.c_str(), 1));  // line 1
  EXPECT_EQ(1, fxt_product_read_item_at(f.c_str(), 0));
  EXPECT_EQ(0, fxt_product_write_item_at(f.c_str(), 2, 2));
  EXPECT_EQ(2, fxt_product_read_item_at(f.c_str(), 1));
  EXPECT_EQ(-3, fxt_product_read_item_at(f.c_str(), 36));
  EXPECT_EQ(-3, fxt_product_write_item_at(f.c_str(), 37, 1));
  put(f, "x\n");
  EXPECT_EQ(0, fxt_product_read_item_at(f.c_str(), 0));  // no digit reads 0
}

// Only the first character matters: 05 gives 0 and 10 gives 1. A character that is no digit gives
// 0, but an empty or missing file gives 1, so the hand-shake stays permitted by default.
TEST(FxtHandshakeFlag, FirstCharacterCounts) {
  TestDir dir;
  const std::string f = dir.file("power_usb_fxt.txt");
  struct Case {
    const char* content;
    int32_t want;
  };
  const Case cases[] = {{"05", 0}, {"x", 0}, {"10", 1}, {"5\n", 5}, {"", 1}};
  for (const Case& c : cases) {
    put(f, c.content);
    EXPECT_EQ(c.want, fxt_read_handshake_flag(f.c_str())) << '"' << c.content << '"';
  }
  unlink(f.c_str());
  EXPECT_EQ(1, fxt_read_handshake_flag(f.c_str()));
}

class WifiNvram : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  int32_t regen() {
    return fxt_regen_wifi_nvram(addr.c_str(), tmpl.c_str(), alt.c_str(), out.c_str());
  }
  // Must stay the first member: members are initialized in the order of their declaration, and the
  // paths below call dir.file.
  TestDir dir;
  std::string addr = dir.file("WIFI_nvram.txt");
  std::string tmpl = dir.file("nvram.txt");
  std::string alt = dir.file("bcmdhd.cal");
  std::string out = dir.file("out.txt");
};

TEST_F(WifiNvram, TemplateCases) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::string want;
  };
  std::string many;
  for (int i = 0; i < 150; i++) many += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  // An active setting is replaced where it stands and loses its leading blanks. A commented one is
  // kept as it is and does not count, so the address is added at the end, after a missing last
  // newline has been supplied.
  const Case cases[] = {
      {"blanks before the setting", "a=1\n  \tmacaddr=00:00:00:00:00:00\nb=2\n",
       "a=1\nmacaddr=11:22:33:44:55:66\nb=2\n"},
      {"commented setting", "#macaddr=00:00:00:00:00:00\nb=2\n",
       "#macaddr=00:00:00:00:00:00\nb=2\nmacaddr=11:22:33:44:55:66\n"},
      {"no setting", "a=1\nb=2", "a=1\nb=2\nmacaddr=11:22:33:44:55:66\n"},
      {"150 lines copied whole", many, many + "macaddr=11:22:33:44:55:66\n"},
  };
  put(addr, "11:22:33:44:55:66\n");
  for (const Case& c : cases) {
    put(tmpl, c.tmpl);
    EXPECT_EQ(0, regen()) << c.name;
    EXPECT_EQ(c.want, slurp(out)) << c.name;
    struct stat st;
    ASSERT_EQ(0, stat(out.c_str(), &st));
    // Creating a file under a common umask such as 022 would give 0644, so these bits hold only if
    // the mode is set explicitly.
    EXPECT_EQ(0666u, st.st_mode & 0777) << c.name;
  }
}

TEST_F(WifiNvram, AlternativeTemplateAndAddressFile) {
  // The main template is not created in this test, so the alternative is the one copied.
  put(alt, "macaddr=0\n");
  unlink(addr.c_str());
  EXPECT_EQ(0, regen());  // no address: copied unchanged
  EXPECT_EQ("macaddr=0\n", slurp(out));
  // An empty address file differs from a missing one: the missing file is a normal case and
  // returns 0, the empty one returns -100.
  put(addr, "");
  EXPECT_EQ(-100, regen());  // an address file without a line fails, the copy is still made
  EXPECT_EQ("macaddr=0\n", slurp(out));
  unlink(alt.c_str());
  EXPECT_EQ(-100, regen());  // no template at all
}

TEST_F(WifiNvram, FailedRegenerationKeepsPreviousFile) {
  put(out, "previous\n");
  put(addr, "11:22:33:44:55:66\n");
  // A directory in place of the template exists but cannot be read as a file, not even by root.
  ASSERT_EQ(0, mkdir(tmpl.c_str(), 0755));  // a template that cannot be read
  EXPECT_EQ(-100, regen());
  EXPECT_EQ("previous\n", slurp(out));
  // The new text goes to a .tmp file beside the output first, and a failure must not leave it
  // behind.
  EXPECT_EQ(-1, access((out + ".tmp").c_str(), F_OK));
  rmdir(tmpl.c_str());
}

}  // namespace
