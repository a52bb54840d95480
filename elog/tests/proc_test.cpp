// Process lookup by name over a /proc-like folder: order, limits and the signal result.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dump_util.h"
#include "elog/elog_util.h"

namespace {

// Lookups run over a temporary folder in place of /proc, so the tests decide which processes
// exist. Both replaced globals, the root path and the kill function, must be put back, since other
// tests in the program share them.
class ElogProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/elog_proc_XXXXXX";
    root_ = mkdtemp(tmpl);
    // The engine keeps a pointer into root_, so the string must not change while a test runs, and
    // TearDown redirects the pointer before the fixture is destroyed.
    g_elog_proc_root = root_.c_str();
  }
  void TearDown() override {
    g_elog_proc_root = "/proc";
    g_elog_kill = kill;
    dump::remove_tree(root_);
  }
  void add(const std::string& entry, const std::string& name) {
    std::string dir = root_ + "/" + entry;
    mkdir(dir.c_str(), 0755);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before any lookup.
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
  // Only 12 fits: 13 has a longer name, self is not a number, 0 is not accepted as an id, and 14
  // differs in case. A zero closes the list.
  EXPECT_EQ(pids[0], 12);
  EXPECT_EQ(pids[1], 0);
  EXPECT_EQ(find_pid_by_name("nobody", pids, 8), 0);
  EXPECT_EQ(pids[0], 0);
  EXPECT_EQ(isProgramRunning("nobody"), -2);
  EXPECT_EQ(isProgramRunning("kt-elog"), 0);
  // Having nobody to signal counts as success, whereas isProgramRunning() reports the same absence
  // as -2.
  EXPECT_EQ(send_signal_by_name("nobody", SIGUSR2), 0);
}

TEST_F(ElogProc, BadArgumentsLeaveTheListUntouched) {
  int32_t pids[2] = {7, 7};
  EXPECT_EQ(find_pid_by_name("", pids, 2), -1);
  // One slot is refused because the closing zero alone would fill it.
  EXPECT_EQ(find_pid_by_name("x", pids, 1), -1);
  EXPECT_EQ(pids[0], 7);
  EXPECT_EQ(send_signal_by_name("", SIGUSR2), -1);
  EXPECT_EQ(isProgramRunning(""), -1);
}

TEST_F(ElogProc, AFullListEndsWithZero) {
  for (int i = 1; i <= 5; ++i) add(std::to_string(100 + i), "worker");
  // The slots start as 1, so the zero at the end must have been written: five matches give three
  // ids and the terminator.
  int32_t pids[4] = {1, 1, 1, 1};
  ASSERT_EQ(find_pid_by_name("worker", pids, 4), 0);
  EXPECT_NE(pids[2], 0);
  EXPECT_EQ(pids[3], 0);
}

// The numeric entries of the fake /proc in the order the directory lists them.
std::vector<int32_t> listing_order(const std::string& root) {
  std::vector<int32_t> out;
  DIR* d = opendir(root.c_str());
  for (struct dirent* e; d && (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(std::stoi(e->d_name));
  }
  if (d) closedir(d);
  return out;
}

std::vector<std::pair<pid_t, int>> g_kills;
int g_kill_failures = 0;  // the first this many kill calls fail
int recording_kill(pid_t pid, int sig) {
  g_kills.push_back({pid, sig});
  // The call is recorded before this test, so the size already includes it. With one failure
  // allowed, the first call fails and a second would succeed.
  if (static_cast<int>(g_kills.size()) <= g_kill_failures) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

TEST_F(ElogProc, SignalsGoInDirectoryOrderAndAFailingKillEndsTheWalk) {
  add("301", "kt-wrp-manager");
  add("302", "other");
  add("303", "kt-wrp-manager");
  std::vector<int32_t> order;
  // The expected order is read from the folder itself, because readdir() promises no numeric
  // order.
  for (int32_t id : listing_order(root_)) {
    if (id != 302) order.push_back(id);
  }
  ASSERT_EQ(order.size(), 2u);
  g_elog_kill = recording_kill;
  struct Case {
    int failures;
    int result;
    size_t kills;
  } cases[] = {{0, 0, 2}, {1, -1, 1}};
  // With the first kill failing, one recorded call proves that the second process was not tried.
  for (const Case& c : cases) {
    g_kills.clear();
    g_kill_failures = c.failures;
    EXPECT_EQ(send_signal_by_name("kt-wrp-manager", SIGUSR2), c.result) << c.failures;
    ASSERT_EQ(g_kills.size(), c.kills) << c.failures;
    for (size_t i = 0; i < c.kills; ++i) {
      EXPECT_EQ(g_kills[i].first, order[i]);
      EXPECT_EQ(g_kills[i].second, SIGUSR2);
    }
  }
}

TEST_F(ElogProc, ANameLongerThanTheKernelKeepsNeverMatches) {
  // The kernel keeps 15 characters of a program name.
  add("401", "kt-elog-collect");
  int32_t pids[4] = {5, 5, 5, 5};
  // The name searched for has 16 characters and must not be shortened to the 15 that are stored,
  // or it would match the wrong program.
  ASSERT_EQ(find_pid_by_name("kt-elog-collecto", pids, 4), 0);
  EXPECT_EQ(pids[0], 0);
  EXPECT_EQ(isProgramRunning("kt-elog-collecto"), -2);
  EXPECT_EQ(isProgramRunning("kt-elog-collect"), 0);
}

TEST_F(ElogProc, OneHundredTwentyEightSlotsHoldAtMost127Ids) {
  // With 130 matches for 128 slots, the last slot is still kept for the zero.
  for (int i = 0; i < 130; ++i) add(std::to_string(1000 + i), "many");
  int32_t pids[128];
  ASSERT_EQ(find_pid_by_name("many", pids, 128), 0);
  for (int i = 0; i < 127; ++i) EXPECT_GE(pids[i], 1000) << i;
  EXPECT_EQ(pids[127], 0);
}

TEST_F(ElogProc, AFailingSignalStopsTheWalk) {
  // A pid that cannot exist: the kill fails, the result is -1.
  add("999999999", "ghost");
  // Signal 0 only checks that the process exists and delivers nothing.
  EXPECT_EQ(send_signal_by_name("ghost", 0), -1);
}

}  // namespace
