// The event-log engine in a board against modem-sim's log channels: this program owns the
// engine (as kt-elog and the log agent do) and checks, on modem-sim's side, every byte the
// engine writes, the bytes it hands to its downlink handler, the phy dump-flag words, the
// release requests of a close and the reaction to a hung-up channel.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "elog/elog_engine.h"
#include "msim_log_client.h"
#include "support/board_test.h"

namespace {

using board_test::read_file;
using board_test::wait_for;

// Each test drives the engine in this process through its open, start, queue and close calls, then
// compares the result with the records that modem-sim gives out through msim_log. Bytes coming
// down are reduced to a count and a checksum per channel in g_rx, which the downlink handler
// updates and the tests read under g_mu. Most checks poll with wait_for, because the engine and
// modem-sim work on while the test runs. The fixture resets both sides first, and tests with
// several cases reset modem-sim again for each case. The hang-up test is different: it runs the
// engine in a child process, since a hang-up ends its owner.
const char kDir[] = "/data/engine-test";

// A count and a running CRC-32 stand for a whole stream, so large streams need not be kept. A
// lost, doubled or reordered byte shows as a difference in one or the other. All zeros is the
// state of an empty stream.
struct Received {
  uint64_t bytes = 0;
  uint32_t crc = 0;
};
// Guards g_rx: the handler may add to it while the test thread is comparing or clearing it.
std::mutex g_mu;
Received g_rx[ELOG_CHANNELS];

int32_t on_down(const uint8_t* d, uint32_t n, uint32_t index) {
  std::lock_guard<std::mutex> l(g_mu);
  g_rx[index].bytes += n;
  // The CRC continues from the previous value, so the way the engine splits the stream does not
  // matter: "ab" followed by "c" gives the same result as "abc".
  g_rx[index].crc = static_cast<uint32_t>(crc32(g_rx[index].crc, d, n));
  return 0;
}

// Cause-2 confirmations: the program asks again, with the next access code.
int32_t on_treat(uint32_t index, uint32_t event) {
  // Event 8 is the one event acted on. Without this resend, the test of the cause-2 confirmations
  // would see one access request instead of four.
  if (event == 8) return sendModemRequest(&listPcLog[index], ELOG_REQ_ACCESS, index);
  return 0;
}
int32_t on_ts(uint32_t, uint32_t) { return 0; }
int32_t on_updata(uint32_t, const uint8_t*, uint32_t) { return 0; }
int32_t on_notify() { return 0; }

std::string bytes_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Builds a request with the engine's own builder but sends nothing. The result depends on engine
// state such as the current access code, so an expected access request has to be built before the
// start that moves on from it. A failed build gives an empty string.
std::string request(uint32_t index, int32_t type) {
  uint8_t m[1152];
  int32_t n = elog_build_request(index, type, m, sizeof(m));
  return n > 0 ? bytes_of(m, static_cast<size_t>(n)) : std::string();
}

// A filter file: an 8-byte head the engine skips, then `size` bytes without a sync byte.
std::string write_filter(const std::string& name, size_t size) {
  std::string body;
  // The body repeats with period 23, from 'A' at i = 0 to 'W' at i = 22 and 'A' again at 23, so a
  // piece lost or moved in the uplink normally shows in the comparison.
  for (size_t i = 0; i < size; ++i) body.push_back(static_cast<char>('A' + i % 23));
  std::string path = std::string(kDir) + "/" + name;
  board_test::write_file(path, "HEAD0123" + body);
  return path;
}

// "sent=N crc=X up=N" of a channel.
Received sim_sent(const std::string& chan) {
  std::string out;
  msim_log::ctl({"elog-stats", chan}, &out);
  Received r;
  unsigned long long n = 0;
  unsigned crc = 0;
  // Both fields must parse; otherwise the zeros stay, and handler_matches takes zero bytes as not
  // yet a match.
  if (sscanf(out.c_str(), "sent=%llu crc=%x", &n, &crc) == 2) {
    r.bytes = n;
    r.crc = crc;
  }
  return r;
}

// With the word number alone the command reads the word; set_dump_word adds a value to write it.
// The answer is parsed as decimal, and one without digits reads as 0.
uint32_t dump_word(int word) {
  std::string out;
  msim_log::ctl({"elog-flag", std::to_string(word)}, &out);
  return static_cast<uint32_t>(strtoul(out.c_str(), nullptr, 10));
}
void set_dump_word(int word, uint32_t v) { msim_log::ctl({"elog-flag", std::to_string(word), std::to_string(v)}); }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool handler_matches(uint32_t index, const std::string& chan) {
  // modem-sim is asked before the lock is taken, so the downlink handler is not held up during
  // that exchange.
  Received sim = sim_sent(chan);
  std::lock_guard<std::mutex> l(g_mu);
  // Nothing sent is no match, or a poll made before the first byte would succeed with 0 == 0. A
  // match can also occur in the middle of a stream when both sides happen to be level, so a caller
  // that needs the whole stream must check the total as well.
  return sim.bytes > 0 && g_rx[index].bytes == sim.bytes && g_rx[index].crc == sim.crc;
}

// The engine keeps its state in globals that outlive a test, so SetUp puts back each setting the
// tests change, and TearDown shuts the engine down even after a failed assertion.
class EngineBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(kDir, 0755);
    ASSERT_TRUE(msim_log::reset());
    elog_pc_log_list_reset();
    elog_set_catch_mode(2);
    elog_set_modem_restarting(0);
    // The handler pointers are globals and still hold the last test's registration; clearing them
    // makes each registration start from the same state.
    g_elog_update_ts = nullptr;
    g_elog_msg_treat = nullptr;
    g_elog_updata = nullptr;
    g_elog_notify = nullptr;
    ASSERT_EQ(reg_handle_func(on_ts, on_treat, on_updata, on_notify), 0);
    elog_reg_downlink_handle_func(on_down);
    ASSERT_EQ(elog_load_access_codes(ELOG_ACCESS_CODE_FILE), 0);
    // Start each test at the first access code.
    while (elog_access_code_index() != 0) {
      // An index up to 2 is advanced by hand. Above 2 only building an access request can change
      // it, so the request is built for its effect on the index and its bytes are dropped.
      if (elog_access_code_index() <= 2) elog_advance_access_code();
      request(ELOG_HLS, ELOG_REQ_ACCESS);
    }
    std::lock_guard<std::mutex> l(g_mu);
    for (Received& r : g_rx) r = Received{};
  }
  void TearDown() override { elog_deinit(); }
};

// Runs the full start of one hls and one phy channel twice, with the print setting on and off. The
// expected uplink is put together from the engine's builders and the filter files, then compared
// as one string, so an extra, missing or misplaced message fails the test.
TEST_F(EngineBoard, HlsAndPhyStartSendExactlyTheirRequestsAndTheHandlerGetsEveryByte) {
  const std::string hls_filter = write_filter("hls.flt", 20000);
  const std::string phy_filter = write_filter("phy.flt", 3000);
  ASSERT_EQ(elog_set_filter_name(ELOG_HLS, hls_filter.c_str(), static_cast<uint32_t>(hls_filter.size())), 0);
  ASSERT_EQ(elog_set_filter_name(ELOG_PHY0, phy_filter.c_str(), static_cast<uint32_t>(phy_filter.size())), 0);
  struct Case {
    uint32_t print;
  } cases[] = {{1}, {0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.print);
    ASSERT_TRUE(msim_log::reset());
    {
      std::lock_guard<std::mutex> l(g_mu);
      for (Received& r : g_rx) r = Received{};
    }
    elog_set_hls_print(c.print);
    // Taken before the start, while the access code is still the one the engine is about to send.
    const std::string access = request(ELOG_HLS, ELOG_REQ_ACCESS);
    ASSERT_EQ(open_elog(ELOG_HLS), 0);
    ASSERT_EQ(elog_start_modem(ELOG_HLS), 0);
    ASSERT_EQ(open_elog(ELOG_PHY0), 0);
    ASSERT_EQ(elog_start_modem(ELOG_PHY0), 0);

    uint8_t print[34], except[223];
    elog_build_hls_print(print, c.print == 1);
    elog_build_hls_except(except, c.print == 1);
    // The order is part of the check: access request, filter without its 8-byte head, print
    // setting, except setting, sleep enable. Here that makes 50 + 20000 + 34 + 223 + 33 = 20340
    // bytes.
    const std::string want_hls = access + read_file(hls_filter).substr(8) + bytes_of(print, 34) +
                                 bytes_of(except, 223) + request(ELOG_HLS, ELOG_REQ_SLEEP_ENABLE);
    EXPECT_TRUE(wait_for([&] { return msim_log::uplink("/dev/ykn10") == want_hls; }))
        << msim_log::uplink("/dev/ykn10").size() << " of " << want_hls.size();
    // The set code (the image's first) reached the modem, and the settings in their form.
    const std::string log = msim_log::entries();
    EXPECT_NE(log.find("elog chl=hls req=12026 len=50 code=0 cause=0"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("setting=") + (c.print ? "open" : "close")), std::string::npos) << log;
    // A phy start sends just the access request and the filter; no settings follow as they do on
    // hls.
    const std::string want_phy = request(ELOG_PHY0, ELOG_REQ_ACCESS) + read_file(phy_filter).substr(8);
    EXPECT_TRUE(wait_for([&] { return msim_log::uplink("/dev/TPC0") == want_phy; }))
        << msim_log::uplink("/dev/TPC0").size() << " of " << want_phy.size();
    // The expected text comes from the engine's own builder, so a fixed size is checked too: an
    // empty or short build would otherwise agree with an equally wrong uplink.
    EXPECT_EQ(want_phy.size(), 1152u + 3000u);

    // Every byte modem-sim sent reached the handler, in order.
    EXPECT_TRUE(wait_for([] { return handler_matches(ELOG_HLS, "hls"); }));
    EXPECT_TRUE(wait_for([] { return handler_matches(ELOG_PHY0, "phy0"); }));

    // One release request per channel; a second close, or a close of a channel never
    // opened, sends none.
    EXPECT_EQ(close_elog(ELOG_HLS), 0);
    EXPECT_EQ(close_elog(ELOG_HLS), 0);
    EXPECT_EQ(close_elog(ELOG_PHY0), 0);
    EXPECT_EQ(close_elog(ELOG_PHY1), 0);
    // Both releases must have arrived before the log is copied, or the counts below could be taken
    // too early.
    EXPECT_TRUE(wait_for([] { return msim_log::saw("hls 12029") && msim_log::saw("phy0 2156003335"); }));
    const std::string after = msim_log::entries();
    // The space after the number keeps a longer request number that begins with the same digits
    // from being counted.
    EXPECT_EQ(count_of(after, "chl=hls req=12029 "), 1u) << after;
    EXPECT_EQ(count_of(after, "chl=phy0 req=2156003335 "), 1u) << after;
    EXPECT_EQ(count_of(after, "chl=phy1 "), 0u) << after;
  }
}

// A read on phy0 sets word 0 to 1, and a read on phy1 sets word 1. A word holding 0xED is kept,
// and 0xED in word 0 also keeps phy1 from setting word 1: starting from 0xED/0, phy1 must leave
// 0xED/0.
TEST_F(EngineBoard, PhyReadsSetTheDumpFlagWordUnlessItOrThePlWordIs0xED) {
  struct Case {
    uint32_t index;
    const char* chan;
    uint32_t pl, pl1;          // words before the channel opens
    uint32_t want_pl, want_pl1;  // after its reads
  } cases[] = {
      {ELOG_PHY0, "phy0", 0, 0, 1, 0},
      {ELOG_PHY0, "phy0", 0xED, 0, 0xED, 0},
      {ELOG_PHY1, "phy1", 0, 0, 0, 1},
      {ELOG_PHY1, "phy1", 0xED, 0, 0xED, 0},
      {ELOG_PHY1, "phy1", 0, 0xED, 0, 0xED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chan) + " " + std::to_string(c.pl) + "/" + std::to_string(c.pl1));
    ASSERT_TRUE(msim_log::reset());
    {
      std::lock_guard<std::mutex> l(g_mu);
      for (Received& r : g_rx) r = Received{};
    }
    // Both words are set before the channel opens, so even the first read finds the values of this
    // case.
    set_dump_word(0, c.pl);
    set_dump_word(1, c.pl1);
    ASSERT_EQ(open_elog(c.index), 0);
    // The access request alone is enough to get downlink data here; no filter is needed for it.
    ASSERT_EQ(sendModemRequest(&listPcLog[c.index], ELOG_REQ_ACCESS, c.index), 0);
    // Once every byte was read (and each read's feedback done), the words are final.
    const uint32_t index = c.index;
    const std::string chan = c.chan;
    EXPECT_TRUE(wait_for([&] { return handler_matches(index, chan); }));
    // Where the expected words equal the starting ones, this holds at once. The wait for all the
    // bytes just before is what gives those cases their meaning.
    EXPECT_TRUE(wait_for([&] { return dump_word(0) == c.want_pl && dump_word(1) == c.want_pl1; }))
        << dump_word(0) << " " << dump_word(1);
    EXPECT_EQ(close_elog(c.index), 0);
  }
}

// Sends streams of several shapes and sizes through the downlink parser and requires the handler's
// count and CRC to equal modem-sim's. The error counter shows whether the parser met bytes it
// could not identify.
TEST_F(EngineBoard, SetStreamsReachTheHandlerWholeThroughGarbageAndOneByteWrites) {
  struct Case {
    uint32_t index;
    const char* chan;
    std::vector<std::string> stream;  // elog-stream arguments after the channel
  } cases[] = {
      {ELOG_PFM, "pfm", {"700", "300000", "0"}},
      {ELOG_PFM, "pfm", {"64", "20000", "0", "garbage"}},
      {ELOG_HLS, "hls", {"1026", "200000", "0", "garbage"}},
      {ELOG_HLS, "hls", {"40", "3000", "0", "bytewise"}},
      {ELOG_PHY0, "phy0", {"2000", "100000", "500"}},
      {ELOG_PHY1, "phy1", {"30", "2000", "0", "garbage", "bytewise"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chan) + " " + c.stream[0] + " " + c.stream.back());
    ASSERT_TRUE(msim_log::reset());
    {
      std::lock_guard<std::mutex> l(g_mu);
      for (Received& r : g_rx) r = Received{};
    }
    std::vector<std::string> args = {"elog-stream", c.chan};
    // The stream is set up before the channel opens, so it is in place when the access request
    // goes out.
    args.insert(args.end(), c.stream.begin(), c.stream.end());
    ASSERT_EQ(msim_log::ctl(args), 0);
    // The count runs on over the openings of a channel.
    const uint32_t errors_before = listPcLog[c.index].down_parse.identify_err_count;
    ASSERT_EQ(open_elog(c.index), 0);
    ASSERT_EQ(sendModemRequest(&listPcLog[c.index], ELOG_REQ_ACCESS, c.index), 0);
    const uint32_t index = c.index;
    const std::string chan = c.chan;
    const uint64_t total = std::stoull(c.stream[1]);
    // The total is needed besides the match: with 1000 of 300000 bytes sent and handled, both
    // sides would already agree.
    EXPECT_TRUE(wait_for([&] { return handler_matches(index, chan) && sim_sent(chan).bytes >= total; }))
        << sim_sent(chan).bytes << " sent, " << g_rx[index].bytes << " handled";
    // The last argument alone is not enough, as the phy1 case ends in "bytewise" but has "garbage"
    // before it. Its five arguments set it apart from the hls case with "bytewise" alone, which
    // has four.
    const bool garbage = c.stream.back() == "garbage" || c.stream.size() > 4;
    // Checked both ways: garbage must raise the error count, and a stream without it must leave
    // the count as it was, even when written byte by byte.
    EXPECT_EQ(listPcLog[c.index].down_parse.identify_err_count > errors_before, garbage);
    EXPECT_EQ(close_elog(c.index), 0);
  }
}

// Three refusals make the engine go through its access codes and start over. The resend comes from
// on_treat, so this also covers the path from a confirmation through the handler back to a new
// request.
TEST_F(EngineBoard, CauseTwoConfirmationsMoveThroughTheAccessCodes) {
  const std::string filter = write_filter("hls.flt", 100);
  ASSERT_EQ(elog_set_filter_name(ELOG_HLS, filter.c_str(), static_cast<uint32_t>(filter.size())), 0);
  // Makes the next three confirmations carry cause 2; the fourth request is then accepted and the
  // exchange ends.
  ASSERT_EQ(msim_log::ctl({"elog-cause", "2", "3"}), 0);
  ASSERT_EQ(open_elog(ELOG_HLS), 0);
  ASSERT_EQ(elog_start_modem(ELOG_HLS), 0);
  // The first request carries code 0; after each refusal the next one 1, 2, then 0 again.
  EXPECT_TRUE(wait_for([] { return count_of(msim_log::entries(), "chl=hls req=12026 ") == 4; }));
  const std::string log = msim_log::entries();
  std::vector<std::string> codes;
  for (size_t pos = log.find(" code="); pos != std::string::npos; pos = log.find(" code=", pos + 1)) {
    // The 6 skips the length of " code=", and the value runs up to the next space: " code=12
    // cause" gives "12".
    codes.push_back(log.substr(pos + 6, log.find(' ', pos + 6) - pos - 6));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"0", "1", "2", "0"})) << log;
  EXPECT_EQ(count_of(log, "cause=2"), 3u) << log;
  // An access indication from the modem is answered with the reply carrying the last result.
  ASSERT_EQ(msim_log::ctl({"elog-ind"}), 0);
  EXPECT_TRUE(wait_for([] { return msim_log::saw("hls 12087"); })) << msim_log::entries();
  const std::string up = msim_log::uplink("/dev/ykn10");
  // Must hold before the substr below, where size() - 33 would wrap round for a shorter uplink.
  ASSERT_GE(up.size(), 33u);
  // The reply is the last message on the channel, so the final 33 bytes are compared. It is built
  // here after the exchange, when the engine holds the result of the last confirmation.
  EXPECT_EQ(up.substr(up.size() - 33), request(ELOG_HLS, ELOG_REQ_ACCESS_IND_REPLY));
}

TEST_F(EngineBoard, AWithheldOrLateHlsConfirmationStillLetsTheStartFinish) {
  const std::string filter = write_filter("hls.flt", 100);
  ASSERT_EQ(elog_set_filter_name(ELOG_HLS, filter.c_str(), static_cast<uint32_t>(filter.size())), 0);
  // "off" withholds the confirmation altogether, while "1500" delays it but stays within the
  // engine's wait, so the flag is expected to be set.
  struct Case {
    const char* mode;
    uint32_t confirmed;
  } cases[] = {{"off", 0}, {"1500", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(msim_log::reset());
    ASSERT_EQ(msim_log::ctl({"elog-answer", "12026", c.mode}), 0);
    ASSERT_EQ(open_elog(ELOG_HLS), 0);
    // Withheld, the filter and settings follow after the engine's wait of about 4 s anyway.
    ASSERT_EQ(elog_start_modem(ELOG_HLS), 0);
    // Read once without polling: the start returns only after its wait has ended, so the flag is
    // settled by now.
    EXPECT_EQ(__atomic_load_n(&listPcLog[ELOG_HLS].access_confirmed, __ATOMIC_ACQUIRE), c.confirmed);
    // Access request, filter body, print setting, except setting and sleep enable, 440 bytes in
    // all. The sum is the same in both cases, so a missing confirmation drops no part of the
    // start.
    EXPECT_TRUE(wait_for([] { return msim_log::uplink("/dev/ykn10").size() == 50u + 100u + 34u + 223u + 33u; }))
        << msim_log::uplink("/dev/ykn10").size();
    EXPECT_EQ(msim_log::entries().find("withheld=12026") != std::string::npos, c.confirmed == 0);
    EXPECT_EQ(close_elog(ELOG_HLS), 0);
    // The release must arrive before the next case resets modem-sim, or it could land in the
    // records of that case.
    EXPECT_TRUE(wait_for([] { return msim_log::saw("hls 12029"); }));
  }
}

TEST_F(EngineBoard, WhileTheModemRestartsNothingReachesItAndCloseCompletes) {
  const std::string filter = write_filter("hls.flt", 100);
  ASSERT_EQ(elog_set_filter_name(ELOG_HLS, filter.c_str(), static_cast<uint32_t>(filter.size())), 0);
  // Set before the channels open, so it covers everything they might send. SetUp puts it back to 0
  // for the next test.
  elog_set_modem_restarting(1);
  ASSERT_EQ(open_elog(ELOG_HLS), 0);
  ASSERT_EQ(open_elog(ELOG_PHY0), 0);
  elog_start_modem(ELOG_PHY0);
  EXPECT_EQ(close_elog(ELOG_HLS), 0);
  EXPECT_EQ(close_elog(ELOG_PHY0), 0);
  // Both channels count as closed although no release went out that the modem could have
  // confirmed.
  EXPECT_EQ(is_elog_closed(ELOG_HLS), 1);
  EXPECT_EQ(is_elog_closed(ELOG_PHY0), 1);
  // Filter data would not count as a request: the uplink records are empty.
  EXPECT_EQ(msim_log::uplink("/dev/ykn10"), "");
  EXPECT_EQ(msim_log::uplink("/dev/TPC0"), "");
}

// The release is queued as uplink data, the way one from the PC arrives, instead of through
// close_elog. The engine has to recognise it in the data and close the channel by itself.
TEST_F(EngineBoard, AReleaseFromThePcClosesTheChannelWithOrWithoutItsConfirmation) {
  struct Case {
    bool confirmed;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirmed);
    ASSERT_TRUE(msim_log::reset());
    if (!c.confirmed) {
      ASSERT_EQ(msim_log::ctl({"elog-answer", "12029", "off"}), 0);
    }
    ASSERT_EQ(open_elog(ELOG_HLS), 0);
    const std::string release = request(ELOG_HLS, ELOG_REQ_RELEASE);
    // The return value is the number of bytes taken, so the whole release must be queued in one
    // call.
    ASSERT_EQ(elog_queue_uplink(ELOG_HLS, reinterpret_cast<const uint8_t*>(release.data()),
                                static_cast<uint32_t>(release.size())),
              static_cast<int32_t>(release.size()));
    // The log-stop timer (confirmed) or the response timer (not) closes the channel; the
    // engine sends no release of its own on top of the PC's.
    EXPECT_TRUE(wait_for([] { return is_elog_closed(ELOG_HLS) == 1; }));
    // The closed state alone is not enough: the descriptor must also be gone and the release
    // logged before the uplink is compared and the next case opens the channel again.
    EXPECT_TRUE(wait_for([] { return __atomic_load_n(&listPcLog[ELOG_HLS].fd, __ATOMIC_ACQUIRE) == -1 && msim_log::saw("hls 12029"); }));
    EXPECT_EQ(msim_log::uplink("/dev/ykn10"), release);
    EXPECT_EQ(count_of(msim_log::entries(), "chl=hls req=12029 "), 1u);
  }
}

// A process that records the SIGUSR2 it gets, under the log-agent supervisor's name.
pid_t start_recorder(const std::string& record) {
  pid_t pid = fork();
  if (pid == 0) {
    // The name has 14 characters and fits the 15 that Linux keeps for a process name; a longer one
    // would be cut.
    prctl(PR_SET_NAME, "kt-wrp-manager", 0, 0, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGTERM);
    // Blocked before "ready" is written, so a signal sent right after that stays pending for
    // sigwait instead of ending the process by its default action.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    board_test::write_file(record, "ready\n");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // _exit leaves out the exit handlers and stream flushing that belong to the test program
      // this child was forked from.
      if (sig == SIGTERM) _exit(0);
      board_test::write_file(record, "SIGUSR2\n");
    }
  }
  return pid;
}

TEST_F(EngineBoard, AHungUpChannelSignalsTheSupervisorAndEndsTheProcess) {
  const std::string record = std::string(kDir) + "/recorder";
  // A record left by an earlier run could already say "ready" before the new recorder has blocked
  // its signals.
  unlink(record.c_str());
  pid_t recorder = start_recorder(record);
  ASSERT_GT(recorder, 0);
  ASSERT_TRUE(wait_for([&] { return read_file(record) == "ready\n"; }));
  // The engine's owner in a process of its own, so its SIGTERM ends only that one.
  const std::string opened = std::string(kDir) + "/owner";
  pid_t owner = fork();
  if (owner == 0) {
    // Running a separate program gives the owner a fresh engine, without the state this process
    // has built up. Status 127 marks a failed exec, which the check for SIGTERM would not accept.
    execl(ENGINE_OWNER, ENGINE_OWNER, opened.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(owner, 0);
  // The hang-up must meet an open channel, so it waits until the owner reports one.
  ASSERT_TRUE(wait_for([] { return read_file(std::string(kDir) + "/owner") == "open\n"; }));
  ASSERT_EQ(msim_log::ctl({"hangup", "/dev/ykn10"}), 0);
  int status = 0;
  // WNOHANG returns 0 while the owner still runs, which lets the wait time out instead of
  // blocking. If it never ends, status stays 0 and the signal check below fails as well.
  EXPECT_TRUE(wait_for([&] { return waitpid(owner, &status, WNOHANG) == owner; }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(wait_for([&] { return read_file(record) == "SIGUSR2\n"; }));
  // The recorder loops until it gets SIGTERM, so it has to be ended here and then reaped.
  kill(recorder, SIGTERM);
  waitpid(recorder, nullptr, 0);
  unlink((std::string(kDir) + "/owner").c_str());
}

}  // namespace
