// Byte ring of the event-log engine: fill, wrap, drain, and the flags that tell empty from full.
#include <gtest/gtest.h>

#include <vector>

#include "elog/elog_util.h"

namespace {

struct Ring {
  RingBuf r{};
  explicit Ring(uint32_t cap) { EXPECT_EQ(initializeRingBuf(&r, cap), 0); }
  ~Ring() { releaseRingBuf(&r); }
};

std::vector<uint8_t> seq(uint32_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

TEST(ElogRing, RejectsBadArguments) {
  RingBuf r{};
  EXPECT_EQ(initializeRingBuf(nullptr, 8), -101);
  EXPECT_EQ(initializeRingBuf(&r, 0), -101);
  EXPECT_EQ(releaseRingBuf(nullptr), -101);
  Ring ring(8);
  uint8_t b[4] = {0};
  EXPECT_EQ(writeRingBuf(&ring.r, nullptr, 4), -101);
  EXPECT_EQ(writeRingBuf(&ring.r, b, 0), -101);
  EXPECT_EQ(readRingBuf(nullptr, b, 4), -101);
  EXPECT_EQ(isRingBufEmpty(nullptr), -101);
  EXPECT_EQ(isRingBufFull(nullptr), -101);
}

TEST(ElogRing, ExactFillThenFurtherWriteTakesNothing) {
  Ring ring(8);
  auto d = seq(8, 1);
  EXPECT_EQ(writeRingBuf(&ring.r, d.data(), 8), 8);
  EXPECT_EQ(isRingBufFull(&ring.r), 1);
  EXPECT_EQ(getRingBufDataLen(&ring.r), 8);
  EXPECT_EQ(getRingBufFreeLen(&ring.r), 0);
  EXPECT_EQ(writeRingBuf(&ring.r, d.data(), 1), 0);
}

TEST(ElogRing, WrappingWriteKeepsOrder) {
  Ring ring(8);
  auto a = seq(6, 10);
  EXPECT_EQ(writeRingBuf(&ring.r, a.data(), 6), 6);
  uint8_t out[16];
  EXPECT_EQ(readRingBuf(&ring.r, out, 4), 4);
  auto b = seq(5, 50);
  EXPECT_EQ(writeRingBuf(&ring.r, b.data(), 5), 5);
  EXPECT_EQ(ring.r.write_index, 3u);
  EXPECT_EQ(getRingBufDataLen(&ring.r), 7);
  EXPECT_EQ(readRingBuf(&ring.r, out, 16), 7);
  const uint8_t want[7] = {14, 15, 50, 51, 52, 53, 54};
  EXPECT_EQ(0, memcmp(out, want, 7));
  EXPECT_EQ(isRingBufEmpty(&ring.r), 1);
}

TEST(ElogRing, ShortWriteWhenRoomIsLess) {
  Ring ring(8);
  auto a = seq(5, 0);
  EXPECT_EQ(writeRingBuf(&ring.r, a.data(), 5), 5);
  EXPECT_EQ(writeRingBuf(&ring.r, a.data(), 5), 3);
  EXPECT_EQ(isRingBufFull(&ring.r), 1);
}

TEST(ElogRing, ReadFromFullRingDrainsIt) {
  Ring ring(8);
  auto a = seq(8, 0);
  writeRingBuf(&ring.r, a.data(), 8);
  uint8_t out[20];
  EXPECT_EQ(readRingBuf(&ring.r, out, 20), 8);
  EXPECT_EQ(isRingBufEmpty(&ring.r), 1);
  EXPECT_EQ(isRingBufFull(&ring.r), 0);
  EXPECT_EQ(ring.r.read_index, ring.r.write_index);
  EXPECT_EQ(readRingBuf(&ring.r, out, 1), 0);
  EXPECT_EQ(0, memcmp(out, a.data(), 8));
}

TEST(ElogTimer, EmptySlotArmsAndDeletesNothing) {
  elog_timer_slot slot = -1;
  setTimer(&slot, 100, 1);
  EXPECT_EQ(slot, -1);
  deleteTimer(&slot);
  EXPECT_EQ(slot, -1);
}

TEST(ElogWrites, RejectBadArguments) {
  uint8_t b[1] = {0};
  EXPECT_EQ(writeDeviceData(0, b, 1), -1);
  EXPECT_EQ(writeDeviceData(5, nullptr, 1), -1);
  EXPECT_EQ(writeDeviceData(5, b, 0), -1);
  EXPECT_EQ(writeFileData(nullptr, b, 1), -1);
}

}  // namespace
