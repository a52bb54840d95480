// Data distribution through a scripted COM: the daemon's own receive and flush threads
// carry each line; bytes written back are checked exactly. No telephony library is loaded,
// so a line that goes to the modem is answered with the code-100 error response.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tavd/channel.h"
#include "tavd/distribution.h"
#include "tavd/response.h"
#include "test_road_fake_com.h"

namespace {

using road_test::expect_output;
using road_test::feed;

const std::string kOk = "\r\nOK\r\n";
const std::string kError100 = "\r\n+CME ERROR: 100\r\n";

class Distribution : public ::testing::Test {
 protected:
  void SetUp() override {
    atiext_dte_settings_reset();
    com_ = road_test::open_fake_com();
  }
  void TearDown() override { atiext_dte_settings_reset(); }

  // Waits for the channel of the COM to reach a state (set by the flush thread).
  bool wait_channel_stat(uint8_t channel_id, uint8_t stat) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (g_atiext_channel[channel_id - 1].channel_stat.load() == stat) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  uint8_t com_ = 0;
};

TEST_F(Distribution, BareAtIsAnsweredHereAndOtherCasesGoToTheModem) {
  struct {
    std::string line, answer;
  } cases[] = {
      {"AT\r", kOk},
      {"at\r", kOk},
      {"At\r", kError100},   // the modem's: no library, so the send fails
      {"aT\r", kError100},
      {"xxAT\r", kOk},        // any line holding "AT" CR
      {"hello\x1A", kError100},  // Ctrl-Z ends a line for the modem
      {"AT\r\nat\r\n", kOk + kOk},  // CR LF is one line end
  };
  for (const auto& c : cases) {
    feed(c.line);
    expect_output(c.answer);
  }
}

TEST_F(Distribution, OneByteAtATimeIsJoined) {
  for (char c : std::string("AT\r")) feed(std::string(1, c));
  expect_output(kOk);
  // After a joined line its LF is not skipped: it starts the next line.
  feed("A");
  feed("T\r\nAT\r");
  expect_output(kOk + kOk);
}

TEST_F(Distribution, LineLimit) {
  feed(std::string(3071, 'X') + "\r");  // 3072 bytes: taken, in two reads
  expect_output(kError100);
  feed(std::string(3072, 'X') + "\r");  // 3073 bytes: dropped
  feed(std::string(5000, 'Y') + "\r");  // dropped too, even as one over-long line
  feed("AT\r");
  expect_output(kOk);  // nothing came out for the dropped lines
}

TEST_F(Distribution, EchoBackspaceAndS3) {
  g_atiext_dte_settings.echo = 1;
  feed("AT\r");
  expect_output("AT\r" + kOk);
  g_atiext_dte_settings.echo = 0;

  g_atiext_dte_settings.s5 = 0x7F;
  feed("AX\x7FT\r");  // backspace editing leaves "AT" CR
  expect_output(kOk);
  g_atiext_dte_settings.s5 = 8;

  g_atiext_dte_settings.s3 = '#';
  feed("AT#");
  expect_output("#\nOK#\n");  // the response is written with S3 in place of CR
}

TEST_F(Distribution, DataStatePassesBytesAndFlagOneReturns) {
  feed("AT\r");
  expect_output(kOk);
  const uint8_t ch = road_test::bound_channel(com_);
  ASSERT_NE(ch, 0);
  ASSERT_EQ(road_test::modem_flag(ch, 3), 0);
  ASSERT_TRUE(wait_channel_stat(ch, ATIEXT_CHANNEL_DATA_STATE));
  feed("AT\r");  // data: to the modem unchanged, nothing answered here
  ASSERT_EQ(road_test::modem_flag(ch, 1), 0);
  ASSERT_TRUE(wait_channel_stat(ch, ATIEXT_CHANNEL_CMD_STATE));
  feed("AT\r");
  expect_output(kOk);
}

TEST_F(Distribution, LinkLossReleasesTheChannelAndTheNextClientWorks) {
  feed("AT\r");
  expect_output(kOk);
  const uint8_t ch = road_test::bound_channel(com_);
  ASSERT_NE(ch, 0);
  road_test::feed_link_loss();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (road_test::bound_channel(com_) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(road_test::bound_channel(com_), 0);
  // Data for the released channel is dropped, never given to the next client.
  EXPECT_NE(road_test::modem_says(ch, "\r\nstale\r\n"), 0);
  feed("AT\r");
  expect_output(kOk);
}

// A hang-up while the flush thread is still writing to the departed client: the next
// client's first line waits until the old channel is released, so its answer is not
// freed with that channel.
TEST_F(Distribution, NextClientLineWaitsForTheReleaseOfTheOldChannel) {
  feed("AT\r");
  expect_output(kOk);
  const uint8_t ch = road_test::bound_channel(com_);
  ASSERT_NE(ch, 0);
  road_test::set_blocked(true);
  ASSERT_EQ(road_test::modem_says(ch, "\r\n+X: 1\r\n"), 0);
  ASSERT_TRUE(road_test::wait_writer_blocked());
  road_test::feed_link_loss();
  feed("AT\r");
  ASSERT_TRUE(road_test::wait_input_taken());
  road_test::set_blocked(false);
  expect_output("\r\n+X: 1\r\n" + kOk);
}

}  // namespace
