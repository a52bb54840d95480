// The AT road under load in a board: a client that stops reading does not hold up the other
// COMs, and a long run of unsolicited results arrives complete and in order.
#include <gtest/gtest.h>

#include <string>

#include "bt_road_util.h"

namespace {

using road_bt::sim_ctl;
using road_bt::sim_ctl_lines;
using road_bt::Tty;

const std::string kOk = "\r\nOK\r\n";

std::string urc_text(const std::string& head, int i, size_t pad) {
  return "\r\n+" + head + ": " + std::to_string(i) + "," + std::string(pad, 'x') + "\r\n";
}

// Sends URCs [first, first + count) to phone 0 in one control connection.
void inject(const std::string& head, int first, int count, size_t pad) {
  std::string lines;
  for (int i = first; i < first + count; ++i) {
    lines += "urc 0 \\r\\n+" + head + ": " + std::to_string(i) + "," + std::string(pad, 'x') +
             "\\r\\n\n";
  }
  const auto reply = sim_ctl_lines(lines);
  ASSERT_EQ(reply.size(), static_cast<size_t>(count));
  for (const auto& r : reply) ASSERT_EQ(r, "OK");
}

TEST(RoadLoad, ClientThatStopsReadingDoesNotStallTheOthers) {
  Tty stalled("/dev/TTYTAV01");
  Tty reader("/dev/TTYTAV02");
  for (Tty* t : {&stalled, &reader}) {
    ASSERT_TRUE(t->ok());
    ASSERT_TRUE(t->write_all("AT\r"));
    ASSERT_EQ(t->expect(kOk), "");
  }
  // Far more than the stalled pseudo-terminal holds: its flush thread blocks in a write.
  constexpr int kUrcs = 150;
  constexpr int kBatch = 10;
  constexpr size_t kPad = 1800;
  std::string want;
  for (int i = 0; i < kUrcs; i += kBatch) {
    inject("BIG", i, kBatch, kPad);
    std::string batch;
    for (int k = i; k < i + kBatch; ++k) batch += urc_text("BIG", k, kPad);
    want += batch;
    ASSERT_EQ(reader.expect(batch), "") << "batch at " << i;
  }
  ASSERT_TRUE(reader.write_all("AT+CGMR\r"));
  EXPECT_EQ(reader.expect("\r\nKTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n"), "");
  // Once it reads again, the stalled client gets everything, in order.
  EXPECT_EQ(stalled.expect(want), "");
  ASSERT_TRUE(stalled.write_all("AT\r"));
  EXPECT_EQ(stalled.expect(kOk), "");
}

TEST(RoadLoad, TenThousandUrcsArriveInOrder) {
  Tty tty("/dev/TTYTAV19");
  ASSERT_TRUE(tty.ok());
  ASSERT_TRUE(tty.write_all("AT\r"));
  ASSERT_EQ(tty.expect(kOk), "");
  constexpr int kUrcs = 10000;
  constexpr int kBatch = 200;  // below the channel's response queue limit
  for (int i = 0; i < kUrcs; i += kBatch) {
    inject("SEQ", i, kBatch, 0);
    std::string batch;
    for (int k = i; k < i + kBatch; ++k) batch += urc_text("SEQ", k, 0);
    ASSERT_EQ(tty.expect(batch), "") << "batch at " << i;
  }
}

}  // namespace
