// The recovery defaults of the factory reset inside a board: the web-interface credential file
// and the recovery property file, at their board paths.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "radio_callbacks.h"
#include "support/board_test.h"

using board_test::prop;
using board_test::read_file;
using board_test::write_file;

namespace {

class RadioRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("/data/etc", 0755);
    write_file("/data/etc/webui_user.txt", "old secret\n");
  }
};

TEST_F(RadioRecovery, PropertiesAppliedInOrderUntilTheEnd) {
  write_file(radio::kRecoveryFile,
             "[property]\n"
             "persist.sys.x=5\n"
             "persist.sys.y=a=b\n"
             "no equals sign here\n" +
                 std::string(300, 'k') + "=overlong\n"
                 "persist.sys.x=6\n"
                 "[property_end]\n"
                 "persist.sys.after=1\n");
  radio::recovery_Initialization();
  EXPECT_EQ(read_file("/data/etc/webui_user.txt"), "rovex417 rovex417\n");
  // The value keeps its line feed; later lines of the same key win.
  EXPECT_EQ(prop("persist.sys.x"), "6\n");
  EXPECT_EQ(prop("persist.sys.y"), "a=b\n");
  EXPECT_EQ(prop("persist.sys.after"), "");
}

TEST_F(RadioRecovery, WithoutPropertySectionOnlyTheCredential) {
  write_file(radio::kRecoveryFile, "persist.sys.z=1\n[property]\npersist.sys.z=2\n");
  radio::recovery_Initialization();
  EXPECT_EQ(read_file("/data/etc/webui_user.txt"), "rovex417 rovex417\n");
  EXPECT_EQ(prop("persist.sys.z"), "");
}

TEST_F(RadioRecovery, WithoutTheFileNothingChanges) {
  unlink(radio::kRecoveryFile);
  radio::recovery_Initialization();
  EXPECT_EQ(read_file("/data/etc/webui_user.txt"), "old secret\n");
}

TEST_F(RadioRecovery, RemoveDirTree) {
  mkdir("/data/kestrova", 0755);
  mkdir("/data/kestrova/radio", 0755);
  write_file("/data/kestrova/radio/rild.cfg0", "x");
  EXPECT_EQ(symlink("/data/etc", "/data/kestrova/link"), 0);
  EXPECT_EQ(radio::remove_dir_tree("/data/kestrova"), 0);
  struct stat st;
  EXPECT_NE(lstat("/data/kestrova", &st), 0);
  EXPECT_EQ(lstat("/data/etc", &st), 0);  // a link is removed, not followed
  EXPECT_EQ(radio::remove_dir_tree("/data/kestrova"), 0);  // absent: done
  // A child path longer than the path buffer fails cleanly.
  std::string deep = "/data/d";
  mkdir(deep.c_str(), 0755);
  const std::string name(100, 'n');
  mkdir((deep + "/" + name).c_str(), 0755);
  mkdir((deep + "/" + name + "/" + name).c_str(), 0755);
  EXPECT_EQ(radio::remove_dir_tree(deep.c_str()), -1);
}

}  // namespace
