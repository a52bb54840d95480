// kt-dump in a board against the dump-sim modem side.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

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

}  // namespace
