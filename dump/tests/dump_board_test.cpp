// kt-dump in a board against the dump-sim modem side.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cutils/properties.h>

#include <string>
#include <vector>

#include "support/board_test.h"

namespace {

using board_test::prop;
using board_test::read_file;

const char kFinish[] = "persist.kestrova.dump.finish";

std::vector<std::string> archives() {
  std::vector<std::string> out;
  DIR* d = opendir("/data/local");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("log-modem", 0) == 0 && n.find(".tgz") != std::string::npos) out.push_back(n);
  }
  closedir(d);
  return out;
}

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Content of the tar member whose name ends with suffix ("" when there is none).
std::string tar_member(const std::string& tar, const std::string& suffix) {
  for (size_t at = 0; at + 512 <= tar.size();) {
    std::string name(tar.c_str() + at, strnlen(tar.c_str() + at, 100));
    if (name.empty()) break;
    size_t size = std::stoul(std::string(tar, at + 124, 12), nullptr, 8);
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return tar.substr(at + 512, size);
    at += 512 + (size + 511) / 512 * 512;
  }
  return "";
}

void put(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// The board's log written since a given size of it.
std::string log_since(size_t from) {
  std::string all = read_file("/dev/log/main");
  return from < all.size() ? all.substr(from) : "";
}

struct Sim {
  pid_t pid = -1;
  explicit Sim(const char* mode) {
    unlink("/data/dump-sim.result");
    pid = fork();
    if (pid == 0) {
      execl(DUMP_SIM, DUMP_SIM, mode, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Sim() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void run_collector(const char* mode, const std::vector<std::string>& args) {
  mkdir("/data/local", 0777);
  Sim sim(mode);
  ASSERT_TRUE(board_test::wait_for([] { return access("/dev/socbridge", F_OK) == 0; }));
  std::vector<std::string> argv = {"/system/bin/kt-dump"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(0, board_test::run(argv));
  EXPECT_EQ("1", prop(kFinish));
  if (std::string(mode) != "silent") {
    EXPECT_EQ("ok\n", read_file("/data/dump-sim.result"));
  }
}

// The whole dump on request: exception text, a memory block, a streamed block, the archive
// and both broadcasts.
TEST(KtDump, DumpOnRequestMakesArchive) {
  ASSERT_TRUE(archives().empty());
  run_collector("dump", {"-k", "1"});
  std::vector<std::string> a = archives();
  ASSERT_EQ(1u, a.size());
  std::string tar = gunzip("/data/local/" + a[0]);
  EXPECT_NE(std::string::npos, tar.find("SRAM_DUMP_0x00400000.bin"));
  EXPECT_NE(std::string::npos, tar.find("LOG_DUMP_0x00000000.bin"));
  EXPECT_NE(std::string::npos, tar.find("/a_b_c"));
  // The memory image reached the archive unchanged (a run of its pattern).
  std::string pattern;
  for (size_t i = 0; i < 64; ++i) pattern += static_cast<char>(static_cast<uint8_t>(i * 7 + 3));
  EXPECT_NE(std::string::npos, tar.find(pattern));
  // The streamed block holds exactly the bytes dump-sim sent.
  std::string streamed;
  for (size_t i = 0; i < 10000; ++i) streamed += static_cast<char>(static_cast<uint8_t>(i % 251));
  EXPECT_TRUE(tar_member(tar, "/LOG_DUMP_0x00000000.bin") == streamed);
  // The broadcasts go out in the background: start (process flag 1) and end (0).
  EXPECT_TRUE(board_test::wait_for([] {
    std::string in = read_file("/data/board/intents");
    return in.find("process_flag 1") != std::string::npos &&
           in.find("process_flag 0") != std::string::npos;
  }));
  std::string intents = read_file("/data/board/intents");
  EXPECT_NE(std::string::npos, intents.find("MEM_DUMP_NOTIFY_STATUS"));
  EXPECT_NE(std::string::npos, intents.find("modem_exception a/b:c"));
  EXPECT_NE(0, access("/data/kt-dump.pid", F_OK));
}

// Reset only: one Reset Request, no folder and no broadcast for kind 2.
TEST(KtDump, ResetOnly) {
  std::string before = read_file("/data/board/intents");
  size_t n_archives = archives().size();
  run_collector("reset", {"-l", "0", "-r", "1"});
  EXPECT_EQ(before, read_file("/data/board/intents"));
  EXPECT_EQ(n_archives, archives().size());
}

// No answer within the timeout: the collector ends without an archive.
TEST(KtDump, TimeoutEndsWithoutArchive) {
  size_t n_archives = archives().size();
  run_collector("silent", {"-k", "1"});
  EXPECT_EQ(n_archives, archives().size());
  EXPECT_TRUE(board_test::wait_for([] {
    return read_file("/data/board/intents").find("status 1 ") != std::string::npos;
  }));
}

// With 25 older archives, the 6 oldest by name go before the new one is written; other files
// in the folder, a folder named like an archive included, stay.
TEST(KtDump, KeepsTheNewestNineteenArchives) {
  mkdir("/data/local", 0777);
  for (const std::string& a : archives()) unlink(("/data/local/" + a).c_str());
  std::vector<std::string> old;
  for (int day = 1; day <= 25; ++day) {
    char name[64];
    snprintf(name, sizeof(name), "log-modem-202001%02d-000000.tgz", day);
    old.push_back(name);
  }
  const std::vector<std::string> others = {"log-modem-notes.txt", "other.tgz"};
  for (const std::string& n : old) put("/data/local/" + n, "old");
  for (const std::string& n : others) put("/data/local/" + n, "other");
  mkdir("/data/local/log-modem-dir.tgz", 0755);

  run_collector("dump", {"-k", "1"});
  for (size_t i = 0; i < old.size(); ++i)
    EXPECT_EQ(i >= 6, access(("/data/local/" + old[i]).c_str(), F_OK) == 0) << old[i];
  for (const std::string& n : others) EXPECT_EQ("other", read_file("/data/local/" + n)) << n;
  struct stat st;
  EXPECT_TRUE(stat("/data/local/log-modem-dir.tgz", &st) == 0 && S_ISDIR(st.st_mode));
  // 19 kept, the new one and the folder.
  EXPECT_EQ(21u, archives().size());
}

// Kind 9 with a "pf" exception text: no dump log and no archive; the end broadcast has status 2,
// an empty log path and the type and module taken from the text.
TEST(KtDump, KindNineReportsWithoutArchive) {
  size_t n_archives = archives().size();
  size_t n_intents = read_file("/data/board/intents").size();
  run_collector("pf", {"-k", "9"});
  EXPECT_EQ(n_archives, archives().size());
  std::string end;
  EXPECT_TRUE(board_test::wait_for([&] {
    std::string in = read_file("/data/board/intents").substr(n_intents);
    size_t at = in.find("process_flag 0");
    if (at == std::string::npos) return false;
    end = in.substr(in.rfind('\n', at) == std::string::npos ? 0 : in.rfind('\n', at) + 1);
    return true;
  }));
  EXPECT_NE(std::string::npos, end.find("--ei status 2 ")) << end;
  EXPECT_NE(std::string::npos, end.find("--es log_path  --es")) << end;
  EXPECT_NE(std::string::npos, end.find("--es dump_type pf ")) << end;
  EXPECT_NE(std::string::npos, end.find("--es module l1_task ")) << end;
  EXPECT_NE(std::string::npos, end.find("--ei dump_kind 9")) << end;
}

// A collector left running against a silent modem until the test ends it.
struct Running {
  Sim sim{"silent"};
  pid_t pid = -1;
  explicit Running(const std::vector<std::string>& args) {
    mkdir("/data/local", 0777);
    if (!board_test::wait_for([] { return access("/dev/socbridge", F_OK) == 0; })) return;
    pid = fork();
    if (pid == 0) {
      std::vector<char*> argv = {const_cast<char*>("/system/bin/kt-dump")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // Ends the collector with SIGTERM; its exit status.
  int end() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Running() { end(); }
};

// A second collector started while one runs is refused and leaves the hand-shake property to
// the running one, so nothing waiting on it resets the modem in the middle of the dump.
TEST(KtDump, SecondStartIsRefused) {
  ASSERT_EQ(0, property_set("persist.dump.timeout.times", "0"));
  size_t from = read_file("/dev/log/main").size();
  Running first({"-k", "1"});
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(board_test::wait_for([&] {
    return log_since(from).find("dump_start success") != std::string::npos;
  }));
  EXPECT_EQ("0", prop(kFinish));
  std::string out;
  EXPECT_EQ(0, board_test::run({"/system/bin/kt-dump", "-k", "1"}, &out));
  EXPECT_NE(std::string::npos, out.find("kt-dump already run. Please kill it, and then rerun it."));
  EXPECT_EQ("0", prop(kFinish));
  EXPECT_EQ(0, first.end());
  EXPECT_EQ("1", prop(kFinish));
  ASSERT_EQ(0, property_set("persist.dump.timeout.times", "15"));
}

// "persist.dump.timeout.times": 1 to 14999 mean the default 15000 ms, larger values are
// milliseconds, 0 means no timer.
TEST(KtDump, TimeoutProperty) {
  const std::pair<const char*, const char*> cases[] = {
      {"30", "15000"}, {"30000", "30000"}, {"0", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(0, property_set("persist.dump.timeout.times", c.first));
    size_t from = read_file("/dev/log/main").size();
    Running r({"-k", "1"});
    ASSERT_GT(r.pid, 0);
    const std::string line = std::string("dump.timeout_times = ") + c.second + "\n";
    EXPECT_TRUE(board_test::wait_for([&] { return log_since(from).find(line) != std::string::npos; }));
    // The timer is armed with the first request, once the collector has started.
    EXPECT_TRUE(board_test::wait_for([&] {
      return log_since(from).find("write command OK,cmd:3-Exception Type Request") != std::string::npos;
    }));
    EXPECT_EQ(std::string(c.second) == "0",
              log_since(from).find("times is zero, will not create timeout timer.") != std::string::npos);
    EXPECT_EQ(0, r.end());
  }
  ASSERT_EQ(0, property_set("persist.dump.timeout.times", "15"));
}

}  // namespace
