// Log agent configuration: options into the record, the check of each mode, and the
// channel-name file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "wrp/wrp.h"

namespace {

// Runs option lists through the real parser and checks the resulting record, the result codes of
// the check and the names read from a temporary file. The helper puts a program name in front
// because getopt starts at index 1, and it does so before taking pointers, since the insertion can
// move the strings. It takes the list by value to have writable text for argv, and the closing
// null pointer is not counted in argc. Each test sets the defaults before parsing, as the parser
// changes only the fields whose options are given.
int parse(wrp_config_st* c, std::vector<std::string> args) {
  args.insert(args.begin(), "kt-qsv-wrp");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return wrp_cfg_parse(c, static_cast<int>(args.size()), argv.data());
}

TEST(WrpCfg, DefaultsAndOptionsFillTheRecord) {
  wrp_config_st c;
  wrp_cfg_defaults(&c);
  EXPECT_EQ(c.m_pc_dev_kind, 1);
  EXPECT_EQ(c.m_pc_log_type, 1);
  EXPECT_EQ(c.m_ip_type, 1);
  EXPECT_STREQ(c.m_ip_addr, "192.168.1.1");
  EXPECT_EQ(c.m_ip_port, 5000u);
  EXPECT_STREQ(c.m_dev_pc_a, "");

  // Longer than the 49 characters an option value may keep, so the bridge name must come back cut
  // to 49.
  std::string long_name(80, 'x');
  ASSERT_EQ(parse(&c, {"-k", "2", "-l", "3", "-t", "0", "-i", "10.0.0.2", "-n", "6001", "-p", "/dev/pc",
                       "-m", "/dev/modem", "-a", "/dev/at", "-d", long_name}),
            0);
  EXPECT_EQ(c.m_pc_dev_kind, 2);
  EXPECT_EQ(c.m_pc_log_type, 3);
  EXPECT_EQ(c.m_ip_type, 0);
  EXPECT_STREQ(c.m_ip_addr, "10.0.0.2");
  EXPECT_EQ(c.m_ip_port, 6001u);
  EXPECT_STREQ(c.m_dev_pc_a, "/dev/pc");
  EXPECT_STREQ(c.m_dev_modem_a, "/dev/modem");
  EXPECT_STREQ(c.m_dev_at_a, "/dev/at");
  EXPECT_EQ(std::string(c.m_dev_modem_bridge_a), std::string(49, 'x'));

  wrp_config_st h;
  wrp_cfg_defaults(&h);
  EXPECT_EQ(parse(&h, {"-h"}), 1);
  EXPECT_EQ(parse(&h, {"-z"}), 1);
}

// One row of the check table. Options not listed keep their defaults, so a row without -k is
// checked as device kind 1 and a row without -l as log type 1.
struct CheckCase {
  std::vector<std::string> args;
  int32_t result;
  uint32_t addr;  // numeric address after the check, host text form converted
};

TEST(WrpCfg, CheckTable) {
  const CheckCase cases[] = {
      {{"-p", "/dev/pc", "-m", "/dev/m", "-a", "/dev/at"}, 0, 0},
      {{"-p", "/dev/pc", "-m", "/dev/m"}, -101, 0},               // USB mode without -a
      {{"-k", "2", "-n", "80"}, -103, 0},                          // port below 1024
      {{"-k", "2", "-n", "65536"}, -103, 0},
      {{"-k", "2", "-n", "1024"}, 0, 0},
      {{"-k", "2", "-l", "2", "-i", "10.1.300.4"}, -103, 0},       // component above 255
      {{"-k", "2", "-l", "1", "-i", "10.1.300.4"}, 0, 0},          // not examined for type 1
      {{"-k", "2", "-l", "2", "-i", "10.1.2.4"}, 0, inet_addr("10.1.2.4")},
      {{"-k", "2", "-l", "2", "-i", ""}, -102, 0},
  };
  for (const CheckCase& k : cases) {
    wrp_config_st c;
    wrp_cfg_defaults(&c);
    // Parsing must succeed even for rows with bad values; refusing them is the job of
    // wrp_cfg_check.
    ASSERT_EQ(parse(&c, k.args), 0);
    EXPECT_EQ(wrp_cfg_check(&c), k.result) << k.args.back();
    // Compared for refused rows too, where the address must still be 0.
    EXPECT_EQ(c.m_ip_addr_n, k.addr) << k.args.back();
  }
}

TEST(WrpCfg, ChannelNameFileKeepsEarlierValuesOfMissingKeys) {
  char tmpl[] = "/tmp/wrp_cfg_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/pc-log.cfg";
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // it is read. Besides valid keys it holds a comment, a line without '=', an empty key, a foreign
  // key and a 150-character name that must be cut to 99.
  std::ofstream(path) << "# channel devices\n  kt.channel.tt.name = /dev/tt0  \n"
                      << "kt.channel.trace.name=/dev/trace\nno equals here\n = empty key\n"
                      << "kt.channel.pl0.name = " << std::string(150, 'p') << "\nother.key = 1\n";
  elog_dev_info_st names{};
  EXPECT_EQ(wrp_read_pc_log_cfg(path.c_str(), &names), 0);
  EXPECT_STREQ(names.tt, "/dev/tt0");
  EXPECT_STREQ(names.trace, "/dev/trace");
  EXPECT_EQ(std::string(names.pl0), std::string(99, 'p'));
  EXPECT_STREQ(names.pl1, "");

  // Opening the stream again truncates the file, leaving pl1 as its only key; tt must then survive
  // from the first read.
  std::ofstream(path) << "kt.channel.pl1.name = /dev/pl1\n";
  EXPECT_EQ(wrp_read_pc_log_cfg(path.c_str(), &names), 0);
  EXPECT_STREQ(names.pl1, "/dev/pl1");
  EXPECT_STREQ(names.tt, "/dev/tt0");

  EXPECT_EQ(wrp_read_pc_log_cfg("", &names), -101);
  EXPECT_EQ(wrp_read_pc_log_cfg((dir + "/missing.cfg").c_str(), &names), -100);
  // Root can open a file whatever its mode, so the refused open can only be provoked as another
  // user. The existence test still passes with mode 0, which gives 138 and not -100.
  if (geteuid() != 0) {
    chmod(path.c_str(), 0);
    EXPECT_EQ(wrp_read_pc_log_cfg(path.c_str(), &names), 138);
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
