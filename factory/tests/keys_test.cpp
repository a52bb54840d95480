// The key queue, its state table and the translation of input events into keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "keys.h"

namespace {

input_event ev(int type, int code, int value) {
  input_event e{};
  e.type = static_cast<uint16_t>(type);
  e.code = static_cast<uint16_t>(code);
  e.value = value;
  return e;
}

TEST(KeyQueue, PressesQueueInOrderAndDropWhenFull) {
  KeyQueue q;
  q.key_event(kKeyDown, 1, false);
  q.key_event(kKeyDown, 0, false);  // release: state only
  q.key_event(kKeyUp, 2, false);    // repeat queues
  EXPECT_EQ(q.count(), 2);
  EXPECT_EQ(q.take_state(kKeyDown), 0);
  EXPECT_EQ(q.take_state(kKeyUp), 2);
  EXPECT_EQ(q.take_state(kKeyUp), 0) << "reading a state clears it";
  EXPECT_EQ(q.wait(), kKeyDown);
  EXPECT_EQ(q.wait(), kKeyUp);
  for (int i = 0; i < 300; ++i) q.push(kKeyPower);
  EXPECT_EQ(q.count(), 256);
  EXPECT_EQ(q.wait(), kKeyPower);
  q.push(kKeyBack);
  EXPECT_EQ(q.count(), 256);
  q.key_event(900, 1, false);  // out of the table: ignored
  q.clear();
  EXPECT_EQ(q.count(), 0);
}

TEST(KeyQueue, WaitBlocksUntilAKeyIsPushed) {
  KeyQueue q;
  std::thread t([&] { q.push(kKeyMenu); });
  EXPECT_EQ(q.wait(), kKeyMenu);
  t.join();
}

TEST(KeyTranslator, TouchOnAVirtualKeyQueuesItsCodeAtEverySync) {
  auto keys = parse_virtual_keys("0x01:139:60:850:100:50:0x01:102:240:850:100:50:0x01:158:420:850:100:50:");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].code, 102);
  KeyQueue q;
  KeyTranslator t(keys);
  t.feed(ev(EV_ABS, ABS_MT_TRACKING_ID, 3), &q);
  t.feed(ev(EV_ABS, ABS_MT_POSITION_X, 240), &q);
  t.feed(ev(EV_ABS, ABS_MT_POSITION_Y, 850), &q);
  t.feed(ev(EV_SYN, SYN_REPORT, 0), &q);
  t.feed(ev(EV_SYN, SYN_REPORT, 0), &q);
  EXPECT_EQ(q.count(), 2);
  EXPECT_EQ(q.take_state(102), 0) << "virtual presses leave the state table alone";
  // On the edge of a key (not strictly inside): no key.
  t.feed(ev(EV_ABS, ABS_MT_POSITION_X, 290), &q);
  t.feed(ev(EV_SYN, SYN_REPORT, 0), &q);
  EXPECT_EQ(q.count(), 2);
  // Finger up: syncs are plain again.
  t.feed(ev(EV_ABS, ABS_MT_POSITION_X, 240), &q);
  t.feed(ev(EV_ABS, ABS_MT_TRACKING_ID, -1), &q);
  t.feed(ev(EV_SYN, SYN_REPORT, 0), &q);
  EXPECT_EQ(q.count(), 2);
  t.feed(ev(EV_KEY, kKeyPower, 1), &q);
  EXPECT_EQ(q.count(), 3);
  EXPECT_EQ(q.take_state(kKeyPower), 1);
  EXPECT_EQ(parse_virtual_keys("garbage").size(), 0u);
}

TEST(KeyTranslator, OutsideValuesNeverOverflowOrQueueStrayCodes) {
  // A key code beyond the table (it would wrap to 116 as 16 bits) and extreme positions.
  auto keys = parse_virtual_keys("0x01:65652:0:0:100:100:0x01:158:2147483647:0:2:2:");
  ASSERT_EQ(keys.size(), 2u);
  KeyQueue q;
  KeyTranslator t(keys);
  for (int x : {0, -2147483647 - 1, 2147483647}) {
    t.feed(ev(EV_ABS, ABS_MT_TRACKING_ID, 1), &q);
    t.feed(ev(EV_ABS, ABS_MT_POSITION_X, x), &q);
    t.feed(ev(EV_ABS, ABS_MT_POSITION_Y, 0), &q);
    t.feed(ev(EV_SYN, SYN_REPORT, 0), &q);
  }
  EXPECT_EQ(q.count(), 1) << "only the touch on key 158's centre";
  EXPECT_EQ(q.wait(), kKeyBack);
}

TEST(VirtualKeys, TheFileIsReadIntoABoundedBuffer) {
  char dir[] = "/tmp/factory-vk-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/virtualkeys";
  struct Case {
    std::string text;
    size_t keys;
  } cases[] = {
      {"0x01:139:60:850:100:50:0x01:102:240:850:100:50:", 2},
      {"0x01:139:60:850:100:50:" + std::string(1 << 20, '9'), 1},
      {std::string(kVirtualKeyFileMax - 10, ' ') + "0x01:139:60:850:100:50:", 0},  // cut off
      {"", 0},
  };
  for (const auto& c : cases) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
    close(fd);
    EXPECT_EQ(read_virtual_keys(path.c_str()).size(), c.keys) << c.text.substr(0, 40);
  }
  unlink(path.c_str());
  EXPECT_TRUE(read_virtual_keys(path.c_str()).empty()) << "no file, no keys";
  rmdir(dir);
}

TEST(TouchRing, AFullRingDropsTheNewEvent) {
  static TouchRing ring;
  for (size_t i = 0; i < kTouchRingSize; ++i) EXPECT_TRUE(ring.put(ev(EV_ABS, 53, static_cast<int>(i))));
  EXPECT_FALSE(ring.put(ev(EV_ABS, 53, -1))) << "event 2049 is dropped";
  input_event got;
  ASSERT_TRUE(ring.take(&got));
  EXPECT_EQ(got.value, 0) << "the oldest stays first";
  EXPECT_TRUE(ring.put(ev(EV_ABS, 53, 5000)));
  // One producer and one consumer at once: every event arrives once, in order.
  static TouchRing live;
  std::thread producer([] {
    for (int i = 0; i < 100000;)
      if (live.put(ev(EV_ABS, 53, i))) ++i;
  });
  int want = 0;
  while (want < 100000) {
    if (!live.take(&got)) continue;
    ASSERT_EQ(got.value, want);
    ++want;
  }
  producer.join();
  EXPECT_EQ(live.size(), 0u);
}

// A device that hangs up (its writer gone) leaves the poll set instead of waking the reader
// for ever; the other devices are still read.
TEST(InputDevices, AHungUpDeviceLeavesThePollSet) {
  char dir[] = "/tmp/factory-ev-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string a = std::string(dir) + "/event0", b = std::string(dir) + "/event1";
  ASSERT_EQ(mkfifo(a.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(b.c_str(), 0600), 0);
  int wa = open(a.c_str(), O_RDWR);  // keeps a writer until closed
  int wb = open(b.c_str(), O_RDWR);
  ASSERT_GE(wa, 0);
  ASSERT_GE(wb, 0);
  ASSERT_EQ(ev_init(dir), 0);
  ASSERT_EQ(ev_device_count(), 2u);
  input_event e = ev(EV_KEY, kKeyBack, 1), got;
  ASSERT_EQ(write(wb, &e, sizeof e), static_cast<ssize_t>(sizeof e));
  ASSERT_EQ(ev_get(&got, false), 0);
  EXPECT_EQ(got.code, kKeyBack);
  // Closing the only writer of the first device hangs it up.
  close(wa);
  e.code = kKeyPower;
  ASSERT_EQ(write(wb, &e, sizeof e), static_cast<ssize_t>(sizeof e));
  // The hung-up device either yields nothing or is dropped; the key still arrives.
  int tries = 0;
  while (ev_get(&got, true) != 0 && ++tries < 10) {
  }
  EXPECT_EQ(got.code, kKeyPower);
  EXPECT_EQ(ev_get(&got, true), -1);
  EXPECT_EQ(ev_device_count(), 1u) << "the hung-up device left the poll set";
  ev_exit();
  close(wb);
  unlink(a.c_str());
  unlink(b.c_str());
  rmdir(dir);
}

}  // namespace
