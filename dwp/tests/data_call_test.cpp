// Data-call answers in dwps: the followed call, the network commands and their value checks.
#include <gtest/gtest.h>
#include <rildsim/script.h>

#include <string>
#include <vector>

#include "dwps.h"

namespace {

// Commands in the order they were issued. Tests that loop over cases clear it themselves between
// rounds.
std::vector<std::string> g_commands;

// Stands in for the real runner and reports success with 0. Arguments are joined by spaces, so the
// text does not show where one argument ends and the next begins.
int recordCommand(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  g_commands.push_back(line);
  return 0;
}

// The response record's words for a set-up answer made of these items.
std::vector<int32_t> setUp(const std::string& items) {
  std::vector<uint8_t> data;
  std::string err;
  EXPECT_TRUE(rildsim::encodeItems(rildsim::splitWords(items), 0, &data, &err)) << err;
  android::Parcel p;
  p.setData(data.data(), data.size());
  static uint8_t out[dwp::kRecordBufferSize];
  // Builds the answer for RIL request 27 with serial 9 and RIL error 0. The network commands run
  // during this call, so g_commands is filled once it returns.
  size_t len = dwps::buildSolicitedResponse(out, dwps::findCommand(27), 9, 0, p);
  std::vector<int32_t> words;
  for (size_t i = 0; i + 4 <= len; i += 4) words.push_back(dwp::get_le32(out + i));
  return words;
}

// One complete call entry. A "%20" in dns becomes a space inside the string, which is how two
// servers fit into one item.
std::string entry(const std::string& ifname, const std::string& dns) {
  return "i:11 i:1 i:0 i:-1 i:1 i:2 i:0 s:IPV4V6 s:" + ifname + " s: s:10.64.0.2 s:" + dns +
         " s:10.64.0.1";
}

class DataCall : public ::testing::Test {
 protected:
  void SetUp() override {
    g_commands.clear();
    // The followed call outlives a test, so it is forgotten here to keep one test's set-up from
    // affecting the next.
    dwps::resetFollowedCall();
    dwps::setNetworkCommandRunner(recordCommand);
  }
  void TearDown() override { dwps::setNetworkCommandRunner(nullptr); }
};

TEST_F(DataCall, SetUpRunsTheThreeCommandsInOrder) {
  EXPECT_EQ(setUp(entry("rmnet0", "8.8.8.8%20fd00::1")), (std::vector<int32_t>{16, 309, 9, 0, 0}));
  EXPECT_EQ(g_commands, (std::vector<std::string>{
                            "ip route add 0.0.0.0/0 via 0.0.0.0 dev rmnet0",
                            "ndc resolver setifdns rmnet0 8.8.8.8 fd00::1",
                            "ndc resolver setdefaultif rmnet0"}));
}

// Spaces around a single server must not produce an empty second argument.
TEST_F(DataCall, OneDnsServerIsSetAlone) {
  for (const char* dns : {"8.8.8.8", "%208.8.8.8%20"}) {
    g_commands.clear();
    setUp(entry("rmnet0", dns));
    EXPECT_EQ(g_commands, (std::vector<std::string>{
                              "ip route add 0.0.0.0/0 via 0.0.0.0 dev rmnet0",
                              "ndc resolver setifdns rmnet0 8.8.8.8",
                              "ndc resolver setdefaultif rmnet0"}))
        << dns;
  }
}

// A bad interface name stops all three commands, since each of them uses it. A bad DNS value drops
// only the resolver's server command, leaving two.
TEST_F(DataCall, ValuesOutsideTheirFormRunNoCommand) {
  struct Case {
    const char* ifname;
    const char* dns;
    size_t commands;
  } cases[] = {
      {"rm;net0", "8.8.8.8%208.8.4.4", 0},
      {"$(reboot)", "8.8.8.8%208.8.4.4", 0},
      {"rmnet0", "8.8.8.8;reboot%208.8.4.4", 2},
      {"", "8.8.8.8%208.8.4.4", 0},
  };
  for (const auto& c : cases) {
    g_commands.clear();
    setUp(entry(c.ifname, c.dns));
    EXPECT_EQ(g_commands.size(), c.commands) << c.ifname << " " << c.dns;
    // With the count of 2 this pins down which command is left out.
    for (const auto& l : g_commands) EXPECT_EQ(l.find("setifdns"), std::string::npos);
  }
}

// A truncated entry and a list of zero calls both become 1004 although the RIL reported no error,
// and neither touches the network.
TEST_F(DataCall, MalformedSetUpAnswerIsAnError) {
  EXPECT_EQ(setUp("i:11 i:1 i:0 i:-1 i:1"), (std::vector<int32_t>{16, 309, 9, 1004, 0}));
  EXPECT_EQ(setUp("i:11 i:0"), (std::vector<int32_t>{16, 309, 9, 1004, 0}));
  EXPECT_TRUE(g_commands.empty());
}

}  // namespace
