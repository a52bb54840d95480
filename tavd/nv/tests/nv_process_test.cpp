// The NV manager across process restarts and a SIGKILL in the middle of an MA write burst.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nv_fixture.h"

namespace nvtest {
namespace {

constexpr uint32_t kDaLen = 0xA0000;

uint32_t old_value(uint32_t i) { return 0x01010101u * (i & 0x7F); }
uint32_t new_value(uint32_t i) { return 0x80808080u | old_value(i); }

class NvProcess : public NvFixture {
 protected:
  // Runs nv_runner to its end; returns its exit status.
  int run(const std::string& args) {
    const std::string cmd = std::string(NV_RUNNER_PATH) + " " + root_ + " " + args + " >/dev/null 2>&1";
    const int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::map<std::string, Bytes> snapshot() const {
    std::map<std::string, Bytes> files;
    for (const char* p : {NVRAM_FXT_FILE, NVRAM_DA_FILE, NVRAM_MA_FILE, NVRAM_BA_FILE, NVRAM_USER_DATA_FILE}) {
      files[p] = get_file(p);
    }
    return files;
  }
};

TEST_F(NvProcess, RestartsChangeNothingButTheFirstBaCopy) {
  const Bytes da = pattern(kDaLen, 51);
  put_file(NVRAM_DA_FILE, da);
  ASSERT_EQ(run("start"), 0);
  auto first = snapshot();
  EXPECT_EQ(first[NVRAM_MA_FILE], da);
  EXPECT_EQ(first[NVRAM_BA_FILE].size(), 0u);
  ASSERT_EQ(run("start"), 0);
  auto second = snapshot();
  first[NVRAM_BA_FILE] = da;  // an existing BA is rewritten from DA at every start-up
  EXPECT_TRUE(second == first);
  ASSERT_EQ(run("start"), 0);
  EXPECT_TRUE(snapshot() == second);
  for (const auto& entry : std::filesystem::directory_iterator(host("/data/kestrova/nvram"))) {
    EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();  // no temporary left behind
  }
}

TEST_F(NvProcess, KillMidBurstLeavesOldOrNewWordsAndEverythingReportedPersisted) {
  constexpr uint32_t kWords = 40000;
  Bytes da(kDaLen);
  for (uint32_t i = 0; i < kDaLen / 4; i++) {
    const uint32_t v = old_value(i);
    memcpy(da.data() + 4 * i, &v, 4);
  }
  put_file(NVRAM_DA_FILE, da);

  // Words written one at a time, and in bursts that the writer persists with one sync each.
  const struct {
    const char* mode;
    uint32_t group;
  } cases[] = {{"burst", 1}, {"bursts", 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " of " + std::to_string(c.group));
    // Each case starts from an MA made anew from DA.
    std::filesystem::remove(host(NVRAM_MA_FILE));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string root = root_;
    const std::string words = std::to_string(kWords);
    const std::string group = std::to_string(c.group);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (c.group == 1) {
        execl(NV_RUNNER_PATH, NV_RUNNER_PATH, root.c_str(), c.mode, words.c_str(),
              static_cast<char*>(nullptr));
      } else {
        execl(NV_RUNNER_PATH, NV_RUNNER_PATH, root.c_str(), c.mode, words.c_str(), group.c_str(),
              static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    ASSERT_NE(in, nullptr);
    char line[128];
    unsigned long long persisted = 0;
    bool done = false;
    bool killed = false;
    while (fgets(line, sizeof(line), in) != nullptr) {
      unsigned long long p = 0;
      if (sscanf(line, "persisted %llu", &p) == 1) persisted = p;
      if (strncmp(line, "done", 4) == 0) done = true;
      if (!killed && persisted >= 500) {
        kill(pid, SIGKILL);
        killed = true;
        // Lines already in the pipe were reported before the kill: keep reading them.
      }
    }
    fclose(in);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(killed);
    EXPECT_FALSE(done) << "the writes ended before the kill";
    EXPECT_TRUE(WIFSIGNALED(status));

    auto check = [&](const Bytes& ma) {
      ASSERT_EQ(ma.size(), kDaLen);
      uint32_t news = 0;
      for (uint32_t i = 0; i < kDaLen / 4; i++) {
        uint32_t v = 0;
        memcpy(&v, ma.data() + 4 * i, 4);
        if (i < persisted) {
          ASSERT_EQ(v, new_value(i)) << "word " << i << " was reported persisted";
        } else if (i < kWords) {
          ASSERT_TRUE(v == old_value(i) || v == new_value(i)) << "torn word " << i;
        } else {
          ASSERT_EQ(v, old_value(i));
        }
        news += v == new_value(i) ? 1 : 0;
      }
      EXPECT_GE(news, persisted);
    };
    check(get_file(NVRAM_MA_FILE));
    // Starting again keeps that state.
    const Bytes before = get_file(NVRAM_MA_FILE);
    ASSERT_EQ(run("start"), 0);
    EXPECT_EQ(get_file(NVRAM_MA_FILE), before);
  }
}

}  // namespace
}  // namespace nvtest
