// dwps in a board against rild-sim, through raw clients on "/tmp/dwp_socket_server".
#include <gtest/gtest.h>
#include <rildsim/ctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board_client.h"

// The sanitizers' allocators hold freed memory back (quarantine, shadow), so under them the
// resident size says nothing about the daemon's own records.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeaningful = false;
#else
constexpr bool kRssMeaningful = true;
#endif

using dwptest::Client;
using dwptest::Words;

namespace {

// gtest builds a new fixture object for each test, so client_ starts unconnected every time and
// SetUp makes the connection. State inside dwps and rild-sim outlives a test.
class DwpBoard : public ::testing::Test {
 protected:
  // The order matters: reset undoes what an earlier test made the simulator answer, then the RIL
  // connection must stand before a client's round trip can succeed. The reset is polled because
  // rild-sim may be restarting after a test that killed it. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_TRUE(dwptest::waitFor([] { return rildsim::ctlOk("reset"); })) << "rild-sim not up";
    ASSERT_TRUE(dwptest::waitRilConnected()) << "dwps never connected to rild0";
    ASSERT_TRUE(dwptest::connectWorking(&client_));
  }
  // The last request lines rild-sim received.
  static std::vector<std::string> lastRequests(size_t n) {
    // A log shorter than n comes back whole, so callers check the size or use at(), which throws
    // on an empty vector.
    std::vector<std::string> log = rildsim::requestLog();
    if (log.size() > n) log.erase(log.begin(), log.end() - static_cast<long>(n));
    return log;
  }
  // The RIL request part of a log line, without its token: "19", "73 i:1 i:105".
  static std::string withoutToken(const std::string& line) {
    // A line is request, token, parameters: in "73 105 i:1 i:105" the blanks found are at 2 and 6,
    // which leaves "73 i:1 i:105". With no second blank, as in "19 101", only "19" is left.
    size_t a = line.find(' ');
    if (a == std::string::npos) return line;
    size_t b = line.find(' ', a + 1);
    return line.substr(0, a) + (b == std::string::npos ? "" : line.substr(b));
  }
  static int tokenOf(const std::string& line) {
    // "19 101" gives 101; a line without a blank gives -1.
    size_t a = line.find(' ');
    return a == std::string::npos ? -1 : std::atoi(line.c_str() + a + 1);
  }
  Client client_;
};

TEST_F(DwpBoard, TenClientsAreServedAndAnEleventhIsClosedAtOnce) {
  // The fixture's own connection would count towards the ten, so it is given up first.
  client_.close();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back(new Client);
    ASSERT_TRUE(dwptest::connectWorking(clients.back().get())) << "client " << i;
  }
  Client eleventh;
  // connect() succeeds even for a client that is turned away, because the kernel completes it from
  // the listen queue; the refusal shows only as the close that follows.
  ASSERT_TRUE(eleventh.connect());
  EXPECT_TRUE(eleventh.closedByPeer());
  // Each answer is length, id, serial, result, parameter count, parameters. The length leaves out
  // its own word: six words after it make 24. Distinct serials show that no client receives
  // another's answer.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(clients[i]->call(62, 100 + i), (Words{24, 62, 100 + i, 0, 2, 4, 73})) << i;
}

TEST_F(DwpBoard, TheSocketFileIsPrivateAndOtherUsersAreRefused) {
  struct stat st {};
  ASSERT_EQ(stat("/tmp/dwp_socket_server", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // A failed assertion in the child would not reach the parent's gtest, so the child reports by
  // exit status: 0 closed by the daemon, 1 left open, 2 no connection, 3 uid not changed. _exit
  // keeps it from running the parent's exit handlers on its copy.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Group root keeps the file reachable, so the daemon's own peer check has to refuse it.
    if (setresuid(2000, 2000, 2000) != 0) _exit(3);
    Client other;
    if (!other.connect(5000)) _exit(2);
    _exit(other.closedByPeer() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's exit closed only its own copy of the descriptor, so the parent's connection still
  // has to work.
  EXPECT_EQ(client_.call(62, 3), (Words{24, 62, 3, 0, 2, 4, 73}));
}

TEST_F(DwpBoard, AnUnknownIdGetsNoAnswer) {
  ASSERT_TRUE(client_.send(999, 1));
  // This second request is the marker: if id 999 had been answered, the first record read would
  // carry serial 1 instead of 2.
  ASSERT_TRUE(client_.send(62, 2));
  Words w = client_.next();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[2], 2);
}

TEST_F(DwpBoard, RequestsReachTheRilDaemonInOrderWithConsecutiveTokens) {
  ASSERT_TRUE(rildsim::ctlOk("clear"));
  ASSERT_TRUE(client_.send(62, 1));
  ASSERT_TRUE(client_.send(57, 2));
  // Both answers are read before the log is, so both requests are certain to have reached
  // rild-sim.
  EXPECT_FALSE(client_.next().empty());
  EXPECT_FALSE(client_.next().empty());
  std::vector<std::string> log = lastRequests(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(withoutToken(log[0]), "19");
  EXPECT_EQ(withoutToken(log[1]), "22");
  EXPECT_EQ(tokenOf(log[1]), tokenOf(log[0]) + 1);
}

TEST_F(DwpBoard, ARequestWrittenInTwoPiecesIsHandledOnceWhole) {
  ASSERT_TRUE(rildsim::ctlOk("clear"));
  std::vector<uint8_t> r = dwptest::requestRecord(2, 31, {"4321"});
  // Six bytes end two bytes past the four-byte length, so the daemon knows the record's size but
  // has to keep the fragment until the rest comes.
  ASSERT_TRUE(client_.sendBytes({r.begin(), r.begin() + 6}));
  usleep(100 * 1000);  // let the first piece arrive on its own
  ASSERT_TRUE(client_.sendBytes({r.begin() + 6, r.end()}));
  EXPECT_EQ(client_.next(), (Words{20, 2, 31, 0, 1, 3}));
  std::vector<std::string> log = rildsim::requestLog();
  // Exactly one line since the clear: the fragment was neither handled by itself nor handled again
  // with the rest.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(withoutToken(log[0]), "2 i:1 s:4321");
}

TEST_F(DwpBoard, ARecordOver16384BytesDropsOnlyThatClient) {
  Client big;
  ASSERT_TRUE(dwptest::connectWorking(&big));
  // The length counts the bytes after the four-byte prefix: 0x4001 = 64 * 256 + 1 = 16385, one
  // more than allowed. The other bytes stay zero.
  std::vector<uint8_t> r(4 + 16385, 0);
  r[1] = 0;
  r[2] = 0x40;
  r[3] = 0x01;  // 16385, big-endian
  // The result is ignored on purpose: the daemon may close before all bytes are written, which
  // makes the send fail.
  big.sendBytes(r);
  EXPECT_TRUE(big.closedByPeer());
  EXPECT_EQ(client_.call(62, 5), (Words{24, 62, 5, 0, 2, 4, 73}));
}

TEST_F(DwpBoard, AnswersAreMatchedByTokenWhateverTheirOrder) {
  // Client request 62 becomes RIL request 19, which is delayed, and 157 waits on the withheld 38.
  // Sent as 40, 41, 42, the answers therefore arrive as 42, then 41.
  ASSERT_TRUE(rildsim::ctlOk("delay 19 300"));
  ASSERT_TRUE(rildsim::ctlOk("withhold 38 1"));
  ASSERT_TRUE(client_.send(157, 40));
  ASSERT_TRUE(client_.send(62, 41));
  ASSERT_TRUE(client_.send(57, 42));
  Words first = client_.next();
  Words second = client_.next();
  ASSERT_GE(first.size(), 3u);
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(first[2], 42);
  EXPECT_EQ(second, (Words{24, 62, 41, 0, 2, 4, 73}));
  // The withheld answer never comes; the next request is served all the same.
  ASSERT_TRUE(rildsim::ctlOk("withhold 38 0"));
  // at() throws when the call timed out with an empty result, which fails the test instead of
  // reading past the end.
  EXPECT_EQ(client_.call(157, 43).at(2), 43);
}

TEST_F(DwpBoard, SignalStrengthFromGsmSignal) {
  // A GSM value of 12 means -113 + 2 * 12 = -89 dBm; the answer carries 89 without the sign, after
  // the level 4.
  ASSERT_TRUE(rildsim::ctlOk("answer 19 0" + dwptest::fourteenInts(12, 0, 0)));
  EXPECT_EQ(client_.call(62, 7), (Words{24, 62, 7, 0, 2, 4, 89}));
}

TEST_F(DwpBoard, NoticesReachEveryClient) {
  Client other;
  ASSERT_TRUE(dwptest::connectWorking(&other));
  // No record is expected for 1058: the first one each client reads must already be the 404 that
  // 1009 causes. Notices carry serial 0.
  ASSERT_TRUE(rildsim::ctlOk("notice 1058 i:1 i:2"));
  ASSERT_TRUE(rildsim::ctlOk("notice 1009" + dwptest::fourteenInts(0, 15, 0)));
  ASSERT_TRUE(rildsim::ctlOk("notice 1002"));
  for (Client* c : {&client_, &other}) {
    EXPECT_EQ(c->next(), (Words{24, 404, 0, 0, 2, 3, 15}));
    EXPECT_EQ(c->next(), (Words{16, 403, 0, 0, 0}));
  }
}

TEST_F(DwpBoard, WrongPinGives1002WithTriesAndThePinIsNotLogged) {
  // RIL error 3 with one integer, 2, has to become result 1002 with the remaining tries still
  // attached.
  ASSERT_TRUE(rildsim::ctlOk("answer 2 3 i:1 i:2"));
  EXPECT_EQ(client_.call(2, 8, {"86420"}), (Words{20, 2, 8, 1002, 1, 2}));
  EXPECT_EQ(withoutToken(lastRequests(1).at(0)), "2 i:1 s:86420");
  ASSERT_TRUE(rildsim::ctlOk("answer 43 0 i:1 i:3"));
  EXPECT_EQ(client_.call(5, 9, {"#1", "97531"}), (Words{20, 5, 9, 0, 1, 3}));
  EXPECT_EQ(withoutToken(lastRequests(1).at(0)), "43 i:5 s:SC s:1 s:97531 s:7 n");
  EXPECT_FALSE(dwptest::logContains("86420"));
  EXPECT_FALSE(dwptest::logContains("97531"));
}

TEST_F(DwpBoard, NetworkTypeIsMappedBothWays) {
  // The client's 6 goes out as 105, and 105 read back has to become 6 again.
  EXPECT_EQ(client_.call(51, 10, {"#6"}), (Words{16, 51, 10, 0, 0}));
  EXPECT_EQ(withoutToken(lastRequests(1).at(0)), "73 i:1 i:105");
  ASSERT_TRUE(rildsim::ctlOk("answer 74 0 i:1 i:105"));
  EXPECT_EQ(client_.call(52, 11), (Words{20, 52, 11, 0, 1, 6}));
}

TEST_F(DwpBoard, UnreadableAnswersAndLongStringsGive1004) {
  // Three strings are one short of the four this answer needs, so the result is 1004 without
  // parameters. With four, the empty ones read as 0.
  ASSERT_TRUE(rildsim::ctlOk("answer 20 0 i:3 s:1 s: s:"));
  EXPECT_EQ(client_.call(58, 12), (Words{16, 58, 12, 1004, 0}));
  EXPECT_EQ(client_.call(2, 13, {std::string(80, '5')}), (Words{16, 2, 13, 1004, 0}));
  ASSERT_TRUE(rildsim::ctlOk("answer 20 0 i:4 s:1 s: s: s:14"));
  EXPECT_EQ(client_.call(58, 14), (Words{32, 58, 14, 0, 4, 1, 0, 0, 14}));
}

TEST_F(DwpBoard, ATwentyEntryNetworkListStaysBounded) {
  // Twenty entries of five strings make the 100 announced. Blanks inside a name are written %20
  // because a blank separates the items of the command.
  std::string items = "answer 48 0 i:100";
  for (int i = 0; i < 20; ++i)
    items += " s:Operator%20" + std::to_string(i) + "%20with%20a%20long%20name s:Op" +
             std::to_string(i) + " s:0010" + std::to_string(i) + " s:available s:LTE";
  ASSERT_TRUE(rildsim::ctlOk(items));
  Words w = client_.call(301, 15);
  ASSERT_GE(w.size(), 6u);
  EXPECT_EQ(w[3], 0);
  EXPECT_EQ(w[4], 1);
  EXPECT_LE(w[5], 511);
  EXPECT_GT(w[5], 400);
  // 20 bytes are id, serial, result, count and string length; the text is padded to whole words. A
  // text of 509 bytes takes 512, so the length is 532.
  EXPECT_EQ(static_cast<size_t>(w[0]), 20 + ((w[5] + 3) / 4) * 4u);
}

TEST_F(DwpBoard, TheRilConnectionComesBackAfterADropAndARestart) {
  bool connected = false;
  int accepted = 0;
  // The count is taken before the drop, so the wait below needs a newer connection and cannot be
  // satisfied by the old one.
  ASSERT_TRUE(dwptest::rildStatus(&connected, &accepted));
  ASSERT_TRUE(rildsim::ctlOk("drop"));
  ASSERT_TRUE(dwptest::waitRilConnected(accepted));
  EXPECT_FALSE(client_.call(62, 16).empty());

  pid_t sim = dwptest::pidOf("rild-sim");
  ASSERT_GT(sim, 0);
  ASSERT_EQ(kill(sim, SIGKILL), 0);
  // A new pid alone is not enough: the restarted simulator must also answer on its control channel
  // before its connection state can be asked for.
  ASSERT_TRUE(dwptest::waitFor([sim] {
    pid_t p = dwptest::pidOf("rild-sim");
    return p > 0 && p != sim && rildsim::ctlOk("status");
  }, 30000));
  ASSERT_TRUE(dwptest::waitRilConnected(0));
  EXPECT_EQ(client_.call(62, 17), (Words{24, 62, 17, 0, 2, 4, 73}));
}

TEST_F(DwpBoard, RequestsWhileTheRilDaemonIsDownLeaveMemoryFlat) {
  pid_t dwps = dwptest::pidOf("dwps");
  ASSERT_GT(dwps, 0);
  // Refusing comes before the drop; the other way round dwps could reconnect in between.
  ASSERT_TRUE(rildsim::ctlOk("refuse 1"));
  ASSERT_TRUE(rildsim::ctlOk("drop"));
  ASSERT_TRUE(dwptest::waitFor([] {
    // c starts as true and the query must succeed, so an unanswered status is not taken for a lost
    // connection.
    bool c = true;
    int a = 0;
    return dwptest::rildStatus(&c, &a) && !c;
  }));
  const std::string unsent = "dwpcSendSocketRequest() fail";
  // Sends n requests in one write and waits until n more failure lines are logged, which shows
  // that the daemon has worked through all of them before its size is read.
  auto flood = [&](int n) {
    size_t before = dwptest::logCount(unsent);
    std::vector<uint8_t> batch;
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> r = dwptest::requestRecord(62, i, {});
      batch.insert(batch.end(), r.begin(), r.end());
    }
    EXPECT_TRUE(client_.sendBytes(batch));
    EXPECT_TRUE(dwptest::waitFor(
        [&] { return dwptest::logCount(unsent) >= before + static_cast<size_t>(n); }, 180000));
  };
  // The first flood sets the queue's peak; the same flood again must not need more. A busy
  // host can let one flood's queue grow past the earlier peak, while a leak grows with every
  // flood: of two further floods at least one must leave the size as it was.
  flood(10000);
  // A leak of 100 bytes a request would add about 976 kB per flood, so both differences would pass
  // 512. Growth of 700 and then 40 kB passes, since the smaller one counts.
  long warm = dwptest::rssKb(dwps);
  flood(10000);
  long second = dwptest::rssKb(dwps);
  flood(10000);
  long third = dwptest::rssKb(dwps);
  if (kRssMeaningful) {
    EXPECT_LT(std::min(second - warm, third - second), 512)
        << "RSS " << warm << " kB -> " << second << " kB -> " << third << " kB";
  }

  ASSERT_TRUE(rildsim::ctlOk("refuse 0"));
  ASSERT_TRUE(dwptest::waitRilConnected(0));
  EXPECT_EQ(client_.call(62, 18), (Words{24, 62, 18, 0, 2, 4, 73}));
}

// Last: dwps is restarted by init here.
TEST_F(DwpBoard, DwpsKilledAndRestartedByInitServesAgain) {
  pid_t dwps = dwptest::pidOf("dwps");
  ASSERT_GT(dwps, 0);
  ASSERT_EQ(kill(dwps, SIGKILL), 0);
  // The kernel closes the killed daemon's sockets, which the client reads as end of stream.
  EXPECT_TRUE(client_.closedByPeer());
  ASSERT_TRUE(dwptest::waitFor([dwps] {
    pid_t p = dwptest::pidOf("dwps");
    return p > 0 && p != dwps;
  }, 30000));
  // client_ belongs to the dead process's connection, so a new client is needed.
  Client again;
  ASSERT_TRUE(dwptest::connectWorking(&again));
  EXPECT_EQ(again.call(62, 19), (Words{24, 62, 19, 0, 2, 4, 73}));
}

}  // namespace
