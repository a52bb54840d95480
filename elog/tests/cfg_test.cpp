// Configuration of the collector: line parsing, limits, log-path forms and the checks with
// the exit status each failure reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "dump_util.h"
#include "elog/elog_cfg.h"

namespace {

// Feeds small configuration texts to the parser and checks the values, return codes and reported
// statuses. The configuration is one global record, so cases go back to the defaults before
// reading a new text, and elog_cfg_check judges what the preceding elog_cfg_read left there.
// Statuses arrive through a sink that collects them in g_status, which has to be cleared between
// cases.
std::vector<int32_t> g_status;
void record_status(int32_t s) { g_status.push_back(s); }

// Gives each test its own temporary folder with the application path inside it, so relative paths
// resolve there.
class ElogCfg : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/elog_cfg_XXXXXX";
    dir_ = mkdtemp(tmpl);
    snprintf(g_elog_app_path, sizeof(g_elog_app_path), "%s/app/", dir_.c_str());
    elog_cfg_defaults();
    g_status.clear();
    g_elog_status_sink = record_status;
    // A fallback that does not exist keeps a configuration file of the machine from being read in
    // place of a missing one.
    g_elog_cfg_fallback = "/nonexistent/kt-elog.cfg";
    // The log paths of the cases exist, so no file-system wait runs.
    for (const char* sub : {"/app", "/app/log", "/app/mylog", "/logs", "/out"}) {
      mkdir((dir_ + sub).c_str(), 0755);
    }
  }
  void TearDown() override {
    g_elog_status_sink = nullptr;
    dump::remove_tree(dir_);
  }
  // Replaces the same file at each call. The stream is a temporary, so the text is flushed and
  // closed before the path is returned.
  std::string write_cfg(const std::string& text) {
    std::string p = dir_ + "/kt-elog.cfg";
    std::ofstream(p) << text;
    return p;
  }
  // The parser takes a writable line, so the literal is copied first.
  void apply(const char* line) {
    std::string l = line;
    elog_cfg_apply_line(&l[0]);
  }
  std::string dir_;
};

TEST_F(ElogCfg, LinesSetKeysWithBlanksCommentsAndLimits) {
  // Blanks around key and value and the CR LF are dropped, and 1000 is cut to the limit of 800.
  apply("  elog.circle.size   =   1000  \r\n");
  EXPECT_EQ(g_elog_cfg.m_circle_size, 800u);
  apply("elog.open.pf = yes");
  EXPECT_EQ(g_elog_cfg.open_pf, 0u);
  apply("elog.open.pfm=1");
  EXPECT_EQ(g_elog_cfg.open_pfm, 1u);
  // The commented line must leave the default of 1 in place.
  apply("# elog.open.hls = 0");
  EXPECT_EQ(g_elog_cfg.open_hls, 1u);
  // Leading digits count and the rest is ignored, so "12abc" gives 12; a value without digits, as
  // in the next case, gives 0.
  apply("elog.min.free.space = 12abc");
  EXPECT_EQ(g_elog_cfg.min_free_space, 12u);
  apply("elog.circle.files = x");
  EXPECT_EQ(g_elog_cfg.m_circle_files, 0u);
  apply("elog.circle.files = 100000");
  EXPECT_EQ(g_elog_cfg.m_circle_files, static_cast<uint32_t>(ELOG_MAX_ROTATION));
  // The 23 characters are cut to the first 11.
  apply("elog.log.name.suffix = averyveryverylongsuffix");
  EXPECT_STREQ(g_elog_cfg.m_log_name_suffix_a, "averyveryve");
  // A relative filter name gets the application path in front; the absolute one below stays as it
  // is.
  apply("elog.filter.hls = hls.flt");
  EXPECT_EQ(std::string(g_elog_cfg.filter_hls), std::string(g_elog_app_path) + "hls.flt");
  apply("elog.filter.l1 = /etc/l1.flt");
  EXPECT_STREQ(g_elog_cfg.filter_l1, "/etc/l1.flt");
  // These two lines have no key or no equals sign; the test only requires that the parser returns.
  apply(" = 5");
  apply("no equals sign");
}

struct PathCase {
  const char* value;
  const char* option;
  std::string want;  // "" for app path + "log/elog"
};

TEST_F(ElogCfg, LogPathForms) {
  std::string abs = dir_ + "/logs";
  // A relative value with a slash falls back to the default folder, just like an empty one. A path
  // given as the option wins over the file and gets no "/elog" added.
  const PathCase cases[] = {
      {"a/b", nullptr, std::string(g_elog_app_path) + "log/elog"},
      {"", nullptr, std::string(g_elog_app_path) + "log/elog"},
      {"mylog", nullptr, std::string(g_elog_app_path) + "mylog/elog"},
      {abs.c_str(), nullptr, abs + "/elog"},
      {"/tmp", nullptr, "/tmp/elog"},
      {"mylog", "/opt/x", "/opt/x"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.value);
    elog_cfg_defaults();
    std::string cfg = write_cfg(std::string("elog.log.path = ") + c.value + "\n");
    ASSERT_EQ(elog_cfg_read(cfg.c_str(), c.option), 0);
    EXPECT_EQ(std::string(g_elog_cfg.m_log_path_a), c.want);
  }
  // Without a log path line in the file the option has no effect: the path stays "log". The value
  // of open_l1 shows that the file was read.
  elog_cfg_defaults();
  std::string cfg = write_cfg("elog.open.l1 = 0\n");
  ASSERT_EQ(elog_cfg_read(cfg.c_str(), "/opt/x"), 0);
  EXPECT_STREQ(g_elog_cfg.m_log_path_a, "log");
  EXPECT_EQ(g_elog_cfg.open_l1, 0u);
  EXPECT_TRUE(g_status.empty());
}

TEST_F(ElogCfg, MissingConfigurationReportsTen) {
  EXPECT_EQ(elog_cfg_read(nullptr, nullptr), -100);
  EXPECT_EQ(elog_cfg_read((dir_ + "/none.cfg").c_str(), nullptr), -100);
  EXPECT_EQ(g_status, (std::vector<int32_t>{10, 10}));
}

struct CheckCase {
  const char* lines;
  int32_t status;  // 0: accepted
};

TEST_F(ElogCfg, ChecksGiveTheirStatus) {
  std::string empty = dir_ + "/empty.flt", full = dir_ + "/full.flt";
  std::ofstream(empty).close();
  std::ofstream(full) << "0123456789";
  std::string off = "elog.open.pf=0\nelog.open.pfm=0\nelog.open.hls=0\nelog.open.l1=0\nelog.open.l2=0\n";
  // A missing filter matters only while its channel is open: the l2 line gives 84, and the same
  // line with l2 switched off is accepted.
  const std::vector<CheckCase> cases = {
      {off.c_str(), 20},
      {"elog.open.pf=1\nelog.open.hls=0\nelog.open.l1=0\nelog.open.l2=0\n", 20},
      {"elog.open.pf=1\nelog.open.l1=0\nelog.open.l2=0\n", 0},
      {"elog.filter.l2=/nonexistent/x.flt\n", 84},
      {"elog.filter.l2=/nonexistent/x.flt\nelog.open.l2=0\n", 0},
  };
  std::vector<std::string> texts;
  for (const CheckCase& c : cases) texts.push_back(c.lines);
  texts.push_back("elog.filter.l2=" + empty + "\n");
  texts.push_back("elog.filter.hls=" + empty + "\nelog.filter.l1=" + full + "\n");
  // Statuses of the two texts added after the table: index 5 takes 74 for the empty l2 filter,
  // index 6 takes 72 for the empty hls filter.
  const int32_t extra_status[] = {74, 72};
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    elog_cfg_defaults();
    g_status.clear();
    std::string cfg = write_cfg(texts[i] + "elog.log.path=" + dir_ + "/out\n");
    ASSERT_EQ(elog_cfg_read(cfg.c_str(), nullptr), 0);
    int32_t want = i < cases.size() ? cases[i].status : extra_status[i - cases.size()];
    EXPECT_EQ(elog_cfg_check(), want == 0 ? 0 : -100);
    if (want == 0) {
      EXPECT_TRUE(g_status.empty());
      struct stat st;
      // SetUp made only "/out", so an accepted check must have created the "elog" folder in it.
      EXPECT_EQ(stat(g_elog_cfg.m_log_path_a, &st), 0);
    } else {
      EXPECT_EQ(g_status, std::vector<int32_t>{want});
    }
  }
}

}  // namespace
