// Property calls against board-init, from threads and processes at once.
#include "support/board_test.h"

#include <cutils/properties.h>
#include <sys/system_properties.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using board_test::prop;

namespace {

// Both get calls return the length of the value: 5 for "hello", and 1 when the default "d" is used
// for an unset name. The two set calls write to the same store, as the last check shows.
TEST(BoardProps, SetGetAndDefaults) {
  char value[PROPERTY_VALUE_MAX];
  EXPECT_EQ(property_set("test.a", "hello"), 0);
  EXPECT_EQ(property_get("test.a", value, "d"), 5);
  EXPECT_STREQ(value, "hello");
  EXPECT_EQ(__system_property_get("test.a", value), 5);
  EXPECT_EQ(property_get("test.unset", value, "d"), 1);
  EXPECT_STREQ(value, "d");
  EXPECT_EQ(__system_property_set("test.a", "again"), 0);
  EXPECT_EQ(prop("test.a"), "again");
}

// The longest name accepted is 31 characters and the longest value 91, each tried at the limit and
// one above it. A refused call gives -1 and leaves what was there, be it nothing or an older
// value.
TEST(BoardProps, LimitsRefusedAndNothingStored) {
  std::string name31(31, 'n'), name32(32, 'm');
  std::string value91(91, 'v'), value92(92, 'w');
  EXPECT_EQ(property_set(name31.c_str(), value91.c_str()), 0);
  EXPECT_EQ(prop(name31), value91);
  EXPECT_EQ(property_set(name32.c_str(), "1"), -1);
  EXPECT_EQ(prop(name32), "");
  EXPECT_EQ(property_set("test.long", value92.c_str()), -1);
  EXPECT_EQ(prop("test.long"), "");
  EXPECT_EQ(property_set(name31.c_str(), value92.c_str()), -1);
  EXPECT_EQ(prop(name31), value91);  // the old value stays
  EXPECT_EQ(property_set("bad/name", "1"), -1);
  EXPECT_EQ(property_set("", "1"), -1);
}

TEST(BoardProps, PersistentValueWrittenToData) {
  ASSERT_EQ(property_set("persist.test.kept", "42"), 0);
  EXPECT_EQ(board_test::read_file("/data/property/persist.test.kept"), "42");
  ASSERT_EQ(property_set("test.not.kept", "1"), 0);
  // read_file gives "" for a file that does not exist, so this holds when no file was made for a
  // name without the persist. prefix.
  EXPECT_EQ(board_test::read_file("/data/property/test.not.kept"), "");
}

TEST(BoardProps, ThreadsAndProcessesAtOnce) {
  constexpr int kWriters = 8, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([t] {
      // Each thread has a name of its own, so what it reads back can only be a number it wrote
      // itself, none above the current i.
      std::string name = "test.thread." + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        std::string v = std::to_string(i);
        ASSERT_EQ(property_set(name.c_str(), v.c_str()), 0);
        // A reader never sees a torn or foreign value.
        std::string got = prop(name);
        ASSERT_FALSE(got.empty());
        ASSERT_LE(std::stoi(got), i);
      }
    });
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // A gtest failure recorded in a child would not reach the parent, so the child reports through
    // its exit status: 1 at the first refused call, 0 after all rounds.
    if (pid == 0) {
      std::string name = "test.proc." + std::to_string(p);
      for (int i = 0; i < kRounds; ++i)
        if (property_set(name.c_str(), std::to_string(i).c_str()) != 0) _exit(1);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Rounds count from 0, so each name must end at "49".
  for (int t = 0; t < kWriters; ++t) EXPECT_EQ(prop("test.thread." + std::to_string(t)), std::to_string(kRounds - 1));
  for (int p = 0; p < 4; ++p) EXPECT_EQ(prop("test.proc." + std::to_string(p)), std::to_string(kRounds - 1));
}

// Without arguments getprop prints "[name]: [value]" lines, with a name the bare value. run()
// replaces the content of out, so the second comparison sees only the second call's output.
TEST(BoardProps, GetpropListsAll) {
  ASSERT_EQ(property_set("test.listed", "yes"), 0);
  std::string out;
  ASSERT_EQ(board_test::run({"getprop"}, &out), 0);
  EXPECT_NE(out.find("[test.listed]: [yes]\n"), std::string::npos) << out;
  ASSERT_EQ(board_test::run({"getprop", "test.listed"}, &out), 0);
  EXPECT_EQ(out, "yes\n");
  EXPECT_NE(board_test::run({"setprop", "only-one-arg"}), 0);
}

}  // namespace

namespace {

// Nothing in this test sets the property, so the value has to be there from the board's start.
TEST(BoardProps, ImageDefaultsLoaded) {
  EXPECT_EQ(prop("ro.board.platform"), "host");
}

TEST(BoardProps, RequestFromUnknownUserRefused) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The user is changed in a child because it cannot be changed back; the group goes first, while
  // the process still may change it. Exit status 0 means refused, 1 accepted, and 2 that the board
  // has no such user.
  if (pid == 0) {
    // Boards started by an unprivileged host user map no other uid: nothing to check then.
    if (setresgid(2000, 2000, 2000) != 0 || setresuid(2000, 2000, 2000) != 0) _exit(2);
    _exit(property_set("test.from.shell", "1") == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no second uid in this board";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(prop("test.from.shell"), "");
}

}  // namespace
