// Modem-test set-up: the data-call reports and the command lines they cause, with the
// commands recorded instead of run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wrp/modem_test.h"

namespace {

// Feeds modem report texts to wrp_modem_test_report and compares the command lines it issues. The
// fixture installs record as the command runner, so each command lands in g_lines as text and
// nothing is executed. Tests then look for whole lines with ran, check the last line where order
// matters, and read the active context from g_wrp_modem_test.
std::vector<std::string> g_lines;
// Words are joined by single spaces, so a line does not show where one argument ended and the next
// began.
int record(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& w : argv) line += (line.empty() ? "" : " ") + w;
  g_lines.push_back(line);
  return 0;
}

// Matches a whole line at any position; it says nothing about order or repetition.
bool ran(const std::string& line) {
  for (const std::string& l : g_lines) {
    if (l == line) return true;
  }
  return false;
}

class ModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wrp_cmd_runner = record;
    g_wrp_modem_test = {};
    g_lines.clear();
  }
};

TEST_F(ModemTest, Ipv4ReportSetsTheAddressAndPdnDeactTakesTheNetworkDown) {
  wrp_modem_test_report("\r\n^DPPPI: 1,\"10.20.30.40\",\"10.20.30.1\",\"8.8.8.8\",\"8.8.4.4\"\r\n");
  EXPECT_TRUE(ran("ip addr add 10.20.30.40/32 dev ykn40"));
  EXPECT_TRUE(ran("ip link set ykn40 up"));
  EXPECT_TRUE(ran("/system/bin/iptables -A natctrl_FORWARD -j DROP"));
  EXPECT_EQ(g_lines.back(), "/system/bin/iptables -A natctrl_FORWARD -j DROP");
  EXPECT_EQ(g_wrp_modem_test.active_cid, 1);
  EXPECT_STREQ(g_wrp_modem_test.ipv4, "10.20.30.40");

  // A report of another context leaves the active one alone.
  g_lines.clear();
  // Context 1 is active, so neither the report nor the deactivation of context 2 may cause a
  // command.
  wrp_modem_test_report("^DPPPI: 2,\"10.0.0.9\"\r\n");
  EXPECT_TRUE(g_lines.empty());
  wrp_modem_test_report("\r\nPDN DEACT 2\r\n");
  EXPECT_TRUE(g_lines.empty());

  wrp_modem_test_report("\r\nPDN DEACT 1\r\n");
  EXPECT_TRUE(ran("/system/bin/iptables -F natctrl_FORWARD"));
  EXPECT_EQ(g_lines.back(), "/system/bin/ip route flush cache");
  EXPECT_EQ(g_wrp_modem_test.active_cid, 0);
  EXPECT_STREQ(g_wrp_modem_test.ipv4, "");
}

TEST_F(ModemTest, OnlyAddressTextReachesACommandLine) {
  // A null second member means that no address may be added. Text holding a colon, or more than
  // four dotted numbers, is expected with /64, unlike the /32 of a plain IPv4 address.
  const std::pair<const char*, const char*> cases[] = {
      {"^DPPPI: 1,\"fe80::1\"\r\n", "ip addr add fe80::1/64 dev ykn40"},
      {"^DPPPI: 1,\"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16\"\r\n",
       "ip addr add 1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16/64 dev ykn40"},
      {"^DPPPI: 1,\"1.2.3.4;reboot\"\r\n", nullptr},
      {"^DPPPI: 1,\"fe80::1 dev lo\"\r\n", nullptr},
      {"^DPPPI: 1,\"\"\r\n", nullptr},
  };
  for (const auto& k : cases) {
    g_lines.clear();
    // Each row uses context 1, so the state is reset to keep the previous row's active context out
    // of the next.
    g_wrp_modem_test = {};
    wrp_modem_test_report(k.first);
    EXPECT_TRUE(ran("ip link set ykn40 up")) << k.first;
    bool added = false;
    // rfind with position 0 is a prefix test; it catches an address command whatever address it
    // carries.
    for (const std::string& l : g_lines) added |= l.rfind("ip addr add", 0) == 0;
    if (k.second) {
      EXPECT_TRUE(ran(k.second)) << k.first;
    } else {
      EXPECT_FALSE(added) << k.first;
    }
  }
}

}  // namespace
