// The key queue, its state table and the translation of input events into keys.
#include <gtest/gtest.h>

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

}  // namespace
