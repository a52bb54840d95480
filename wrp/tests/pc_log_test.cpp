// PC log channel control without a modem: the caret AT commands, their answers, the channel
// each set form opens or closes, the stored command state, and what is left for the modem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wrp/wrp.h"

namespace {

// Drives the PC log command handlers with the channel functions and the PC writer replaced by
// fakes. Replies gather in g_reply and channel switches in g_calls as text such as "open 1", while
// g_open_result decides whether an open succeeds. The tests compare result code, reply and calls
// together, first for the USB entry point and then for the socket one, which handles unknown
// commands differently.
std::string g_reply;
std::vector<std::string> g_calls;
int32_t g_open_result = 0;

// Appends, so a reply written in several pieces is compared as one text; tests must clear g_reply
// between commands.
int32_t capture(const uint8_t* data, uint32_t len) {
  g_reply.append(reinterpret_cast<const char*>(data), len);
  return 0;
}
int32_t fake_open(int32_t i) {
  g_calls.push_back("open " + std::to_string(i));
  return g_open_result;
}
int32_t fake_close(int32_t i) {
  g_calls.push_back("close " + std::to_string(i));
  return 0;
}

class PcLog : public ::testing::Test {
 protected:
  void SetUp() override {
    pc_log_init();
    g_wrp_pc_writer = capture;
    g_wrp_channel_ops = {fake_open, fake_close};
    g_reply.clear();
    g_calls.clear();
    g_open_result = 0;
  }
  // The fakes are global hooks, so the real channel functions are put back for whatever runs next
  // in this process.
  void TearDown() override {
    g_wrp_channel_ops = {wrp_open_pc_log, wrp_close_pc_log};
    g_wrp_pc_writer = nullptr;
  }
  // Passes the string's own size, so data with zero bytes arrives whole.
  int32_t usb(const std::string& s) {
    return pc_log_handle(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  }
};

struct AtCase {
  std::string at;
  int32_t result;
  std::string reply;
  std::vector<std::string> calls;
};

TEST_F(PcLog, CommandsAnswerAndSwitchTheirChannel) {
  // The rows run in order on one stored state, so a query shows what the last accepted set form
  // left. DDSET switches channel 1 and DTRACE channel 0, with 1 to open. DDTS picks channel 2 or 3
  // by its first value and opens on a third value of 0: "1,0,0" opens 2, "3,1,1" closes 3. Values
  // out of range give -100, missing DDSET values -101, and -104 leaves the text to the modem
  // without a reply.
  const AtCase cases[] = {
      {"AT^DDSET?\r", 0, "^DDSET:0,0\r\nOK\r\n", {}},
      {"AT^DDSET=?\r\n", 0, "^DDSET: (0,1),(0)\r\nOK\r\n", {}},
      {"AT^DDSET=1,0\r", 0, "\r\nOK\r\n", {"open 1"}},
      {"AT^DDSET?\r", 0, "^DDSET:1,0\r\nOK\r\n", {}},
      {"AT^DDSET=0,0\r", 0, "\r\nOK\r\n", {"close 1"}},
      {"AT^DDSET=1,1\r", -100, "\r\nERROR\r\n", {}},
      {"AT^DDSET=1\r", -101, "\r\nERROR\r\n", {}},
      {"AT^DDSET=\r", -101, "\r\nERROR\r\n", {}},
      {"AT^DDTS=?\r", 0, "^DDTS: (1,3),(0,1),(0,1)\r\nOK\r\n", {}},
      {"AT^DDTS=1,0,0\r", 0, "\r\nOK\r\n", {"open 2"}},
      {"AT^DDTS=3,1,1\r", 0, "\r\nOK\r\n", {"close 3"}},
      {"AT^DDTS?\r", 0, "^DDTS:3,1,1\r\nOK\r\n", {}},
      {"AT^DDTS=2,1,0\r", -100, "\r\nERROR\r\n", {}},
      {"AT^DDTS=1,0,2\r", -100, "\r\nERROR\r\n", {}},
      {"AT^DDTS=3\r", 0, "\r\nOK\r\n", {"open 3"}},  // missing direction and switch count as 0
      {"AT^DTRACE=?\r", 0, "^DTRACE: (0,1),(0)\r\nOK\r\n", {}},
      {"AT^DTRACE=1,0\r", 0, "\r\nOK\r\n", {"open 0"}},
      {"AT^DTRACE?\r", 0, "^DTRACE:1,0\r\nOK\r\n", {}},
      {"AT^DTRACE=1,1\r", -100, "\r\nERROR\r\n", {}},
      {"AT^DTRACE=0\r", 0, "\r\nOK\r\n", {"close 0"}},
      // Found by the case-insensitive search, not by the handler: left for the modem.
      {"at^ddset?\r", -104, "", {}},
      {"AT+CGMR\r", -104, "", {}},
  };
  for (const AtCase& k : cases) {
    g_reply.clear();
    g_calls.clear();
    EXPECT_EQ(usb(k.at), k.result) << k.at;
    EXPECT_EQ(g_reply, k.reply) << k.at;
    EXPECT_EQ(g_calls, k.calls) << k.at;
  }
}

TEST_F(PcLog, FailedOpenAnswersErrorAndKeepsTheState) {
  // The open's own code is not passed on: -118 from the channel becomes -100 for the command, and
  // the query must still show 0,0.
  g_open_result = -118;
  EXPECT_EQ(usb("AT^DDSET=1,0\r"), -100);
  EXPECT_EQ(g_reply, "\r\nERROR\r\n");
  g_reply.clear();
  usb("AT^DDSET?\r");
  EXPECT_EQ(g_reply, "^DDSET:0,0\r\nOK\r\n");
}

TEST_F(PcLog, DataWithoutAnOpenChannelGoesToTheModem) {
  // The length is given because the third byte is zero; without it the string would end after two
  // bytes.
  EXPECT_EQ(usb(std::string("\xF3\x64\x00\x10", 4)), -104);
  EXPECT_EQ(is_pc_log_transfering(1), -104);
  EXPECT_EQ(is_pc_log_transfering(5), -101);
  EXPECT_EQ(elog_treat_up_data(1, reinterpret_cast<const uint8_t*>("x"), 1), -104);
  EXPECT_EQ(elog_treat_up_data(-1, reinterpret_cast<const uint8_t*>("x"), 1), -104);
  // Channel 1 is not open here either, yet null data gives -101 and not -104, so the pointer is
  // judged before the channel state.
  EXPECT_EQ(elog_treat_up_data(1, nullptr, 1), -101);
  EXPECT_EQ(wrp_open_pc_log(5), -101);
  EXPECT_EQ(wrp_close_pc_log(5), -101);
  EXPECT_EQ(pc_log_reset_dev_name("/dev/x", 6, 5), -101);
  EXPECT_EQ(treat_log_at(7, reinterpret_cast<const uint8_t*>("AT"), 2), -101);
  EXPECT_EQ(send_process_notify(-1), -1);
  EXPECT_EQ(send_process_notify(3), -1);
}

TEST_F(PcLog, SocketVariantAnswersOtherAtCommandsItself) {
  auto sock = [](const std::string& s) {
    return pc_log_handle_for_socket(reinterpret_cast<const uint8_t*>(s.data()),
                                    static_cast<uint32_t>(s.size()), 1, "", 0);
  };
  // Over a socket the result is 0 even when the reply is ERROR. AT+CGMR, which the USB entry point
  // leaves to the modem with -104, is answered here.
  const std::pair<std::string, std::string> cases[] = {
      {"AT\r", "\r\nOK\r\n"},
      {"AT\r\n", "\r\nOK\r\n"},
      {"AT+CGMR\r", "\r\nERROR\r\n"},
      {"AT^DDSET?\r", "^DDSET:0,0\r\nOK\r\n"},
      {"AT^DDSET=9,9\r", "\r\nERROR\r\n"},
  };
  for (const auto& k : cases) {
    g_reply.clear();
    EXPECT_EQ(sock(k.first), 0) << k.first;
    EXPECT_EQ(g_reply, k.second) << k.first;
  }
  EXPECT_EQ(pc_log_handle_for_socket(reinterpret_cast<const uint8_t*>("AT\r"), 3, 5, "", 0), -101);
  // The first data that is not a command opens the link's channel by itself.
  g_calls.clear();
  // The third argument is the link's channel, so data that is no command must open channel 3
  // without a DDTS command before it.
  pc_log_handle_for_socket(reinterpret_cast<const uint8_t*>("\xF3\x64"), 2, 3, "", 0);
  EXPECT_EQ(g_calls, std::vector<std::string>{"open 3"});
}

}  // namespace
