// AT channels: allocation and release, URC fan-out, queue limits and counters, the
// cross-node search and the PUB_ITC records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <tel/tel_api.h>

#include "tavd_test_env.h"

namespace {

// COM indexes used as channel owners here; no COM is registered in them.
constexpr uint8_t kComA = 60;
// A second owner, so that the allocation test can bind link numbers without touching the bindings
// of kComA.
constexpr uint8_t kComB = 61;

// Makes a malloc'ed copy for the queue calls. The tests do not free it after handing it over, not
// even where the call returns -1, so the block belongs to the callee from then on. The zero byte
// is copied too, but the lengths passed along leave it out.
uint8_t* dup_text(const char* text) {
  size_t n = strlen(text);
  auto* p = static_cast<uint8_t*>(malloc(n + 1));
  memcpy(p, text, n + 1);
  return p;
}

// Channel ids start at 1 and the table at 0, hence the id - 1. Free channels are skipped, so
// closing is asked for bound ones alone.
void release_all_channels() {
  for (uint8_t id = 1; id <= ATIEXT_CHANNEL_MAX; ++id) {
    if (g_atiext_channel[id - 1].owner != ATIEXT_CHANNEL_OWNER_NONE) atiext_close_channel(id);
  }
}

// Text starts at offset within the data and length counts from there, so a partly consumed node
// yields just its remainder. No zero byte is relied on.
std::string node_text(const atiext_buffer_node_t* n) {
  return std::string(reinterpret_cast<const char*>(n->data) + n->offset, n->length);
}

class ChannelTest : public ::testing::Test {
 protected:
  // The channel table is global and outlives a test. Releasing everything before and after each
  // one means that a test stopped by a fatal check leaves no bindings behind.
  void SetUp() override {
    tavd_test_init();
    release_all_channels();
  }
  void TearDown() override { release_all_channels(); }
};

}  // namespace

// A channel is bound to a pair of COM and link number: asking again for the same pair returns the
// same id, and another link gets a new one.
TEST_F(ChannelTest, AllocationAndRelease) {
  uint8_t a = 0, again = 0, b = 0;
  ASSERT_EQ(acm_get_channel_id(kComA, 0, &a), 0);
  ASSERT_EQ(acm_get_channel_id(kComA, 0, &again), 0);
  EXPECT_EQ(a, again);
  ASSERT_EQ(acm_get_channel_id(kComA, 3, &b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(acm_get_channel_id(kComA, 0, nullptr), -1);

  // 80 distinct bindings fit, the 81st does not.
  for (uint8_t link = 4; link < 4 + ATIEXT_CHANNEL_MAX - 2; ++link) {
    // Links 4 to 81 make 78 bindings, which with the two made above fill the table of 80.
    uint8_t ch = 0;
    ASSERT_EQ(acm_get_channel_id(kComB, link, &ch), 0) << int(link);
  }
  uint8_t none = 0;
  EXPECT_EQ(acm_get_channel_id(kComB, 200, &none), -1);

  // A released channel comes back in its initial state, even after its phone was changed.
  atiext_channel_t& ch = g_atiext_channel[b - 1];
  // Phones are numbered 0 and 1, so this picks the one that is not the default. Together with the
  // changed state it shows that closing really resets the fields.
  ch.phone_id = 1 - atiext_get_default_phone();
  ch.channel_stat = ATIEXT_CHANNEL_DATA_STATE;
  EXPECT_EQ(atiext_close_channel(b), 0);
  EXPECT_EQ(ch.owner, ATIEXT_CHANNEL_OWNER_NONE);
  EXPECT_EQ(ch.link_id, 0);
  EXPECT_EQ(ch.channel_stat, ATIEXT_CHANNEL_CMD_STATE);
  EXPECT_EQ(ch.phone_id, atiext_get_default_phone());
  EXPECT_EQ(atiext_close_channel(0), -1);
  EXPECT_EQ(atiext_close_channel(81), -1);
  EXPECT_EQ(acm_get_channel_id(kComB, 200, &none), 0);
  // The table was full, so the one slot just released is the only place the refused binding can
  // go.
  EXPECT_EQ(none, b);
}

// Channel 0 meets every condition and each of the others breaks exactly one: data state, suspended
// data, other phone, URC switch off. A wrong delivery therefore points at the check that failed.
TEST_F(ChannelTest, UrcReachesOnlyCommandStateChannelsOfThePhone) {
  uint8_t ids[5];
  for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(acm_get_channel_id(kComA, i, &ids[i]), 0);
  // Without NV every bound channel takes URCs.
  for (uint8_t id : ids) EXPECT_EQ(g_atiext_channel[id - 1].urc_switch, 1u);
  // The phone is set explicitly so that the outcome does not depend on which phone is the default.
  for (uint8_t id : ids) g_atiext_channel[id - 1].phone_id = 0;
  g_atiext_channel[ids[1] - 1].channel_stat = ATIEXT_CHANNEL_DATA_STATE;
  g_atiext_channel[ids[2] - 1].channel_stat = ATIEXT_CHANNEL_DATA_SUSPEND;
  g_atiext_channel[ids[3] - 1].phone_id = 1;
  g_atiext_channel[ids[4] - 1].urc_switch = 0;

  EXPECT_GE(tp_atiext_send_urc("\r\n+CREG: 1\r\n", 0), 0);
  for (int i = 0; i < 5; ++i) {
    // This looks at the head node and leaves it in the queue; the fixture's release gets rid of
    // it.
    atiext_buffer_node_t* n = dt_get_first_node_in_queue(ids[i], ATIEXT_CHANNEL_AT_RESPONSE_QUEUE);
    if (i == 0) {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(node_text(n), "\r\n+CREG: 1\r\n");
      EXPECT_EQ(n->kind, ATIEXT_NODE_KIND_MODEM_DATA);
      EXPECT_EQ(n->next, nullptr);
    } else {
      EXPECT_EQ(n, nullptr) << "channel " << i;
    }
  }
  EXPECT_GE(tp_atiext_send_urc("\r\nRING\r\n", 1), 0);
  EXPECT_EQ(dt_queue_is_empty(ids[3], ATIEXT_CHANNEL_AT_RESPONSE_QUEUE), 0);
  // This was the only channel on phone 1. With it in data state nobody can take the URC, and the
  // sender reports -1 instead of success.
  g_atiext_channel[ids[3] - 1].channel_stat = ATIEXT_CHANNEL_DATA_STATE;
  EXPECT_EQ(tp_atiext_send_urc("\r\nRING\r\n", 1), -1);  // nothing delivered
  EXPECT_EQ(tp_atiext_send_urc(nullptr, 0), -1);
}

// Follows the node limit together with the wake-up of the flush thread, played here by the test
// itself through a semaphore it creates.
TEST_F(ChannelTest, ModemResponseQueueHoldsAtMost320Nodes) {
  uint8_t ch = 0;
  ASSERT_EQ(acm_get_channel_id(kComA, 0, &ch), 0);
  int32_t sema = tp_os_sema_create("test-FLUSH", 0);
  ASSERT_GE(sema, 0);
  // The semaphore must be in the COM's entry before the first append, since the appends are what
  // signal it.
  acm_com_info_st[kComA].flush_sema = sema;
  for (int i = 0; i < ATIEXT_AT_RESPONSE_QUEUE_MAX; ++i) {
    ASSERT_EQ(tp_atiext_add_buffer_node_to_at_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE,
                                                    dup_text("x"), 1),
              0);
  }
  // A burst of appends wakes the flush thread once.
  EXPECT_EQ(tp_os_sema_count_get(sema), 1);
  // Taking the one pending wake-up brings the count back to 0, so the 1 seen after the refused
  // append can come only from that append.
  ASSERT_EQ(tp_os_sema_get(sema, 0), 0);
  EXPECT_EQ(tp_atiext_add_buffer_node_to_at_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE,
                                                  dup_text("dropped"), 7),
            -1);
  EXPECT_EQ(tp_os_sema_count_get(sema), 1);  // woken on the full queue too
  EXPECT_EQ(g_atiext_channel[ch - 1].at_rsp_queue.node_count, 320u);

  // A taken node still counts until it is released.
  atiext_buffer_node_t* n = dt_take_first_node_in_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(tp_atiext_add_buffer_node_to_at_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE,
                                                  dup_text("y"), 1),
            -1);
  dt_release_taken_node(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE, n, 1);
  EXPECT_EQ(tp_atiext_add_buffer_node_to_at_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE,
                                                  dup_text("y"), 1),
            0);
  // The other queues have no such limit.
  for (int i = 0; i < ATIEXT_AT_RESPONSE_QUEUE_MAX + 5; ++i) {
    ASSERT_EQ(tp_atiext_add_buffer_node_to_at_queue(ch, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE,
                                                    dup_text("z"), 1),
              0);
  }
  // One call with the combined mask empties the queues and must also bring the node and byte
  // counters back to 0, or the limit would later strike too early.
  EXPECT_EQ(tp_atiext_free_all_node_in_queue(ch, ATIEXT_CHANNEL_ALL_QUEUES), 0);
  EXPECT_EQ(dt_queue_is_empty(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE), 1);
  EXPECT_EQ(g_atiext_channel[ch - 1].at_rsp_queue.node_count, 0u);
  EXPECT_EQ(g_atiext_channel[ch - 1].local_rsp_queue.byte_count, 0u);
  // The entry is cleared before the semaphore is deleted, so that no later append signals a dead
  // handle.
  acm_com_info_st[kComA].flush_sema = -1;
  tp_os_sema_delete(sema);
}

TEST_F(ChannelTest, QueueOperations) {
  uint8_t ch = 0;
  ASSERT_EQ(acm_get_channel_id(kComA, 0, &ch), 0);
  EXPECT_EQ(tp_atiext_add_buffer_node_to_at_queue(0, 1, dup_text("a"), 1), -1);
  EXPECT_EQ(tp_atiext_add_buffer_node_to_at_queue(81, 1, dup_text("a"), 1), -1);
  EXPECT_EQ(tp_atiext_add_buffer_node_to_at_queue(ch, 1, nullptr, 1), -1);
  // 3 has two bits set. Appending accepts such a mask, but the emptiness query answers for a
  // single queue and returns -1.
  EXPECT_EQ(dt_queue_is_empty(ch, 3), -1);

  // Several bits: every queue gets its own copy.
  ASSERT_EQ(tp_atiext_add_buffer_node_to_at_queue(
                ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE | ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE,
                dup_text("\r\nOK\r\n"), 6),
            0);
  atiext_buffer_node_t* a = dt_get_first_node_in_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE);
  atiext_buffer_node_t* b = dt_get_first_node_in_queue(ch, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Separate copies let each queue free its own data without leaving the other with a dangling
  // pointer.
  EXPECT_NE(a->data, b->data);
  EXPECT_EQ(node_text(a), node_text(b));

  // A line-state event carries no text.
  EXPECT_EQ(tp_atiext_add_buffer_node_to_at_queue_ex(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE, 3,
                                                     ATIEXT_NODE_KIND_MODEM_DATA, nullptr, 0, 0),
            0);
  atiext_buffer_node_t* last = dt_get_last_node_in_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->flag, 3);
  EXPECT_EQ(dt_del_last_node_in_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE), 0);
  // Deleting by pointer needs a node that is still linked. The event was removed from the tail
  // first, so a is the last one left, and the pointer must not be used afterwards.
  EXPECT_EQ(dt_del_node_in_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE, a), 0);
  EXPECT_EQ(dt_queue_is_empty(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE), 1);
  EXPECT_EQ(g_atiext_channel[ch - 1].at_rsp_queue.node_count, 0u);
  EXPECT_EQ(dt_queue_is_empty(ch, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE), 0);
}

TEST_F(ChannelTest, SearchAcrossNodes) {
  uint8_t ch = 0;
  ASSERT_EQ(acm_get_channel_id(kComA, 0, &ch), 0);
  // The chain reads "xaaab\r\nOK\r\n" over four nodes. For "aab" the attempt at index 1 of the
  // first node fails on its third letter, and the search must restart at index 2, not behind the
  // failed text, to find the match that runs into the second node.
  for (const char* part : {"xaa", "ab", "\r\nO", "K\r\n"}) {
    ASSERT_EQ(tp_atiext_add_buffer_node_to_at_queue(ch, ATIEXT_CHANNEL_UPLINK_QUEUE,
                                                    dup_text(part), strlen(part)),
              0);
  }
  atiext_buffer_node_t* first = dt_get_first_node_in_queue(ch, ATIEXT_CHANNEL_UPLINK_QUEUE);
  ASSERT_NE(first, nullptr);
  struct Case {
    const char* text;
    uint32_t start_index;
    int node;  // node of the match (0-based), -1 = not found
    uint32_t index;
  } cases[] = {
      {"aab", 0, 0, 2},        // overlapping with the restart "aaab"
      {"xaaab", 0, 0, 0},
      {"\r\nOK\r\n", 0, 2, 0}, // across two nodes
      {"bb", 0, -1, 0},
      {"K\r\nX", 0, -1, 0},    // the chain ends inside the match
      {"x", 1, -1, 0},         // the cursor is past the only "x"
      {"ab", 2, 1, 0},
  };
  for (const auto& c : cases) {
    atiext_queue_cursor_t cur{first, c.start_index};
    atiext_queue_cursor_t found{};
    int32_t rc = dt_search_str_in_queue(&cur, c.text, &found);
    if (c.node < 0) {
      EXPECT_EQ(rc, -1) << c.text;
      // The found cursor is left unchecked when there is no match, so callers should not use it
      // then.
      continue;
    }
    ASSERT_EQ(rc, 0) << c.text;
    atiext_buffer_node_t* n = first;
    for (int k = 0; k < c.node; ++k) n = n->next;
    EXPECT_EQ(found.node, n) << c.text;
    EXPECT_EQ(found.index, c.index) << c.text;
  }
}

TEST_F(ChannelTest, CurrentChannelAndPhone) {
  uint8_t ch = 0;
  ASSERT_EQ(acm_get_channel_id(kComA, 0, &ch), 0);
  // The id is stored in the entry of the COM that owns the channel, which is why a channel without
  // an owner is refused at the end.
  EXPECT_EQ(dt_amux_set_current_channel_id(ch), 0);
  EXPECT_EQ(acm_com_info_st[kComA].current_channel, ch);
  uint8_t out = 0;
  EXPECT_EQ(dt_amux_get_current_channel_id(&out), -1);  // the test thread is no receive thread
  // 9 is no valid phone number, so the comparison below proves that the call wrote the output.
  uint32_t phone = 9;
  EXPECT_EQ(tp_atiext_get_current_phone_id(ch, &phone), 0);
  EXPECT_EQ(phone, g_atiext_channel[ch - 1].phone_id);
  EXPECT_EQ(tp_atiext_get_current_phone_id(0, &phone), -1);
  EXPECT_EQ(dt_amux_set_current_channel_id(80), -1);  // free channel: no owner
}

TEST_F(ChannelTest, PubItcRecordsAreCopiedWithinTheirBounds) {
  uint8_t ch = 0;
  ASSERT_EQ(acm_get_channel_id(kComA, 0, &ch), 0);
  g_atiext_channel[ch - 1].phone_id = 0;

  // Call-end text: at most the record's text field, zero-terminated.
  tel_msg_ceer_ind_st ceer{};
  ceer.channel_id = ch;
  memset(ceer.text, 'E', sizeof(ceer.text));
  // The record claims 500 characters and its field has no zero byte. The stored copy must stop at
  // TEL_CEER_TEXT_MAX and be terminated by the handler itself.
  ceer.text_length = 500;
  EXPECT_EQ(atiext_pub_itc_msg_handler(TPM_TEL_COMMN_CEER_INFO_IND, &ceer, sizeof(ceer)), 0);
  ASSERT_NE(g_atiext_channel[ch - 1].last_ceer_text, nullptr);
  EXPECT_EQ(strlen(g_atiext_channel[ch - 1].last_ceer_text), static_cast<size_t>(TEL_CEER_TEXT_MAX));
  ceer.reserved = 1;  // second word must be 0
  memcpy(ceer.text, "other", 5);
  ceer.text_length = 5;
  atiext_pub_itc_msg_handler(TPM_TEL_COMMN_CEER_INFO_IND, &ceer, sizeof(ceer));
  // "other" has 5 characters, so an unchanged length shows that the record with the reserved word
  // set was ignored.
  EXPECT_EQ(strlen(g_atiext_channel[ch - 1].last_ceer_text), static_cast<size_t>(TEL_CEER_TEXT_MAX));
  ceer.reserved = 0;
  atiext_pub_itc_msg_handler(TPM_TEL_COMMN_CEER_INFO_IND, &ceer, sizeof(ceer));
  EXPECT_STREQ(g_atiext_channel[ch - 1].last_ceer_text, "other");
  ceer.channel_id = 0;
  // An invalid channel id still returns 0; the return value does not tell whether a record was
  // used.
  EXPECT_EQ(atiext_pub_itc_msg_handler(TPM_TEL_COMMN_CEER_INFO_IND, &ceer, sizeof(ceer)), 0);

  // URC indication: the text must end within the record.
  std::vector<uint8_t> urc(8 + 6);
  memcpy(urc.data() + 8, "\r\nRING", 6);  // no zero byte
  EXPECT_EQ(atiext_pub_itc_msg_handler(TPM_TPH_URC_IND, urc.data(), urc.size()), 0);
  EXPECT_EQ(dt_queue_is_empty(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE), 1);
  // The added zero byte makes the record valid, but it is not counted in the node's length.
  // Growing the vector may move its storage, so data() is called again below.
  urc.push_back(0);
  EXPECT_EQ(atiext_pub_itc_msg_handler(TPM_TPH_URC_IND, urc.data(), urc.size()), 0);
  atiext_buffer_node_t* n = dt_get_first_node_in_queue(ch, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(node_text(n), "\r\nRING");

  EXPECT_EQ(atiext_pub_itc_msg_handler(TPM_TPH_URC_IND, nullptr, 0), 0);
  // 3 bytes do not even cover the part in front of the text, so the size must be checked before
  // any field is read.
  EXPECT_EQ(atiext_pub_itc_msg_handler(TPM_TPH_URC_IND, urc.data(), 3), 0);
}

TEST_F(ChannelTest, MultiplexerStateCallbackSwitchesTheComsFirstChannel) {
  constexpr uint8_t kBridge = 9;  // fixed slot of "BRIDGE0"
  // The callback's first argument is a multiplexer link number, and this field ties link 1 to the
  // COM's slot.
  acm_com_info_st[kBridge].mux_link_num = 1;
  EXPECT_EQ(atiext_acm_change_state_cb(1, 0, 0), -1);  // no channel of the COM yet
  uint8_t first = 0, second = 0;
  ASSERT_EQ(acm_get_channel_id(kBridge, 1, &first), 0);
  ASSERT_EQ(acm_get_channel_id(kBridge, 2, &second), 0);
  acm_com_info_st[kBridge].mux_link_up = 1;
  // The second argument selects the action: 0 puts the COM's first channel into data state, 1
  // returns it to command state, 0xFF takes the link down and 7 is refused. The second channel
  // keeps its state until the link goes down, when both are released.
  EXPECT_EQ(atiext_acm_change_state_cb(1, 0, 0), 0);
  EXPECT_EQ(g_atiext_channel[first - 1].channel_stat, ATIEXT_CHANNEL_DATA_STATE);
  EXPECT_EQ(g_atiext_channel[second - 1].channel_stat, ATIEXT_CHANNEL_CMD_STATE);
  EXPECT_EQ(atiext_acm_change_state_cb(1, 1, 0), 0);
  EXPECT_EQ(g_atiext_channel[first - 1].channel_stat, ATIEXT_CHANNEL_CMD_STATE);
  EXPECT_EQ(atiext_acm_change_state_cb(1, 7, 0), -1);
  EXPECT_EQ(atiext_acm_change_state_cb(1, 0xFF, 0), 0);  // link down: channels released
  EXPECT_EQ(acm_com_info_st[kBridge].mux_link_up, 0u);
  EXPECT_EQ(g_atiext_channel[first - 1].owner, ATIEXT_CHANNEL_OWNER_NONE);
  EXPECT_EQ(g_atiext_channel[second - 1].owner, ATIEXT_CHANNEL_OWNER_NONE);
  // The COM table is global, so the link number is removed to keep later callbacks from finding
  // this slot.
  acm_com_info_st[kBridge].mux_link_num = 0;
}
