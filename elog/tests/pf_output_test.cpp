// Protocol-frame output of the pfm channel: how the stream is split into plain data and
// the special blocks of each module, whatever pieces it arrives in.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dump_util.h"
#include "elog/elog_cfg.h"
#include "elog/elog_engine.h"
#include "elog/elog_file.h"
#include "elog_frames.h"

namespace {

using elog_frames::pf_block;

std::string pf_msg(uint8_t type, const std::string& payload) { return elog_frames::pf_msg(0, type, payload); }

// Special bytes are joined per module, so the order between modules is not recorded; plain bytes
// keep their order across the whole stream.
struct Split {
  std::string plain;
  std::map<uint32_t, std::string> special;
  uint32_t pending = 0;
};

// The piece size must be above zero, or the loop would never move on through a non-empty input.
// The last piece may be shorter: 20 bytes in pieces of 7 arrive as 7, 7 and 6.
Split split(const std::string& in, size_t piece) {
  Split out;
  ElogPfSplitter s([&](const uint8_t* d, uint32_t n, int special, uint32_t module) {
    std::string bytes(reinterpret_cast<const char*>(d), n);
    if (special) {
      out.special[module] += bytes;
    } else {
      out.plain += bytes;
    }
    return 0;
  });
  for (size_t at = 0; at < in.size(); at += piece) {
    // Each piece is a fresh copy that is gone after its round, so the splitter has to keep for
    // itself the part of a head it still needs.
    std::string p = in.substr(at, piece);
    EXPECT_EQ(s.feed(reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size())), 0);
  }
  // These bytes belong to a head that has not fully arrived and are in neither output. A stream
  // ending in B9 01 02 leaves 3.
  out.pending = s.pending();
  return out;
}

struct SplitCase {
  const char* what;
  std::string in;
  std::string plain;
  std::map<uint32_t, std::string> special;
  uint32_t pending;
};

TEST(ElogPfSplitter, SplitsPlainAndSpecialBlocksInAnyPieces) {
  const std::string ip = pf_block(437, 0, "IPDATA-0123456789");
  const std::string bin = pf_block(5, 0, "BINDATA");
  const std::string plain_block = pf_block(5, 1, "PLAINBLOCK");
  const std::string msg = pf_msg(3, std::string(30000, 'w'));  // longer than one piece of output
  // Five payload bytes cannot hold a block head, so the message has no module to go to and is
  // expected whole in the plain data.
  const std::string short17 = pf_msg(17, "short");
  const std::string empty = pf_msg(3, "");
  const std::string head_only = pf_block(5, 1, "");
  // Inside a payload the length decides where the message ends, so a B9 there must not start a new
  // one.
  const std::string with_sync = pf_msg(3, "\xB9\xB9\xB9");
  const SplitCase cases[] = {
      {"module 437 special block", ip, "", {{437, ip}}, 0},
      {"other module special block", bin, "", {{5, bin}}, 0},
      {"plain block", plain_block, plain_block, {}, 0},
      {"bytes before the first head", "garbage" + msg + ip, "garbage" + msg, {{437, ip}}, 0},
      {"type 17 shorter than a block head", short17 + ip, short17, {{437, ip}}, 0},
      {"empty payload", empty + ip + empty + bin, empty + empty, {{437, ip}, {5, bin}}, 0},
      {"block head without payload", head_only + msg, head_only + msg, {}, 0},
      {"sync bytes inside a payload", with_sync + bin, with_sync, {{5, bin}}, 0},
      {"unfinished message head", msg + "\xB9\x01\x02", msg, {}, 3},
      {"unfinished block head", bin + ip.substr(0, 15), "", {{5, bin}}, 15},
  };
  for (const SplitCase& c : cases) {
    // Whole input is the simple case, single bytes cut every head at every position, and 7 shifts
    // the cuts from head to head. At 20480 the message with 30000 payload bytes is split inside
    // its payload, while the short inputs arrive whole.
    for (size_t piece : {c.in.size(), static_cast<size_t>(1), static_cast<size_t>(7), static_cast<size_t>(20480)}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      Split got = split(c.in, piece);
      EXPECT_EQ(got.plain, c.plain);
      EXPECT_EQ(got.special, c.special);
      EXPECT_EQ(got.pending, c.pending);
    }
  }
}

TEST(ElogPfSplitter, SinkFailureEndsTheFeed) {
  int calls = 0;
  ElogPfSplitter s([&](const uint8_t*, uint32_t, int, uint32_t) {
    ++calls;
    return -100;
  });
  // The two plain bytes ahead of the block cause the first sink call. It fails, so the block must
  // not be delivered, and feed() reports -1 and not the sink's own -100.
  const std::string in = "xx" + pf_block(437, 0, "IP");
  EXPECT_EQ(s.feed(reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint32_t>(in.size())), -1);
  EXPECT_EQ(calls, 1);
}

TEST(ElogPfOutput, ABlockWithoutRoomInTheRingIsDroppedWhole) {
  char tmpl[] = "/tmp/elog_pf_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  elog_cfg_defaults();
  snprintf(g_elog_cfg.m_log_path_a, sizeof(g_elog_cfg.m_log_path_a), "%s/elog", dir.c_str());
  g_elog_cfg.open_pfm = 1;
  g_elog_cfg.m_log_name_format_a[0] = '\0';
  elog_treat_reset();
  g_elog_treat[ELOG_PFM].catching = 1;
  snprintf(g_elog_treat[ELOG_PFM].start_time, sizeof(g_elog_treat[ELOG_PFM].start_time), "T");
  ASSERT_EQ(elog_open_channel_files(ELOG_PFM), 0);
  // The flag must be 0 before the output thread starts; otherwise the thread could empty the ring
  // between puts, and which blocks fit would depend on timing.
  __atomic_store_n(&g_elog_started, 0u, __ATOMIC_RELEASE);
  ASSERT_EQ(elog_pf_output_start(), 0);
  // The thread takes nothing before the start has finished: the ring fills up.
  const uint32_t kRing = ELOG_PF_RING_SIZE;
  std::string kept;
  struct Put {
    uint32_t len;
    char fill;
    bool kept;
  } puts[] = {{100000, 'a', true}, {100000, 'b', true}, {100000, 'c', true},
              {100000, 'd', false}, {kRing - 300000, 'e', true}, {10, 'f', false}};
  // Three blocks take 300000 bytes and the fourth finds too little room, so none of it is stored.
  // The fifth is sized to fill the rest exactly, and the ten bytes after it find a full ring. This
  // needs a ring of more than 300000 and less than 400000 bytes. A dropped block still returns 0.
  for (const Put& p : puts) {
    std::string block(p.len, p.fill);
    EXPECT_EQ(elog_pf_output_put(reinterpret_cast<const uint8_t*>(block.data()), p.len), 0);
    if (p.kept) kept += block;
  }
  // The flag is set before the wake call, so that the thread finds it set when it looks again.
  __atomic_store_n(&g_elog_started, 1u, __ATOMIC_RELEASE);
  elog_pf_output_wake();
  std::string head = dir + "/elog/PFM/T_head.bin";
  auto stored = [&] {
    std::ifstream in(head, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The thread writes on its own time, so the file is polled for up to about 20 seconds. The
  // stored data follows 256 bytes at the start of the file.
  for (int i = 0; i < 2000 && stored().size() < 256 + kept.size(); ++i) usleep(10000);
  // The thread is stopped before its files are closed, so it cannot write to a closed one.
  elog_pf_output_stop();
  elog_close_channel_files(ELOG_PFM);
  std::string got = stored();
  ASSERT_EQ(got.size(), 256 + kept.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing several hundred thousand bytes.
  EXPECT_TRUE(got.substr(256) == kept);
  __atomic_store_n(&g_elog_started, 0u, __ATOMIC_RELEASE);
  dump::remove_tree(dir);
}

}  // namespace
