// Protocol-frame output of the pfm channel: how the stream is split into plain data and
// the special blocks of each module, whatever pieces it arrives in.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "elog/elog_file.h"
#include "elog_frames.h"

namespace {

using elog_frames::pf_block;

std::string pf_msg(uint8_t type, const std::string& payload) { return elog_frames::pf_msg(0, type, payload); }

struct Split {
  std::string plain;
  std::map<uint32_t, std::string> special;
  uint32_t pending = 0;
};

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
    std::string p = in.substr(at, piece);
    EXPECT_EQ(s.feed(reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size())), 0);
  }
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
  const std::string short17 = pf_msg(17, "short");
  const std::string empty = pf_msg(3, "");
  const std::string head_only = pf_block(5, 1, "");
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
  const std::string in = "xx" + pf_block(437, 0, "IP");
  EXPECT_EQ(s.feed(reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint32_t>(in.size())), -1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
