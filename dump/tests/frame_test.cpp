/*
 * Feeds fixed byte sequences to the frame helpers and the ring buffer and compares the results
 * with literal values, so a change of the wire layout fails here. Heads are built from message
 * ids, and taken back out of a ring that was filled beforehand. Each test that needs a ring
 * creates its own, sized for the case, and frees it at the end, so the tests share no state.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dump/dump_frame.h"
#include "dump/dump_log.h"

// Without extern, a const at namespace scope has internal linkage and other objects could not link
// to it.
extern "C" const char g_dump_log_tag[] = "KT-DUMP";

namespace {

TEST(DumpFrame, RequestFramesAndNames) {
  struct Row {
    int id;
    uint8_t cls, sub;
    const char* name;
  } rows[] = {{1, 0, 0, "Reset Request"},         {2, 0, 1, "Dump Request"},
              {3, 0, 2, "Exception Type Request"}, {6, 3, 0, "Dump ack"},
              {9, 4, 2, "Exception Type response"}};
  for (const Row& r : rows) {
    uint8_t f[DUMP_FRAME_HEAD_LEN];
    ASSERT_EQ(0, dump_build_frame(r.id, f));
    const uint8_t want[DUMP_FRAME_HEAD_LEN] = {'M', 'E', r.cls, 0, 0, r.sub, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(f, want, sizeof(want))) << r.id;
    EXPECT_STREQ(r.name, dump_msg_name(r.id));
    EXPECT_EQ(r.id, dump_msg_id(r.cls, r.sub));
  }
  EXPECT_STREQ("Invalid", dump_msg_name(0));
  EXPECT_STREQ("Invalid", dump_msg_name(11));
  EXPECT_EQ(DUMP_MSG_INVALID, dump_msg_id(4, 3));
  uint8_t f[DUMP_FRAME_HEAD_LEN];
  EXPECT_EQ(-101, dump_build_frame(0, f));
}

// Garbage before "ME" is skipped byte by byte; the Dump response length is big-endian and
// every other length little-endian.
TEST(DumpFrame, HeadSearchAndLengthOrder) {
  dump_ring_st ring;
  ASSERT_EQ(0, dump_ring_init(&ring, 256));
  // The leading x and the first M are skipped without losing the M that follows. The first length,
  // 00 00 00 14, is 20 read big-endian; the second, 14 00 00 00, is 20 read little-endian.
  const uint8_t stream[] = {'x', 'M', 'M', 'E', 4, 0, 0, 1, 0, 0, 0, 0x14,
                            'M', 'E', 4, 0, 0, 2, 0x14, 0, 0, 0};
  ASSERT_EQ(sizeof(stream), dump_ring_write(&ring, stream, sizeof(stream)));
  int id = 0;
  uint32_t len = 0;
  ASSERT_EQ(1, dump_take_head(&ring, &id, &len));
  EXPECT_EQ(DUMP_MSG_DUMP_RSP, id);
  EXPECT_EQ(20u, len);
  ASSERT_EQ(1, dump_take_head(&ring, &id, &len));
  EXPECT_EQ(DUMP_MSG_EXCEPTION_TYPE_RSP, id);
  EXPECT_EQ(20u, len);
  // Both heads used up all 22 bytes, so an empty ring gives 0, not an error.
  EXPECT_EQ(0, dump_take_head(&ring, &id, &len));
  dump_ring_free(&ring);
}

TEST(DumpFrame, BlockHead) {
  const uint8_t raw[DUMP_BLOCK_HEAD_LEN] = {0x80, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                            0x00, 0x40, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
  dump_block_info_st b;
  dump_parse_block_head(raw, &b);
  EXPECT_EQ(0x80, b.block_type);
  EXPECT_STREQ("ABCDEFGH", b.name);  // 8 characters, no terminator on the wire
  EXPECT_EQ(0x00400000u, b.start_addr);
  EXPECT_EQ(0x20000u, b.block_size);
}

TEST(DumpFrame, SafeFileName) {
  char out[64];
  EXPECT_EQ(0, dump_safe_file_name("a/b:c", out, sizeof(out)));
  EXPECT_STREQ("a_b_c", out);
  EXPECT_EQ(0, dump_safe_file_name("\\*?\"<>|x", out, sizeof(out)));
  EXPECT_STREQ("_______x", out);
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_EQ(-101, dump_safe_file_name(bad, out, sizeof(out))) << bad;
    EXPECT_STREQ("", out);
  }
  // 64 characters need 65 bytes with the terminator, one more than out has.
  std::string longname(64, 'a');
  EXPECT_EQ(-101, dump_safe_file_name(longname.c_str(), out, sizeof(out)));
}

// Writes and reads wrap at the end; a full ring takes nothing more; reads stop at the fill.
TEST(DumpRing, WrapFullAndEmpty) {
  dump_ring_st ring;
  ASSERT_EQ(0, dump_ring_init(&ring, 8));
  EXPECT_EQ(8u, dump_ring_free_space(&ring));
  const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
  uint8_t out[16];
  EXPECT_EQ(6u, dump_ring_write(&ring, a, 6));
  EXPECT_EQ(4u, dump_ring_read(&ring, out, 4));
  // Two bytes (5, 6) are still unread, so six more fill the ring exactly: two go in at the end and
  // four at the start.
  EXPECT_EQ(6u, dump_ring_write(&ring, a, 6));  // wraps
  EXPECT_EQ(1, ring.full);
  EXPECT_EQ(0u, dump_ring_write(&ring, a, 1));
  EXPECT_EQ(8u, dump_ring_read(&ring, out, 16));
  const uint8_t want[8] = {5, 6, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, memcmp(out, want, 8));
  EXPECT_EQ(1, ring.empty);
  EXPECT_EQ(0u, dump_ring_read(&ring, out, 1));
  dump_ring_free(&ring);
}

}  // namespace
