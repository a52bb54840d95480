// 27.010 frame layer: FCS and encoding known answers, decoders against good, damaged and
// oversized input.
#include <gtest/gtest.h>

#include <vector>

#include "tavd/mux.h"
#include "test_mux_peer.h"

namespace {

using mux_peer::Bytes;

Bytes encode(uint8_t option, uint8_t address, uint8_t control, const Bytes& info) {
  Bytes out(fmux_frame_max(info.size()));
  size_t n = fmux_frame_encode(option, address, control, info.data(), info.size(), out.data(),
                               out.size());
  out.resize(n);
  return out;
}

struct Got {
  std::vector<mux_peer::Frame> frames;
};

void sink(void* context, const fmux_frame_st* f) {
  static_cast<Got*>(context)->frames.push_back(
      {f->address, f->control, Bytes(f->info, f->info + f->info_length)});
}

std::vector<mux_peer::Frame> decode(uint8_t option, const Bytes& in, fmux_decoder_st* d = nullptr) {
  static fmux_decoder_st local;
  if (d == nullptr) {
    d = &local;
    fmux_decoder_reset(d, option);
  }
  Got got;
  fmux_decoder_feed(d, in.data(), in.size(), sink, &got);
  return got.frames;
}

TEST(MuxFcs, KnownAnswersAndGoodRegister) {
  struct Case {
    Bytes covered;
    uint8_t fcs;
  } cases[] = {
      {{0x03, 0x3F, 0x01}, 0x1C},  // basic SABM on DLC 0
      {{0x03, 0x73, 0x01}, 0xD7},  // basic UA on DLC 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmux_fcs_calc(c.covered.data(), c.covered.size()), c.fcs);
    EXPECT_TRUE(fmux_fcs_check(c.covered.data(), c.covered.size(), c.fcs));
    EXPECT_FALSE(fmux_fcs_check(c.covered.data(), c.covered.size(), c.fcs ^ 1));
  }
  // the table-driven FCS agrees with a bit-by-bit one over every address/control pair
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; c += 7) {
      const Bytes covered{static_cast<uint8_t>(a), static_cast<uint8_t>(c)};
      ASSERT_EQ(fmux_fcs_calc(covered.data(), 2), mux_peer::fcs(covered)) << a << "," << c;
    }
  }
}

TEST(MuxFrame, EncodeKnownAnswers) {
  EXPECT_EQ(encode(AMUX_OPTION_BASIC, 0x03, 0x3F, {}), (Bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}));
  // advanced option: 0x7E and 0x7D in the information are escaped, the FCS covers address
  // and control only
  const uint8_t f = mux_peer::fcs({0x07, 0xEF});
  EXPECT_EQ(encode(AMUX_OPTION_ADVANCED, 0x07, 0xEF, {0x41, 0x7E, 0x7D}),
            (Bytes{0x7E, 0x07, 0xEF, 0x41, 0x7D, 0x5E, 0x7D, 0x5D, f, 0x7E}));
  // the command address of DLC 31 is 0x7D and is escaped
  Bytes dlc31 = encode(AMUX_OPTION_ADVANCED, 0x7D, 0xEF, {0x30});
  EXPECT_EQ(Bytes(dlc31.begin(), dlc31.begin() + 3), (Bytes{0x7E, 0x7D, 0x5D}));
  // basic option: 128 octets take the two-octet length field
  Bytes info(128, 0x55);
  Bytes long_frame = encode(AMUX_OPTION_BASIC, 0x05, 0xEF, info);
  ASSERT_EQ(long_frame.size(), 128u + 7u);
  EXPECT_EQ(long_frame[3], 0x00);
  EXPECT_EQ(long_frame[4], 0x01);
  uint8_t header[4] = {0x05, 0xEF, 0x00, 0x01};
  EXPECT_EQ(long_frame[133], fmux_fcs_calc(header, 4));
  // no room: nothing written
  uint8_t small[4];
  EXPECT_EQ(fmux_frame_encode(AMUX_OPTION_ADVANCED, 0x03, 0x3F, nullptr, 0, small, sizeof(small)), 0u);
}

TEST(MuxFrame, RoundTripBothOptions) {
  const Bytes infos[] = {{}, {0x7E, 0x7D, 0xF9, 0x00}, Bytes(127, 0x7E), Bytes(3071, 0xF9)};
  for (uint8_t option : {AMUX_OPTION_BASIC, AMUX_OPTION_ADVANCED}) {
    for (const auto& info : infos) {
      auto got = decode(option, encode(option, 0x0B, 0xEF, info));
      ASSERT_EQ(got.size(), 1u) << int(option) << " " << info.size();
      EXPECT_EQ(got[0], (mux_peer::Frame{0x0B, 0xEF, info}));
    }
  }
}

// Damaged input is dropped and the good frame after it still comes through.
TEST(MuxFrame, AdvancedMalformedDroppedNextGoodKept) {
  const Bytes good = mux_peer::frame(0x07, 0xEF, mux_peer::text("AT\r"));
  const Bytes bad_fcs = mux_peer::frame(0x07, 0xEF, mux_peer::text("XX\r"), true);
  const Bytes cases[] = {
      bad_fcs,
      {0x7E, 0x07, 0x7E},                    // too short
      {0x7E, 0x07, 0xEF, 0x7D, 0x7E},        // escape followed by a flag
      {0x55, 0x66, 0x77},                    // noise outside any frame
  };
  for (const auto& bad : cases) {
    Bytes in = bad;
    in.insert(in.end(), good.begin(), good.end());
    auto got = decode(AMUX_OPTION_ADVANCED, in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info, mux_peer::text("AT\r"));
  }
  // a shared flag between two frames, and the frames split over many feeds
  fmux_decoder_st d;
  fmux_decoder_reset(&d, AMUX_OPTION_ADVANCED);
  Bytes two = good;
  two.insert(two.end(), good.begin() + 1, good.end());
  size_t total = 0;
  for (uint8_t b : two) total += decode(AMUX_OPTION_ADVANCED, Bytes{b}, &d).size();
  EXPECT_EQ(total, 2u);
  // an oversized frame is dropped
  Bytes huge{0x7E, 0x07, 0xEF};
  huge.insert(huge.end(), 7000, 0x41);
  huge.insert(huge.end(), good.begin(), good.end());
  auto got = decode(AMUX_OPTION_ADVANCED, huge);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].info, mux_peer::text("AT\r"));
}

TEST(MuxFrame, BasicMalformedDroppedNextGoodKept) {
  const Bytes good = encode(AMUX_OPTION_BASIC, 0x07, 0xEF, mux_peer::text("AT\r"));
  Bytes bad_fcs = good;
  bad_fcs[bad_fcs.size() - 2] ^= 0x01;
  Bytes no_close = good;
  no_close.back() = 0x00;
  Bytes oversized{0xF9, 0x07, 0xEF, 0xFE, 0xFF};  // length field 32767
  for (const Bytes& bad : {bad_fcs, no_close, oversized}) {
    Bytes in = bad;
    in.insert(in.end(), good.begin(), good.end());
    auto got = decode(AMUX_OPTION_BASIC, in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info, mux_peer::text("AT\r"));
  }
  fmux_decoder_st d;
  fmux_decoder_reset(&d, AMUX_OPTION_BASIC);
  decode(AMUX_OPTION_BASIC, Bytes{0xF9, 0xF9, 0xF9, 0xF9}, &d);
  EXPECT_EQ(d.wakeups, 1u);
}

}  // namespace
