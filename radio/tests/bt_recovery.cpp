// The recovery defaults of the factory reset inside a board: the web-interface credential file
// and the recovery property file, at their board paths.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "dvq_fs.h"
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
  EXPECT_EQ(remove_dir_tree("/data/kestrova"), 0);
  struct stat st;
  EXPECT_NE(lstat("/data/kestrova", &st), 0);
  EXPECT_EQ(lstat("/data/etc", &st), 0);  // a link is removed, not followed
  EXPECT_EQ(remove_dir_tree("/data/kestrova"), 0);  // absent: done
  // Paths of any length: a tree whose paths run past PATH_MAX's quarter many times over.
  std::string deep = "/data/d";
  mkdir(deep.c_str(), 0755);
  const std::string name(200, 'n');
  std::string at = deep;
  for (int i = 0; i < 12; ++i) {
    at += "/" + name;
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
  }
  write_file(at + "/f", "x");
  EXPECT_EQ(remove_dir_tree(deep.c_str()), 0);
  EXPECT_NE(lstat(deep.c_str(), &st), 0);
}

TEST_F(RadioRecovery, CredentialFileWholeWithItsModeAndTheDeviceSetting) {
  write_file(radio::kRecoveryFile, "[property]\n[property_end]\n");
  chmod("/data/etc/webui_user.txt", 0666);
  radio::recovery_Initialization();
  struct stat st;
  ASSERT_EQ(stat("/data/etc/webui_user.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file("/data/etc/webui_user.txt"), "rovex417 rovex417\n");
  // A per-device setting replaces the image's default; a malformed one writes nothing.
  write_file(radio::kWebuiDevice, "kestrel1 pw123456\n");
  radio::recovery_Initialization();
  EXPECT_EQ(read_file("/data/etc/webui_user.txt"), "kestrel1 pw123456\n");
  write_file(radio::kWebuiDevice, "bad\n");
  radio::recovery_Initialization();
  EXPECT_EQ(read_file("/data/etc/webui_user.txt"), "kestrel1 pw123456\n");
  unlink(radio::kWebuiDevice);
  // The credential never reaches the log.
  const std::string log = read_file("/dev/log/main");
  EXPECT_EQ(log.find("pw123456"), std::string::npos);
  EXPECT_EQ(log.find("rovex417"), std::string::npos);
}

}  // namespace
