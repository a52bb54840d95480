// Process lookup by name over a /proc-like folder: order, limits and the signal result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dump_util.h"
#include "elog/elog_util.h"

namespace {

class ElogProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/elog_proc_XXXXXX";
    root_ = mkdtemp(tmpl);
    g_elog_proc_root = root_.c_str();
  }
  void TearDown() override {
    g_elog_proc_root = "/proc";
    dump::remove_tree(root_);
  }
  void add(const std::string& entry, const std::string& name) {
    std::string dir = root_ + "/" + entry;
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/status") << "Name:\t" << name << "\nState:\tS\n";
  }
  std::string root_;
};

TEST_F(ElogProc, FindsOnlyExactNamesOfNumericEntries) {
  add("12", "kt-elog");
  add("13", "kt-elog2");
  add("self", "kt-elog");
  add("0", "kt-elog");
  add("14", "KT-ELOG");
  int32_t pids[8];
  ASSERT_EQ(find_pid_by_name("kt-elog", pids, 8), 0);
  EXPECT_EQ(pids[0], 12);
  EXPECT_EQ(pids[1], 0);
  EXPECT_EQ(find_pid_by_name("nobody", pids, 8), 0);
  EXPECT_EQ(pids[0], 0);
  EXPECT_EQ(isProgramRunning("nobody"), -2);
  EXPECT_EQ(isProgramRunning("kt-elog"), 0);
  EXPECT_EQ(send_signal_by_name("nobody", SIGUSR2), 0);
}

TEST_F(ElogProc, BadArgumentsLeaveTheListUntouched) {
  int32_t pids[2] = {7, 7};
  EXPECT_EQ(find_pid_by_name("", pids, 2), -1);
  EXPECT_EQ(find_pid_by_name("x", pids, 1), -1);
  EXPECT_EQ(pids[0], 7);
  EXPECT_EQ(send_signal_by_name("", SIGUSR2), -1);
  EXPECT_EQ(isProgramRunning(""), -1);
}

TEST_F(ElogProc, AFullListEndsWithZero) {
  for (int i = 1; i <= 5; ++i) add(std::to_string(100 + i), "worker");
  int32_t pids[4] = {1, 1, 1, 1};
  ASSERT_EQ(find_pid_by_name("worker", pids, 4), 0);
  EXPECT_NE(pids[2], 0);
  EXPECT_EQ(pids[3], 0);
}

TEST_F(ElogProc, AFailingSignalStopsTheWalk) {
  // A pid that cannot exist: the kill fails, the result is -1.
  add("999999999", "ghost");
  EXPECT_EQ(send_signal_by_name("ghost", 0), -1);
}

}  // namespace
