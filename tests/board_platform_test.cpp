// The board's log, local sockets, tools and sandbox as seen from inside.
#include "support/board_test.h"

#include <android/log.h>
#include <cutils/sockets.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using board_test::read_file;
using board_test::run;
using board_test::wait_for;

namespace {

// Splits at newlines only. The newline that ends a text adds no empty entry, so "a\nb\n" gives two
// entries, while an empty line in the middle is kept.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

TEST(BoardLog, LinesFromThreadsAndProcessesStayWhole) {
  constexpr int kThreads = 4, kProcs = 3, kEach = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) __android_log_print(ANDROID_LOG_WARN, "wholeproc", "proc %d line %d end", p, i);
      // _exit skips the exit handlers and stdio buffers copied from the parent, so a child cannot
      // repeat the test's own output.
      _exit(0);
    }
    children.push_back(pid);
  }
  // The children are forked before the threads start: fork copies only the calling thread, and a
  // lock held by another one at that moment would stay locked in the child.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        __android_log_buf_print(LOG_ID_RADIO, ANDROID_LOG_DEBUG, "wholethr", "thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  for (pid_t pid : children) waitpid(pid, nullptr, 0);

  // Anchored at both ends, so a line cut short or run together with another fails. Threads write
  // at D to the radio buffer and processes at W, and both are looked for in the one file.
  const std::regex line_re(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ [DW] whole(proc|thr): \w+ \d+ line \d+ end$)");
  int count = 0;
  for (const auto& l : lines(read_file("/dev/log/main"))) {
    // A fragment that lost its tag is passed over here, but then shows up as a wrong count below.
    if (l.find(" whole") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(l, line_re)) << l;
    ++count;
  }
  // 4 * 200 thread lines plus 3 * 200 process lines make 1400.
  EXPECT_EQ(count, kThreads * kEach + kProcs * kEach);
}

TEST(BoardLog, LogcatFileRotation) {
  std::string file = "/data/logcat-test/main.log";
  mkdir("/data/logcat-test", 0755);
  // Each number is padded to 100 digits, so 299 is written as 97 zeros and "299", the text
  // searched for at the end. 300 such lines are over 30000 bytes, more than three 8 KB files hold,
  // so both .1 and .2 must appear.
  for (int i = 0; i < 300; ++i) __android_log_print(ANDROID_LOG_INFO, "rotate", "%0100d", i);
  ASSERT_EQ(run({"logcat", "-d", "-v", "threadtime", "-f", file, "-r", "8", "-n", "2"}), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // 8192 + 512 = 8704 bytes: the extra 512 leave room for a whole line that crosses the 8 KB mark.
  EXPECT_LE(st.st_size, 8 * 1024 + 512);
  EXPECT_EQ(stat((file + ".1").c_str(), &st), 0);
  EXPECT_EQ(stat((file + ".2").c_str(), &st), 0);
  EXPECT_NE(stat((file + ".3").c_str(), &st), 0);
  // The newest line is in the current file, or in the one just rotated out when the last line
  // filled the current file exactly.
  const std::string newest = std::string(97, '0') + "299";
  EXPECT_TRUE(read_file(file).find(newest) != std::string::npos ||
              read_file(file + ".1").find(newest) != std::string::npos);
}

TEST(BoardLog, LogcatFiltersAndFollow) {
  __android_log_print(ANDROID_LOG_ERROR, "filt-a", "kept line");
  __android_log_print(ANDROID_LOG_INFO, "filt-b", "dropped line");
  std::string out;
  // "filt-a:E" lets that tag through from error level up, and "*:S" silences the other tags.
  // Without the second, filt-b would be printed too.
  ASSERT_EQ(run({"logcat", "-d", "filt-a:E", "*:S"}, &out), 0);
  EXPECT_NE(out.find("filt-a: kept line"), std::string::npos);
  EXPECT_EQ(out.find("filt-b"), std::string::npos);

  // Follow: a line written after logcat started reaches its file.
  std::string file = "/data/follow.log";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without -d logcat does not end by itself, so it gets its own child, stopped by SIGTERM
    // below; run() would wait for it without end.
    execl("/system/bin/logcat", "logcat", "-f", file.c_str(), "follow-tag:I", "*:S", nullptr);
    _exit(127);
  }
  __android_log_print(ANDROID_LOG_INFO, "follow-tag", "first");
  EXPECT_TRUE(wait_for([&] { return read_file(file).find("follow-tag: first") != std::string::npos; }));
  // Written only after "first" was seen in the file, so logcat is surely running by now and this
  // line must come through following, not from the log's earlier content.
  __android_log_print(ANDROID_LOG_INFO, "follow-tag", "second");
  EXPECT_TRUE(wait_for([&] { return read_file(file).find("follow-tag: second") != std::string::npos; }));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A logcat started in the moment of a rotation, the log renamed away and the new file not yet
// made, waits for the new file instead of ending, both following and dumping.
TEST(BoardLog, LogcatStartedMidRotationWaitsForTheNewFile) {
  ASSERT_EQ(rename("/dev/log/main", "/dev/log/main.away"), 0);
  const std::string file = "/data/follow-rotation.log";
  // Gives the child's pid, or -1 when fork fails, which the callers check with ASSERT_GT. A failed
  // exec ends the child with 127.
  auto start = [&](bool dump) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (dump) execl("/system/bin/logcat", "logcat", "-d", "-f", "/data/dump-rotation.log", nullptr);
      else execl("/system/bin/logcat", "logcat", "-f", file.c_str(), "rotation-tag:I", "*:S", nullptr);
      _exit(127);
    }
    return pid;
  };
  // Waiting: alive with its watch on the log folder.
  auto waiting = [](pid_t pid) {
    return wait_for([&] {
      // With WNOHANG waitpid gives 0 while the child runs. Once it has ended, this call also reaps
      // it, so the kill(pid, 0) after the wait fails and the whole check is false.
      if (waitpid(pid, nullptr, WNOHANG) != 0) return true;  // ended: not waiting
      DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
      bool watch = false;
      while (dirent* e = d ? readdir(d) : nullptr) {
        char target[256] = {};
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + e->d_name;
        // readlink adds no final zero; the zeroed array and the "- 1" provide it for strstr.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && strstr(target, "inotify")) watch = true;
      }
      if (d) closedir(d);
      return watch;
    }) && kill(pid, 0) == 0;
  };
  const pid_t follower = start(false), dumper = start(true);
  ASSERT_GT(follower, 0);
  ASSERT_GT(dumper, 0);
  // Both must be looked at before the rename back, since after it the dumper can finish and would
  // no longer be found waiting.
  const bool follower_waits = waiting(follower), dumper_waits = waiting(dumper);
  ASSERT_EQ(rename("/dev/log/main.away", "/dev/log/main"), 0);
  EXPECT_TRUE(follower_waits);
  EXPECT_TRUE(dumper_waits);
  int status = -1;
  // The dumper, unlike the follower, has to end by itself once the log is back, and with status 0.
  ASSERT_EQ(waitpid(dumper, &status, 0), dumper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  __android_log_print(ANDROID_LOG_INFO, "rotation-tag", "after the rotation");
  EXPECT_TRUE(wait_for([&] { return read_file(file).find("rotation-tag: after the rotation") != std::string::npos; }));
  kill(follower, SIGTERM);
  waitpid(follower, nullptr, 0);
}

// A newline inside an argument is recorded as a backslash and an n, which keeps one line per call.
// The refused "am kill" must leave no line, so the last two entries are the two accepted calls,
// whatever was recorded earlier.
TEST(BoardTools, AmRecordsOneLinePerCall) {
  ASSERT_EQ(run({"am", "broadcast", "-a", "android.intent.action.TEST", "--es", "text", "two\nlines"}), 0);
  ASSERT_EQ(run({"am", "start", "-n", "pkg/.Act"}), 0);
  EXPECT_NE(run({"am", "kill", "x"}), 0);
  auto l = lines(read_file("/data/board/intents"));
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "broadcast -a android.intent.action.TEST --es text two\\nlines");
  EXPECT_EQ(l.back(), "start -n pkg/.Act");
}

TEST(BoardSockets, ReservedAndAbstractNamespaces) {
  for (int ns : {ANDROID_SOCKET_NAMESPACE_RESERVED, ANDROID_SOCKET_NAMESPACE_ABSTRACT}) {
    int srv = socket_local_server("board_test_sock", ns, SOCK_STREAM);
    ASSERT_GE(srv, 0) << ns;
    // Only the reserved namespace has a file to look at; an abstract name does not exist in the
    // file system.
    if (ns == ANDROID_SOCKET_NAMESPACE_RESERVED) {
      struct stat st;
      ASSERT_EQ(stat("/dev/socket/board_test_sock", &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0660u);
    }
    int cli = socket_local_client("board_test_sock", ns, SOCK_STREAM);
    ASSERT_GE(cli, 0);
    // One thread can play both ends because the finished connection waits in the server's queue
    // until it is accepted.
    int acc = accept(srv, nullptr, nullptr);
    ASSERT_GE(acc, 0);
    ASSERT_EQ(write(cli, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(acc, &c, 1), 1);
    close(acc);
    close(cli);
    close(srv);
  }
}

TEST(BoardSandbox, OnlyLoopbackAndOwnProcesses) {
  std::string out;
  ASSERT_EQ(run({"ip", "-o", "link"}, &out), 0);
  auto l = lines(out);
  // -o prints one line per interface, so a single line means a single interface.
  ASSERT_EQ(l.size(), 1u) << out;
  EXPECT_EQ(l[0].rfind("1: lo:", 0), 0u) << out;

  EXPECT_EQ(read_file("/proc/1/comm"), "board-init\n");
  // Every process seen is board-init, a descendant of it, or one entered from outside (ppid 0).
  DIR* d = opendir("/proc");
  ASSERT_NE(d, nullptr);
  int seen = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    // The process can end between readdir and this read, which then gives an empty text.
    if (stat.empty()) continue;
    ++seen;
    // The program name in parentheses may itself hold spaces or ")", so parsing starts two
    // characters after the last ")". From "12 (a) b) S 1" this leaves "S 1": state S, parent 1.
    std::istringstream ss(stat.substr(stat.rfind(')') + 2));
    char state;
    int ppid;
    ss >> state >> ppid;
    if (ppid != 0) {
      EXPECT_EQ(access(("/proc/" + std::to_string(ppid)).c_str(), F_OK), 0) << e->d_name;
    }
  }
  closedir(d);
  // At least board-init and this test itself.
  EXPECT_GE(seen, 2);
  // The board's kernel log: a FIFO (held open by init), never the host's.
  struct stat kmsg;
  ASSERT_EQ(stat("/proc/kmsg", &kmsg), 0);
  EXPECT_TRUE(S_ISFIFO(kmsg.st_mode));
  EXPECT_NE(read_file("/proc/sys/kernel/printk"), "");
}

TEST(BoardSandbox, CapabilitiesReachingTheHostDropped) {
  std::string status = read_file("/proc/self/status");
  size_t at = status.find("CapBnd:\t");
  ASSERT_NE(at, std::string::npos);
  // "CapBnd:\t" is 8 characters long and the mask after it is 16 hex digits. Capability n is bit
  // n, so 17 is tested with 0x20000.
  unsigned long long bnd = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  for (int cap : {17 /* SYS_RAWIO */, 16 /* SYS_MODULE */, 23 /* SYS_NICE */, 25 /* SYS_TIME */})
    EXPECT_EQ(bnd & (1ULL << cap), 0u) << cap;
  EXPECT_TRUE(read_file("/proc/self/environ").find("PATH=/system/bin:") != std::string::npos);
}

}  // namespace
