// The board log's size bound: a flood of several processes keeps /dev/log/main within the
// bound set by "persist.logd.size", and logcat still reads the whole retained log in order.
// Its own program, so that no process of the test opened the log before the bound is set.
#include "support/board_test.h"

#include <android/log.h>
#include <cutils/properties.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using board_test::read_file;
using board_test::run;
using board_test::wait_for;

namespace {

constexpr long kBound = 64 * 1024;
// Writers that checked the size at the same moment may each add one message past the bound.
constexpr long kSlack = 8 * 1024;
constexpr int kWriters = 3, kEach = 1500, kTail = 50;

off_t size_of(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_size : -1;
}

std::string line_text(int proc, int seq) {
  return "flood " + std::to_string(proc) + " seq " + std::to_string(seq) + " " + std::string(120, 'x');
}

TEST(BoardLogBound, FloodKeepsBoundAndNewestLinesInOrder) {
  ASSERT_EQ(property_set("persist.logd.size", "64K"), 0);
  ASSERT_TRUE(board_test::wait_prop("persist.logd.size", "64K"));

  // logcat following the log across its rotations.
  const std::string follow = "/data/follow-bound.log";
  pid_t follower = fork();
  ASSERT_GE(follower, 0);
  if (follower == 0) {
    execl("/system/bin/logcat", "logcat", "-f", follow.c_str(), "flood:I", "idle:I", "*:S", nullptr);
    _exit(127);
  }

  // A process that opened the log before the flood and writes again after several rotations.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t idle = fork();
  ASSERT_GE(idle, 0);
  if (idle == 0) {
    close(go[1]);
    __android_log_print(ANDROID_LOG_INFO, "idle", "before the flood");
    char c;
    ssize_t ignored = read(go[0], &c, 1);
    (void)ignored;
    __android_log_print(ANDROID_LOG_INFO, "idle", "after the flood");
    _exit(0);
  }
  close(go[0]);
  ASSERT_TRUE(wait_for([] { return read_file("/dev/log/main").find("idle: before the flood") != std::string::npos; }));

  std::vector<pid_t> writers;
  for (int p = 0; p < kWriters; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) __android_log_print(ANDROID_LOG_INFO, "flood", "%s", line_text(p, i).c_str());
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) waitpid(pid, nullptr, 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  waitpid(idle, nullptr, 0);

  // The newest lines, written after everything else.
  for (int i = 0; i < kTail; ++i) __android_log_print(ANDROID_LOG_INFO, "flood", "%s", line_text(9, i).c_str());

  EXPECT_LE(size_of("/dev/log/main"), kBound + kSlack);
  EXPECT_LE(size_of("/dev/log/main.1"), kBound + kSlack);
  EXPECT_GT(size_of("/dev/log/main.1"), 0);

  // logcat -d gives exactly the retained log, the rotated-out part first; each writer's lines
  // come in the order written and end with its newest.
  std::string out;
  ASSERT_EQ(run({"logcat", "-d"}, &out), 0);
  EXPECT_TRUE(out == read_file("/dev/log/main.1") + read_file("/dev/log/main"));
  const std::regex flood_re(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ I flood: flood (\d) seq (\d+) x{120}$)");
  std::map<int, int> last;  // per writer, 9 for the test's own last lines
  std::stringstream ss(out);
  std::string l;
  int total = 0, tail = 0;
  while (std::getline(ss, l)) {
    if (l.find(" flood: ") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, flood_re)) << l;
    int proc = std::stoi(m[1]), seq = std::stoi(m[2]);
    if (last.count(proc)) {
      EXPECT_GT(seq, last[proc]) << l;
    }
    last[proc] = seq;
    ++(proc == 9 ? tail : total);
  }
  EXPECT_EQ(tail, kTail);
  EXPECT_LT(total, kWriters * kEach);  // the oldest part was dropped
  EXPECT_NE(out.find("idle: after the flood"), std::string::npos);
  EXPECT_EQ(out.find("idle: before the flood"), std::string::npos);

  // The follower went on into the newest file (a file rotated out twice between two of its
  // looks is skipped, as a slow reader of a ring loses its oldest part).
  EXPECT_TRUE(wait_for([&] { return read_file(follow).find(line_text(9, kTail - 1)) != std::string::npos; }));
  kill(follower, SIGTERM);
  waitpid(follower, nullptr, 0);

  // Clearing drops both parts.
  ASSERT_EQ(run({"logcat", "-c"}), 0);
  EXPECT_EQ(size_of("/dev/log/main"), 0);
  EXPECT_EQ(size_of("/dev/log/main.1"), -1);
}

}  // namespace
