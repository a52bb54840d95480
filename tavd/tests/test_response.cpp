// Modem responses through the flush path of a scripted COM: modem-data handling (CMEE
// translation, time stamps), result-code formatting and line-state flags.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <string>

#include "tavd/channel.h"
#include "tavd/response.h"
#include "test_road_fake_com.h"

namespace {

using road_test::expect_output;

class Response : public ::testing::Test {
 protected:
  void SetUp() override {
    atiext_dte_settings_reset();
    const uint8_t com = road_test::open_fake_com();
    road_test::feed("AT\r");  // binds the channel
    expect_output("\r\nOK\r\n");
    ch_ = road_test::bound_channel(com);
    ASSERT_NE(ch_, 0);
  }
  void TearDown() override { atiext_dte_settings_reset(); }

  uint8_t ch_ = 0;
};

TEST_F(Response, ModemTextIsWrittenByteForByte) {
  const std::string text = "\r\n+CGMR: MSIM_1.0\r\n\r\nOK\r\n";
  ASSERT_EQ(road_test::modem_says(ch_, text), 0);
  expect_output(text);
}

TEST_F(Response, CmeErrorByMode) {
  const std::string modem = "\r\n+CME ERROR: 10\r\n";
  struct {
    uint8_t mode;
    std::string modem, out;
  } cases[] = {
      {0, modem, "\r\nERROR\r\n"},
      {1, modem, modem},
      // The translated text alone: no zero byte after it before the next answer.
      {2, modem, "\r\n+CME ERROR: SIM not inserted\r\n"},
      {2, "\r\n+CME ERROR: 5\r\n", "\r\n+CME ERROR: 5\r\n"},    // empty entry: unchanged
      {2, "\r\n+CME ERROR: -3\r\n", "\r\n+CME ERROR: -3\r\n"},  // below 0: unchanged
      // Mode 0 keeps what follows the error line in the same chunk.
      {0, "\r\n+CME ERROR: 3\r\n\r\n+CREG: 1\r\n", "\r\nERROR\r\n\r\n+CREG: 1\r\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(atiext_set_cmee_mode(c.mode), 0);
    ASSERT_EQ(road_test::modem_says(ch_, c.modem), 0);
    expect_output(c.out);
  }
}

TEST_F(Response, TimeStampRequestIsAnsweredWithTheLocalClock) {
  ASSERT_EQ(road_test::modem_says(ch_, "\r\n^DRATRTC: 5\r\n"), 0);
  // 12 + 25 + 4 + 6 bytes of text, and no zero byte after them: the next answer follows.
  const std::string out = road_test::take_output(47);
  const std::regex form(
      "\r\n\\^DRATRTC: \"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\","
      "5\r\n\r\nOK\r\n");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
  ASSERT_EQ(road_test::modem_says(ch_, "\r\n+CREG: 1\r\n"), 0);
  expect_output("\r\n+CREG: 1\r\n");
}

TEST_F(Response, NumericResultCodes) {
  g_atiext_dte_settings.verbose = 0;
  struct {
    std::string modem, out;
  } cases[] = {
      {"\r\nOK\r\n", "0\r"},
      {"\r\nERROR\r\n", "4\r"},
      {"\r\n+CGMR: 1.0\r\n\r\nOK\r\n", "+CGMR: 1.0\r\n0\r"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(road_test::modem_says(ch_, c.modem), 0);
    expect_output(c.out);
  }
}

TEST_F(Response, DataStateTextIsNotFormatted) {
  ASSERT_EQ(road_test::modem_flag(ch_, 3), 0);
  g_atiext_dte_settings.verbose = 0;
  // Queued after the flag, so written once the channel is in data state.
  ASSERT_EQ(road_test::modem_says(ch_, "\r\nOK\r\n"), 0);
  expect_output("\r\nOK\r\n");
  EXPECT_EQ(g_atiext_channel[ch_ - 1].channel_stat.load(), ATIEXT_CHANNEL_DATA_STATE);
  ASSERT_EQ(road_test::modem_flag(ch_, 1), 0);
  ASSERT_EQ(road_test::modem_says(ch_, "\r\nOK\r\n"), 0);
  expect_output("0\r");
}

TEST_F(Response, UrcReachesTheCommandStateChannel) {
  ASSERT_GE(tp_atiext_send_urc("\r\n+CREG: 1\r\n", g_atiext_channel[ch_ - 1].phone_id.load()), 0);
  expect_output("\r\n+CREG: 1\r\n");
}

TEST_F(Response, ManyResponsesKeepTheirOrder) {
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "\r\n+N: " + std::to_string(i) + "\r\n";
    want += line;
    // Paced by the queue limit: wait for the flush thread when the queue is full.
    while (road_test::modem_says(ch_, line) != 0) {
      std::this_thread::yield();
    }
  }
  expect_output(want);
}

}  // namespace
