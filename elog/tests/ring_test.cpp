// Byte ring of the event-log engine: fill, wrap, drain, and the flags that tell empty from full.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <vector>

#include "elog/elog_util.h"

namespace {

// The destructor frees the buffer even when a failed ASSERT leaves the test early. The constructor
// uses EXPECT because the ASSERT macros return from the function, which a constructor does not
// allow.
struct Ring {
  RingBuf r{};
  explicit Ring(uint32_t cap) { EXPECT_EQ(initializeRingBuf(&r, cap), 0); }
  ~Ring() { releaseRingBuf(&r); }
};

// Values wrap after 255, so long runs repeat every 256 bytes.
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
  // A full ring is not an error: the write reports 0 bytes taken, while bad arguments give -101.
  EXPECT_EQ(writeRingBuf(&ring.r, d.data(), 1), 0);
}

TEST(ElogRing, WrappingWriteKeepsOrder) {
  Ring ring(8);
  auto a = seq(6, 10);
  EXPECT_EQ(writeRingBuf(&ring.r, a.data(), 6), 6);
  uint8_t out[16];
  EXPECT_EQ(readRingBuf(&ring.r, out, 4), 4);
  auto b = seq(5, 50);
  // Six bytes were written and four read, so writing starts at index 6. Two of the five bytes go
  // to 6 and 7 and three to 0, 1 and 2, which leaves the write index at 3 and 2 + 5 = 7 bytes
  // held.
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
  // Only three places are left, so the first three bytes are taken and the caller has to offer the
  // other two again.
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
  // The indices are equal in an empty ring and in a full one alike, so they cannot tell the two
  // apart; the flags checked above do that.
  EXPECT_EQ(ring.r.read_index, ring.r.write_index);
  EXPECT_EQ(readRingBuf(&ring.r, out, 1), 0);
  EXPECT_EQ(0, memcmp(out, a.data(), 8));
}

TEST(ElogTimer, EmptySlotArmsAndDeletesNothing) {
  // A slot of -1 holds no timer. Setting one does not create it, and deleting it changes nothing.
  elog_timer_slot slot = -1;
  setTimer(&slot, 100, 1);
  EXPECT_EQ(slot, -1);
  deleteTimer(&slot);
  EXPECT_EQ(slot, -1);
}

// Random writes and reads against a plain queue of the same capacity: every count, every
// byte and every flag agree after each step, across many wraps.
TEST(ElogRing, AgreesWithAModelQueue) {
  // Capacity 1 makes every stored byte fill the ring, and 7 and 1000 are no powers of two, so
  // index wrapping by bit mask would show up.
  for (uint32_t cap : {1u, 7u, 64u, 1000u}) {
    Ring ring(cap);
    std::deque<uint8_t> model;
    // The seed is the capacity, so a failure at a given step can be repeated.
    std::mt19937 rnd(cap);
    uint8_t next = 0;
    for (int step = 0; step < 5000; ++step) {
      // Lengths run from 1 to twice the capacity, so writes beyond the free room and reads beyond
      // the held bytes both occur.
      uint32_t n = 1 + rnd() % (2 * cap);
      if (rnd() % 2) {
        std::vector<uint8_t> in(n);
        for (uint8_t& b : in) b = next++;
        uint32_t fits = std::min<uint32_t>(n, cap - static_cast<uint32_t>(model.size()));
        ASSERT_EQ(writeRingBuf(&ring.r, in.data(), n), static_cast<int32_t>(fits)) << cap << "/" << step;
        model.insert(model.end(), in.begin(), in.begin() + fits);
        // The counter steps back over the bytes that were not taken. With 5 of 7 places used and
        // 10 bytes offered, 2 fit and the counter goes back by 8, so the stored sequence stays
        // without gaps.
        next = static_cast<uint8_t>(next - (n - fits));
      } else {
        std::vector<uint8_t> out(n);
        uint32_t held = static_cast<uint32_t>(model.size());
        uint32_t want = std::min(n, held);
        ASSERT_EQ(readRingBuf(&ring.r, out.data(), n), static_cast<int32_t>(want)) << cap << "/" << step;
        for (uint32_t i = 0; i < want; ++i) {
          ASSERT_EQ(out[i], model.front()) << cap << "/" << step;
          model.pop_front();
        }
      }
      ASSERT_EQ(getRingBufDataLen(&ring.r), static_cast<int32_t>(model.size()));
      ASSERT_EQ(getRingBufFreeLen(&ring.r), static_cast<int32_t>(cap - model.size()));
      ASSERT_EQ(isRingBufFull(&ring.r), model.size() == cap ? 1 : 0);
      ASSERT_EQ(isRingBufEmpty(&ring.r), model.empty() ? 1 : 0);
      ASSERT_LT(ring.r.read_index, cap);
      ASSERT_LT(ring.r.write_index, cap);
      if (model.empty()) {
        ASSERT_EQ(ring.r.read_index, ring.r.write_index);
      }
    }
  }
}

// A device whose writes fail or never finish: writeDeviceData reports the failure instead of
// taking the bytes as sent.
TEST(ElogWrites, DeviceWriteFailuresAreReported) {
  enum Kind { kBadFd, kHungUp, kNeverDrains, kAccepts };
  struct Case {
    Kind kind;
    int32_t result;
    int err;
  } cases[] = {{kBadFd, -1, EBADF}, {kHungUp, -1, EIO}, {kNeverDrains, -1, ETIMEDOUT}, {kAccepts, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    int fd = -1, other = -1;
    uint8_t block[256] = {1, 2, 3};
    if (c.kind == kBadFd) {
      fd = 1000;  // open nowhere
    } else if (c.kind == kHungUp) {
      // A pseudo terminal stands in for a device that disappears. O_NOCTTY keeps it from becoming
      // the controlling terminal, whose hang-up could send a signal to the test program.
      other = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(other, 0);
      ASSERT_EQ(grantpt(other), 0);
      ASSERT_EQ(unlockpt(other), 0);
      fd = open(ptsname(other), O_RDWR | O_NOCTTY);
      ASSERT_GE(fd, 0);
      close(other);  // the far side hangs up: writes give EIO
      other = -1;
    } else {
      int p[2];
      ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
      // The read end stays open until the end of the round; closing it would turn the full pipe
      // into a broken one, with another error and a SIGPIPE.
      other = p[0];
      fd = p[1];
      if (c.kind == kNeverDrains) {
        // The pipe does not block, so this loop ends once no further block fits. The call under
        // test then never finds room and has to give up with ETIMEDOUT.
        while (write(fd, block, sizeof(block)) > 0) {
        }
      }
    }
    // errno is cleared because the setup may leave a value behind, such as the one from filling
    // the pipe.
    errno = 0;
    EXPECT_EQ(writeDeviceData(fd, block, sizeof(block)), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err);
    }
    // Number 1000 was never opened here, so it is not closed either.
    if (c.kind != kBadFd) close(fd);
    if (other >= 0) close(other);
  }
}

TEST(ElogWrites, RejectBadArguments) {
  uint8_t b[1] = {0};
  // Descriptor 0 is refused, although the system itself treats it as a valid number.
  EXPECT_EQ(writeDeviceData(0, b, 1), -1);
  EXPECT_EQ(writeDeviceData(5, nullptr, 1), -1);
  EXPECT_EQ(writeDeviceData(5, b, 0), -1);
  EXPECT_EQ(writeFileData(nullptr, b, 1), -1);
}

}  // namespace
