// Frame parser and request builders of the event-log engine: sync search, split frames,
// access confirmations and their reactions, and the bytes of each request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "elog/elog_engine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The callbacks registered with the engine take no user pointer, so what they report is collected
// in these globals as pairs of channel index and value. SetUp clears both before each fixture
// test.
std::vector<std::pair<uint32_t, uint32_t>> g_ts;
std::vector<std::pair<uint32_t, uint32_t>> g_events;
int32_t on_ts(uint32_t i, uint32_t ts) {
  g_ts.emplace_back(i, ts);
  return 0;
}
int32_t on_event(uint32_t i, uint32_t e) {
  g_events.emplace_back(i, e);
  return 0;
}
int32_t on_updata(uint32_t, const uint8_t*, uint32_t) { return 0; }
int32_t on_notify() { return 0; }

// hls frame as the modem sends it: header with id, kind 2, time stamp, then the payload.
Bytes hls_frame(uint32_t id, uint32_t ts, Bytes payload) {
  // The 26 header bytes count towards the total, so a 4-byte payload gives a 30-byte frame. The
  // header's own length field at offset 2 holds the total minus 2, here 28.
  uint16_t total = static_cast<uint16_t>(26 + payload.size());
  Bytes f(total, 0);
  addHlsHeaderMsg(f.data(), total, id);
  // The stamp at offsets 22 to 25 is little-endian, while the id just before it at offset 18 is
  // big-endian. Mixing the two up gives a frame that still parses but reports a wrong stamp.
  elog_put_le32(f.data() + 22, ts);
  std::copy(payload.begin(), payload.end(), f.begin() + 26);
  return f;
}

// The control byte sits at offset 5 and the big-endian length at offsets 7 and 8. That length
// counts the payload alone, unlike the hls field: 13 payload bytes give 00 0D and a frame of 22
// bytes.
Bytes pf_frame(uint8_t ctl, Bytes payload) {
  Bytes f = {0xB9, 0x01, 0x00, 0x00, 0x00, ctl, 0x00, 0, 0};
  elog_put_be16(f.data() + 7, static_cast<uint16_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// All channels write into one shared pipe instead of a modem device, so a test feeds bytes in with
// feed() and reads the engine's answer back with sent(). The channel list and the hooks are engine
// globals, which is why SetUp puts them back to a known state each time.
class ElogParser : public ::testing::Test {
 protected:
  void SetUp() override {
    elog_pc_log_list_reset();
    elog_set_catch_mode(2);
    g_elog_update_ts = nullptr;
    g_elog_msg_treat = nullptr;
    g_elog_updata = nullptr;
    g_elog_notify = nullptr;
    ASSERT_EQ(reg_handle_func(on_ts, on_event, on_updata, on_notify), 0);
    g_ts.clear();
    g_events.clear();
    // Without O_NONBLOCK, sent() would hang in read() whenever the engine has written nothing,
    // which several tests expect.
    ASSERT_EQ(pipe2(pipe_, O_NONBLOCK), 0);
    for (int i = 0; i < ELOG_CHANNELS; ++i) {
      listPcLog[i].fd = pipe_[1];
      listPcLog[i].up_parse.state = 1;
      listPcLog[i].down_parse.state = 1;
    }
  }
  // The descriptors go back to -1 because the channel list outlives the test. A stale number could
  // be handed out again by the system, and a later write would then land in an unrelated file.
  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
    for (int i = 0; i < ELOG_CHANNELS; ++i) listPcLog[i].fd = -1;
  }
  // The default direction is data coming from the modem; tests pass ELOG_DIR_UP for what the PC
  // sends. A failed ASSERT here leaves only this helper, so the calling test carries on with its
  // own checks.
  void feed(uint32_t index, const Bytes& b, int dir = ELOG_DIR_DOWN) {
    ASSERT_EQ(parse_pc_log(dir, &listPcLog[index], b.data(), static_cast<uint32_t>(b.size())), 0);
  }
  // Reading also removes the bytes, so each call shows only what was written since the last one.
  // An empty pipe makes read() return -1, which becomes an empty result. One call takes at most
  // 8192 bytes, enough for several of the largest requests at 1152 bytes.
  Bytes sent() {
    Bytes out(8192);
    ssize_t n = read(pipe_[0], out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  int pipe_[2];
};

TEST_F(ElogParser, RejectsMissingInput) {
  uint8_t b = 0;
  // The first three calls spoil one argument each, the channel, the buffer or the length, under
  // direction 2. The last one has good data and fails on direction 3 alone.
  EXPECT_EQ(parse_pc_log(2, nullptr, &b, 1), -1);
  EXPECT_EQ(parse_pc_log(2, &listPcLog[1], nullptr, 1), -1);
  EXPECT_EQ(parse_pc_log(2, &listPcLog[1], &b, 0), -1);
  EXPECT_EQ(parse_pc_log(3, &listPcLog[1], &b, 1), -1);
}

TEST_F(ElogParser, HlsAccessConfirmationSplitOverCallsReactsOnce) {
  Bytes payload(4, 0);  // length, result 0, cause 0, one spare byte
  // Offsets 26 and 27 of the frame hold a big-endian length of 2, counting the result at offset 28
  // and the cause at offset 29.
  payload[1] = 2;
  Bytes f = hls_frame(HLS_ACCESS_CNF, 0x01020304, payload);
  Bytes garbage = {0x11, 0x22, 0x33};
  // None of these three bytes is the 0xF3 that starts a frame. The whole run of skipped bytes
  // counts as one error, not three, hence the count of 1 below.
  feed(ELOG_HLS, garbage);
  // The 30-byte frame is cut after 26, 27 and 29 bytes: behind the header, inside the length field
  // and between result and cause. The parser has to keep its place across calls and must not react
  // before the last byte is in.
  feed(ELOG_HLS, Bytes(f.begin(), f.begin() + 26));
  feed(ELOG_HLS, Bytes(f.begin() + 26, f.begin() + 27));
  feed(ELOG_HLS, Bytes(f.begin() + 27, f.begin() + 29));
  EXPECT_TRUE(g_ts.empty());
  feed(ELOG_HLS, Bytes(f.begin() + 29, f.end()));
  ASSERT_EQ(g_ts.size(), 1u);
  EXPECT_EQ(g_ts[0], std::make_pair(1u, 0x01020304u));
  EXPECT_EQ(listPcLog[ELOG_HLS].access_confirmed, 1u);
  EXPECT_EQ(listPcLog[ELOG_HLS].down_parse.identify_err_count, 1u);
  // A second frame right after it is parsed again without a new error.
  feed(ELOG_HLS, f);
  EXPECT_EQ(g_ts.size(), 2u);
  EXPECT_EQ(listPcLog[ELOG_HLS].down_parse.identify_err_count, 1u);
}

// The stream begins F3 F3 64. The second F3 ends the match started by the first and is not taken
// as a new start, so the 64 behind it completes nothing and no stamp is reported.
TEST_F(ElogParser, HlsSyncAfterARepeatedFirstByteIsMissed) {
  Bytes payload = {0, 2, 0, 0};
  Bytes f = hls_frame(HLS_ACCESS_CNF, 7, payload);
  Bytes lead = {0xF3};
  lead.insert(lead.end(), f.begin(), f.end());
  feed(ELOG_HLS, lead);
  EXPECT_TRUE(g_ts.empty());
}

// Writes an access-code file of the three given codes (hex) and loads it.
int32_t load_codes(const std::string& text, mode_t mode) {
  // mkstemp() writes the chosen name over the X characters, so the path has to be a writable
  // array. The result -2 marks a failure of the helper itself and stays apart from the loader's 0
  // and -1.
  char path[] = "/tmp/elog_codes_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -2;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -2;
  // mkstemp() creates the file with owner-only access, so the mode under test is set afterwards.
  // fchmod() is not narrowed by the umask, so 0660 really arrives as 0660.
  fchmod(fd, mode);
  close(fd);
  int32_t ret = elog_load_access_codes(path);
  unlink(path);
  return ret;
}

// Each line is 32 hex digits and a line feed, 33 bytes, which the cut-down cases further below
// rely on. Lower and upper case are both present, so the loader has to take either.
const char kCodes[] =
    "00112233445566778899aabbccddeeff\n"
    "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n"
    "0f0e0d0c0b0a09080706050403020100\n";

// These are the same three codes written out as bytes, so that the expected values do not pass
// through the hex reading under test.
Bytes code_of(int i) {
  const Bytes codes[3] = {
      {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
      {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF},
      {0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00}};
  return codes[i];
}

TEST_F(ElogParser, HlsAccessCauseTwoMovesToTheNextAccessCode) {
  ASSERT_EQ(load_codes(kCodes, 0600), 0);
  // The selected index may be anything at this point, so it is stepped round to 0. Once it is
  // above 2 the loop no longer advances and relies on the build call to bring it back to the first
  // code.
  while (elog_access_code_index() != 0) {
    uint8_t m[1152];
    if (elog_access_code_index() <= 2) elog_advance_access_code();
    elog_build_request(ELOG_HLS, ELOG_REQ_ACCESS, m, sizeof(m));
  }
  // Each cause-2 confirmation moves on; the next request carries the next code, after the
  // third the first again.
  const int want[3] = {1, 2, 0};
  for (int i = 0; i < 3; ++i) {
    // The result byte at offset 28 stays 0 and only the cause at offset 29 is 2. Starting from
    // code 0, the three rounds select codes 1, 2 and 0.
    feed(ELOG_HLS, hls_frame(HLS_ACCESS_CNF, 0, Bytes{0, 2, 0, 2}));
    uint8_t m[1152];
    ASSERT_EQ(elog_build_request(ELOG_HLS, ELOG_REQ_ACCESS, m, sizeof(m)), 50);
    // The code fills offsets 30 to 45, behind the 26 header bytes, the two-byte length and two
    // fixed bytes.
    EXPECT_EQ(Bytes(m + 30, m + 46), code_of(want[i])) << i;
  }
  ASSERT_EQ(g_events.size(), 3u);
  EXPECT_EQ(g_events[0], std::make_pair(1u, 8u));
}

TEST(ElogAccessCodes, OnlyAnOwnerOnlyFileOfThreeCodesIsTaken) {
  // The texts are cut by byte counts: sizeof(kCodes) is 100 with its closing zero, so minus 2
  // drops the last line feed too, 66 bytes are two full lines, and kCodes + 33 starts at the
  // second code.
  struct Case {
    std::string text;
    mode_t mode;
    int32_t result;
  } cases[] = {
      {kCodes, 0600, 0},
      {std::string(kCodes, sizeof(kCodes) - 2), 0400, 0},  // no line feed after the last code
      {kCodes, 0644, -1},                                  // readable by others
      {kCodes, 0660, -1},
      {std::string(kCodes).substr(0, 66), 0600, -1},       // two codes
      {std::string(kCodes) + "00\n", 0600, -1},           // a fourth line
      {"00112233445566778899aabbccddeefg\n" + std::string(kCodes + 33), 0600, -1},
      {"", 0600, -1},
  };
  for (const Case& c : cases) {
    // The mode is printed in decimal, so 0600 appears as 384 in a failure message.
    SCOPED_TRACE(c.text + "/" + std::to_string(c.mode));
    // The order of the cases matters: the first two load good codes, so a refused file afterwards
    // must also wipe what was loaded before, or the next request would still carry an old code.
    EXPECT_EQ(load_codes(c.text, c.mode), c.result);
    uint8_t m[1152];
    ASSERT_EQ(elog_build_request(ELOG_HLS, ELOG_REQ_ACCESS, m, sizeof(m)), 50);
    // Without a valid setting the request carries zeros.
    EXPECT_EQ(Bytes(m + 30, m + 46) == Bytes(16, 0), c.result != 0);
  }
  EXPECT_EQ(elog_load_access_codes("/nonexistent/codes"), -1);
}

TEST_F(ElogParser, ShortHlsLengthsAreFalseSyncs) {
  // Length fields that give a frame shorter than its own header: the stream is resynchronised
  // at once, and the access confirmation right behind is still seen.
  for (uint16_t field : {0, 1, 10, 23}) {
    SCOPED_TRACE(field);
    g_ts.clear();
    Bytes bad = hls_frame(5000, 0, {});
    elog_put_be16(bad.data() + 2, field);
    Bytes in = bad;
    Bytes cnf = hls_frame(HLS_ACCESS_CNF, 0x01020304, Bytes{0, 2, 0, 0});
    in.insert(in.end(), cnf.begin(), cnf.end());
    feed(ELOG_HLS, in);
    ASSERT_EQ(g_ts.size(), 1u);
    // The false frame was built with stamp 0, so this value shows that the report came from the
    // confirmation behind it.
    EXPECT_EQ(g_ts[0].second, 0x01020304u);
  }
}

TEST_F(ElogParser, AShortFrameNeverSeesAnEarlierFramesBytes) {
  // A sleep confirmation leaves bytes 28 and 29 behind; an access confirmation that ends at
  // its header must not read them as its result and cause.
  feed(ELOG_HLS, hls_frame(HLS_SLEEP_CNF, 0, Bytes{0, 8, 0, 1, 0, 0, 0, 0}));
  Bytes shorty = hls_frame(HLS_ACCESS_CNF, 0x55, {});
  feed(ELOG_HLS, shorty);
  EXPECT_TRUE(g_ts.empty());
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(listPcLog[ELOG_HLS].access_confirmed, 0u);
  // The sleep confirmation put a 1 at offset 29, so a zero here means the old byte was cleared and
  // not merely ignored.
  EXPECT_EQ(listPcLog[ELOG_HLS].saved_msg[29], 0u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ElogParser, PfAccessConfirmationSendsTheAcknowledgement) {
  Bytes ts = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes f = pf_frame(PF_ACCESS_CNF, ts);
  Bytes in = {0xB9, 0x02};  // false sync: the second byte is re-examined
  in.insert(in.end(), f.begin(), f.end());
  feed(ELOG_PFM, in);
  // One for the false sync, one for the skipped 0x02 before the real one.
  EXPECT_EQ(listPcLog[ELOG_PFM].down_parse.identify_err_count, 2u);
  Bytes ack = sent();
  // The engine may write more after the acknowledgement, so only the first nine bytes are
  // compared. What matters is that the acknowledgement comes first.
  ASSERT_GE(ack.size(), 9u);
  EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 9), (Bytes{0xB9, 0x01, 0, 0, 0, PF_ACCESS_ACK, 0, 0, 0}));
  ASSERT_EQ(g_ts.size(), 1u);
  // The first four payload bytes 78 56 34 12 are read as little-endian, giving 0x12345678. The
  // callback names the pfm channel as 4, as it names hls as 1.
  EXPECT_EQ(g_ts[0], std::make_pair(4u, 0x12345678u));
}

TEST_F(ElogParser, LogAgentModeSavesNothingAndRunsNoReaction) {
  // The fixture selects mode 2, in which this same confirmation reports a stamp; only the mode
  // differs here, and the feed itself still succeeds.
  elog_set_catch_mode(0);
  feed(ELOG_HLS, hls_frame(HLS_ACCESS_CNF, 5, Bytes{0, 2, 0, 0}));
  EXPECT_TRUE(g_ts.empty());
  EXPECT_EQ(listPcLog[ELOG_HLS].will_save, 0u);
}

TEST_F(ElogParser, ReleaseRequestFromThePcArmsTheResponseTimer) {
  feed(ELOG_PFM, pf_frame(PF_RELEASE_REQ, {}), ELOG_DIR_UP);
  EXPECT_EQ(listPcLog[ELOG_PFM].is_rcv_release_req, 1u);
  // A slot of -1 means no timer. The request from the PC arms the response timer, and the modem's
  // confirmation clears it and arms the log stop timer in its place.
  EXPECT_NE(listPcLog[ELOG_PFM].req_response_timer, -1);
  feed(ELOG_PFM, pf_frame(PF_RELEASE_CNF, {}));
  EXPECT_EQ(listPcLog[ELOG_PFM].req_response_timer, -1);
  EXPECT_NE(listPcLog[ELOG_PFM].log_stop_timer, -1);
  // TearDown does not touch timers, so this one is deleted by hand; left armed, it could fire
  // during a later test.
  deleteTimer(&listPcLog[ELOG_PFM].log_stop_timer);
}

TEST_F(ElogParser, RequestsAfterModemRestartAreNotWritten) {
  elog_set_modem_restarting(1);
  // During a restart the request counts as done, with result 0, though nothing goes out. That
  // differs from a request the channel does not have, which gives -1 below.
  EXPECT_EQ(sendModemRequest(&listPcLog[ELOG_HLS], ELOG_REQ_RELEASE, ELOG_HLS), 0);
  EXPECT_TRUE(sent().empty());
  elog_set_modem_restarting(0);
  EXPECT_EQ(sendModemRequest(&listPcLog[ELOG_PHY0], ELOG_REQ_ACCESS_ACK, ELOG_PHY0), -1);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(sendModemRequest(&listPcLog[ELOG_HLS], ELOG_REQ_RELEASE, ELOG_HLS), 0);
  EXPECT_EQ(sent().size(), 33u);
}

struct RequestCase {
  uint32_t index;
  int32_t type;
  int32_t len;
  Bytes head;  // first bytes expected
};

TEST(ElogRequests, BuildersGiveTheFixedBytes) {
  elog_set_access_result(0);
  const RequestCase cases[] = {
      {ELOG_PFM, ELOG_REQ_ACCESS, 9, {0xB9, 0x01, 0, 0, 1, 10, 0, 0, 0}},
      {ELOG_PF, ELOG_REQ_RELEASE, 9, {0xB9, 0x01, 0, 0, 0, 12, 0, 0, 0}},
      {ELOG_HLS, ELOG_REQ_RELEASE, 33,
       {0xF3, 0x64, 0x00, 0x1F, 0x00, 0x02, 0, 0, 0x00, 0x19, 0xFF, 0, 0x09, 0, 0x00, 0x00, 0x32, 0xCA,
        0x00, 0x00, 0x2E, 0xFD, 0, 0, 0, 0, 0x00, 0x01, 0x01}},
      {ELOG_HLS, ELOG_REQ_SLEEP_DISABLE, 33, {0xF3, 0x64}},
      {ELOG_PHY0, ELOG_REQ_ACCESS, 1152, {0xF4, 0x64, 0xF3, 0x64, 0x34, 0x02}},
      {ELOG_PHY1, ELOG_REQ_RELEASE, 1152, {0xF4, 0x64, 0xF3, 0x64, 0x34, 0x02}},
      {ELOG_PHY0, ELOG_REQ_ACCESS_ACK, -1, {}},
      {ELOG_HLS, ELOG_REQ_ACCESS_ACK, -1, {}},
  };
  for (const RequestCase& c : cases) {
    uint8_t out[1152];
    // The trace number joins both keys as index times 100 plus type, so the failing row can be
    // read off it.
    SCOPED_TRACE(c.index * 100 + static_cast<uint32_t>(c.type));
    ASSERT_EQ(elog_build_request(c.index, c.type, out, sizeof(out)), c.len);
    EXPECT_EQ(Bytes(out, out + c.head.size()), c.head);
  }
  // Whole messages: the bytes after the fields above are zeros, but for the fields named here.
  struct Whole {
    uint32_t index;
    int32_t type;
    std::vector<std::pair<size_t, uint8_t>> fields;  // offset, value beyond the common head
  } wholes[] = {
      {ELOG_HLS, ELOG_REQ_RELEASE, {{27, 0x01}, {28, 0x01}}},
      {ELOG_HLS, ELOG_REQ_SLEEP_ENABLE, {{27, 0x01}, {28, 0x01}}},
      {ELOG_HLS, ELOG_REQ_SLEEP_DISABLE, {{27, 0x01}}},
      {ELOG_HLS, ELOG_REQ_ACCESS_IND_REPLY, {{27, 0x01}}},
      {ELOG_PHY0, ELOG_REQ_ACCESS, {{24, 0x01}}},
      {ELOG_PHY1, ELOG_REQ_RELEASE, {}},
  };
  // The table is indexed by request type, and the zeros stand at types that no hls row above uses.
  // Switching sleep on and off shares one id; the two messages differ only at offset 28, 1 against
  // 0.
  const uint32_t hls_ids[10] = {0, HLS_RELEASE_REQ, 0, 0, 0, HLS_SLEEP_REQ, 0, HLS_SLEEP_REQ, 0, HLS_ACCESS_IND_REPLY};
  for (const Whole& w : wholes) {
    SCOPED_TRACE(w.index * 100 + static_cast<uint32_t>(w.type));
    // The buffer is not cleared first, so the zeros expected between the fields have to come from
    // the builder.
    uint8_t out[1152];
    int32_t len = elog_build_request(w.index, w.type, out, sizeof(out));
    Bytes want(static_cast<size_t>(len), 0);
    if (w.index == ELOG_HLS) {
      ASSERT_EQ(len, 33);
      const Bytes head = {0xF3, 0x64, 0x00, 0x1F, 0x00, 0x02, 0, 0, 0x00, 0x19, 0xFF, 0, 0x09, 0, 0x00, 0x00, 0x32, 0xCA};
      std::copy(head.begin(), head.end(), want.begin());
      elog_put_be32(want.data() + 18, hls_ids[w.type]);
    } else {
      ASSERT_EQ(len, 1152);
      const Bytes head = {0xF4, 0x64, 0xF3, 0x64, 0x34, 0x02};
      std::copy(head.begin(), head.end(), want.begin());
      // The phy id is little-endian at offset 16, while the hls id is big-endian at offset 18.
      elog_put_le32(want.data() + 16, w.type == ELOG_REQ_ACCESS ? PHY_ACCESS_REQ : PHY_RELEASE_REQ);
    }
    for (const auto& f : w.fields) want[f.first] = f.second;
    EXPECT_EQ(Bytes(out, out + len), want);
  }
}

TEST_F(ElogParser, RequestsAChannelDoesNotHaveWriteNothing) {
  const struct {
    uint32_t index;
    int32_t type;
  } cases[] = {
      {ELOG_PF, ELOG_REQ_SLEEP_ENABLE}, {ELOG_PFM, ELOG_REQ_SLEEP_DISABLE}, {ELOG_PF, ELOG_REQ_ACCESS_IND_REPLY},
      {ELOG_HLS, ELOG_REQ_ACCESS_ACK},  {ELOG_PHY0, ELOG_REQ_SLEEP_ENABLE}, {ELOG_PHY1, ELOG_REQ_ACCESS_IND_REPLY},
      {ELOG_PHY0, ELOG_REQ_ACCESS_ACK}, {ELOG_HLS, 2},                      {ELOG_PF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index * 100 + static_cast<uint32_t>(c.type));
    // The refusal has to come before any write: -1 together with an empty pipe shows that no part
    // of a message reached the device.
    EXPECT_EQ(sendModemRequest(&listPcLog[c.index], c.type, c.index), -1);
    EXPECT_TRUE(sent().empty());
  }
  uint8_t phy[1152];
  elog_build_request(ELOG_PHY0, ELOG_REQ_ACCESS, phy, sizeof(phy));
  EXPECT_EQ(elog_get_le32(phy + 16), PHY_ACCESS_REQ);
  EXPECT_EQ(elog_get_le16(phy + 24), 1);
  uint8_t sleep_off[1152];
  elog_build_request(ELOG_HLS, ELOG_REQ_SLEEP_DISABLE, sleep_off, sizeof(sleep_off));
  EXPECT_EQ(elog_get_be32(sleep_off + 18), HLS_SLEEP_REQ);
  EXPECT_EQ(sleep_off[28], 0);
}

TEST(ElogRequests, HlsAccessRequestCarriesTheSelectedCode) {
  ASSERT_EQ(load_codes(kCodes, 0600), 0);
  while (elog_access_code_index() != 1) elog_advance_access_code();
  uint8_t m[1152];
  ASSERT_EQ(elog_build_request(ELOG_HLS, ELOG_REQ_ACCESS, m, sizeof(m)), 50);
  // The three lengths follow from the 50-byte total: 0x30 is 48, the total minus 2; 0x2A is 42,
  // the total minus 8; and 0x12 is 18, two fixed bytes plus the 16 of the code.
  Bytes want = {0xF3, 0x64, 0x00, 0x30, 0x00, 0x02, 0x00, 0x00, 0x00, 0x2A, 0xFF, 0x00, 0x09,
                0x00, 0x00, 0x00, 0x32, 0xCA, 0x00, 0x00, 0x2E, 0xFA, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x12, 0x11, 0x02};
  Bytes code = code_of(1);
  want.insert(want.end(), code.begin(), code.end());
  // Header and code end at offset 46, so this adds the last four zero bytes.
  want.resize(50, 0);
  EXPECT_EQ(Bytes(m, m + 50), want);
}

TEST(ElogRequests, PrintAndExceptionSettings) {
  uint8_t p[34], e[223];
  elog_build_hls_print(p, 1);
  EXPECT_EQ(Bytes(p, p + 14),
            (Bytes{0xF3, 0x64, 0x00, 0x20, 0x00, 0x02, 0x00, 0x01, 0x00, 0x1A, 0xFF, 0xFF, 0x09, 0xE0}));
  EXPECT_EQ(Bytes(p + 26, p + 34), (Bytes{0x00, 0x02, 0x06, 0x01, 0, 0, 0, 0}));
  elog_build_hls_except(e, 0);
  EXPECT_EQ(Bytes(e + 2, e + 4), (Bytes{0x00, 0xDD}));
  EXPECT_EQ(Bytes(e + 26, e + 31), (Bytes{0x00, 0xBF, 0x02, 0x3F, 0x3F}));
  // Item 0x42 is the 23rd entry: level 0x50 in both forms; the others follow the form.
  EXPECT_EQ(e[31 + 22 * 3], 0x50);
  EXPECT_EQ(e[31 + 22 * 3 + 2], 0x42);
  EXPECT_EQ(e[31], 0x00);
  elog_build_hls_except(e, 1);
  EXPECT_EQ(e[31], 0x3C);
  EXPECT_EQ(e[31 + 2], 0x0C);
  EXPECT_EQ(e[31 + 62 * 3 + 2], 0x00);
  EXPECT_EQ(Bytes(e + 220, e + 223), (Bytes{0, 0, 0}));
}

}  // namespace
