// AEP_CLOUD with the telephony proxy stood in: registration cycles, call ends, the intent's
// argument vector and the start of the real tool.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <tav/tav_cfg.h>

#include "aep_broadcast.h"
#include "plugin_fakes.h"
#include "tavd_plugins/aep_cloud.h"

namespace {

// The registration's fixed 5 s wait, shortened for the test.
const bool kScaled = [] { return setenv("BOARD_TIME_SCALE", "0.01", 1) == 0; }();

const char kReg[] = "android.intent.action.NETWORK_REG_NOTIFY_STATUS";
const char kCall[] = "android.intent.action.CS_CALL_DISCONNECT_NOTIFY_STATUS";

// Intents the plug-in sent, in order.
class Intents {
 public:
  void add(const aep::Intent& intent) {
    std::lock_guard<std::mutex> guard(mutex_);
    intents_.push_back(intent);
    cv_.notify_all();
  }
  // The predicate looks at the total recorded so far, so intents that came in before the call
  // count too and a reached count returns at once. Gives false after 20 seconds without enough
  // intents.
  bool wait(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return intents_.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can walk the list while the plug-in's write
  // thread still adds to it.
  std::vector<aep::Intent> all() {
    std::lock_guard<std::mutex> guard(mutex_);
    return intents_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<aep::Intent> intents_;
};

// The entry takes a writable byte pointer and a pointer to a 16-bit length, hence the local copy
// of the text. The length is narrowed to 16 bits, so test texts must stay below 65536 bytes.
int32_t unsol(uint32_t phone, const std::string& text) {
  std::string copy = text;
  uint16_t length = static_cast<uint16_t>(copy.size());
  return tp_aep_cloud_unsol_command(phone, reinterpret_cast<uint8_t*>(&copy[0]), &length, 0);
}

// The brackets make argument borders visible: two arguments give "[lac][1111]", while a single
// joined one would give "[lac 1111]".
std::string argv_line(const aep::Intent& intent) {
  std::string line;
  for (const std::string& a : aep::intent_argv(intent)) line += "[" + a + "]";
  return line;
}

class CloudTest : public ::testing::Test {
 protected:
  // The hook goes in before the plug-in is opened, so no intent can get past it to the real tool.
  // A failed setenv stops the test here, since the registration wait would then not be shortened.
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    plugin_fakes::clear();
    cfg_set_tav_master_card(0);
    aep::set_broadcast_hook_for_test([this](const aep::Intent& i) { intents_.add(i); });
    ASSERT_EQ(aep_cloud_init(0), 0);
  }
  // The hook holds a pointer to this fixture, so it must be taken out before the fixture is
  // destroyed; the plug-in is released first, while the hook can still record.
  void TearDown() override {
    EXPECT_EQ(tp_aep_cloud_release(0), 0);
    aep::set_broadcast_hook_for_test(nullptr);
  }
  // One "^DMNSU: 1" cycle answered with the given records; waits for its intent.
  aep::Intent registration_cycle(const std::string& records, size_t intents_before) {
    // The answer has to be in place before the indication, because the read that the indication
    // starts can run at once on another thread.
    plugin_fakes::set_answer("AT^DMNSR", records + "\r\nOK\r\n", 7);
    EXPECT_EQ(unsol(0, "\r\n^DMNSU: 1\r\n"), 0);
    EXPECT_TRUE(intents_.wait(intents_before + 1));
    auto all = intents_.all();
    // EXPECT_TRUE does not stop the test, so after a timeout the list may still be empty; back()
    // on an empty vector would be undefined.
    return all.empty() ? aep::Intent{} : all.back();
  }
  Intents intents_;
};

TEST_F(CloudTest, RegistrationOfTheMasterCardIsBroadcastAsPhoneZero) {
  // With card 1 as master, the record starting with 0 is passed over and the one starting with 1
  // is used. Its tail "2,33" is access 2 and time 33, which the intent lists in the opposite
  // order, and phone_id is still 0.
  cfg_set_tav_master_card(1);
  const aep::Intent got = registration_cycle(
      "\r\n^DMNSR: 0,5,\"0A1B\",\"00C3D4\",7,11\r\n"
      "\r\n^DMNSR: 1,1,\"1111\",\"2222\",2,33\r\n",
      0);
  EXPECT_EQ(argv_line(got), std::string("[broadcast][-a][") + kReg +
                                "][--ei][phone_id][0][--ei][status][1][--ei][time][33]"
                                "[--ei][access][2][--es][lac][1111][--es][ci][2222]");
  const auto sent = plugin_fakes::sent();
  ASSERT_EQ(plugin_fakes::count_sent("AT^DMNSR"), 1u);
  // The read command goes to phone 0 although the master card is 1.
  EXPECT_EQ(sent.back().phone_id, 0u);
  EXPECT_EQ(sent.back().command, "AT^DMNSR\r");
}

// Each case gives the statuses of two records for the same card and the status that must be
// broadcast. A stored 1 survives a later 5 or 3, while 3 gives way to 0 and 4 to 2. With 5 and 5
// the check cannot tell which record was kept.
TEST_F(CloudTest, LaterRecordsReplaceTheStoredOneByTheirStatus) {
  struct Case {
    uint32_t first, second, broadcast;
  } cases[] = {{1, 5, 1}, {3, 0, 0}, {5, 5, 5}, {4, 2, 2}, {1, 3, 1}};
  size_t n = 0;
  for (const Case& c : cases) {
    std::ostringstream records;
    records << "\r\n^DMNSR: 0," << c.first << ",\"11\",\"22\",1,1\r\n"
            << "\r\n^DMNSR: 0," << c.second << ",\"33\",\"44\",2,2\r\n";
    // n is the number of intents recorded before this cycle: the first pass hands over 0 and waits
    // for one intent, the second hands over 1 and waits for two.
    const aep::Intent got = registration_cycle(records.str(), n++);
    ASSERT_EQ(got.int_extras.size(), 4u);
    EXPECT_EQ(got.int_extras[1].second, c.broadcast) << c.first << " then " << c.second;
  }
}

TEST_F(CloudTest, OverlappingReadsEachBroadcastTheirOwnRecords) {
  // The write thread is held in the first cycle's broadcast while two more reads post their
  // records behind it: each cycle still ends with one intent of its own records.
  // Shared with the hook, which the write thread may still be leaving when the test ends.
  struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    bool on = true;
    void release() {
      std::lock_guard<std::mutex> guard(mutex);
      on = false;
      cv.notify_all();
    }
  };
  const auto hold = std::make_shared<Hold>();
  // A failed ASSERT leaves the test body early. The destructor then still lets the hook go, which
  // would otherwise stay blocked on the condition variable; a second release does no harm.
  struct ReleaseAtEnd {
    std::shared_ptr<Hold> hold;
    ~ReleaseAtEnd() { hold->release(); }
  } release_at_end{hold};
  aep::set_broadcast_hook_for_test([this, hold](const aep::Intent& i) {
    // The intent is recorded before the hook blocks, so registration_cycle below sees its intent
    // and returns while the write thread is still held.
    intents_.add(i);
    std::unique_lock<std::mutex> lock(hold->mutex);
    hold->cv.wait(lock, [&] { return !hold->on; });
  });
  registration_cycle("\r\n^DMNSR: 0,1,\"A0\",\"C0\",7,1\r\n", 0);
  const char* responses[] = {
      "\r\n^DMNSR: 0,5,\"A1\",\"C1\",7,2\r\n\r\n^DMNSR: 0,1,\"B1\",\"D1\",7,3\r\n\r\nOK\r\n",
      "\r\n^DMNSR: 0,2,\"A2\",\"C2\",7,4\r\n\r\nOK\r\n",
      // No records: once it is sent, the read thread has posted the records before it.
      "\r\nOK\r\n",
  };
  // Starts at 1 for the read that registration_cycle already sent, so the loop waits for totals of
  // 2, 3 and 4. Waiting in each round keeps the next set_answer from replacing a response before
  // its read was sent.
  size_t reads = 1;
  for (const char* response : responses) {
    plugin_fakes::set_answer("AT^DMNSR", response, 7);
    EXPECT_EQ(unsol(0, "\r\n^DMNSU: 1\r\n"), 0);
    ASSERT_TRUE(plugin_fakes::wait_sent("AT^DMNSR", ++reads));
  }
  hold->release();
  ASSERT_TRUE(intents_.wait(3));
  std::vector<std::string> lacs;
  for (const auto& intent : intents_.all()) {
    lacs.push_back(intent.string_extras.empty() ? "" : intent.string_extras[0].second);
  }
  // Four reads give three intents, as the last read has no records. A0 is the held cycle, B1
  // replaced A1 because its status 1 follows a 5, and A2 is the third cycle's only record.
  EXPECT_EQ(lacs, (std::vector<std::string>{"A0", "B1", "A2"}));
}

TEST_F(CloudTest, IncompleteOrBadCyclesSendNothing) {
  // Each of these cycles ends without an intent; the valid cycle after them is the only one.
  const char* bad[] = {
      "\r\n^DMNSR: 0,1,\"0A1B\",\"\",7,11\r\n\r\nOK\r\n",       // empty ci
      "\r\n^DMNSR: 0,1,\"0A1B\",\"1\",7\r\n\r\nOK\r\n",         // five parameters
      "\r\n^DMNSR: 1,1,\"0A1B\",\"1\",7,2\r\n\r\nOK\r\n",       // not the master card
      "\r\n^DMNSR: 0,1,\"0A1B\",\"1\",7,2",                     // no end of record
      "\r\n^DMNSR: 0,1,\"0123456789\",\"1\",7,2\r\n\r\nOK\r\n",  // lac too long
      "\r\n^DMNSR: 0,1,\"0A1B\",\"1\",7,2\r\n\r\n^DMNSR: ",      // second record unended
  };
  for (const char* response : bad) {
    plugin_fakes::set_answer("AT^DMNSR", response, 3);
    // These cycles produce no intent to wait for, so the test waits for one more read command than
    // was sent before.
    const size_t before = plugin_fakes::count_sent("AT^DMNSR");
    EXPECT_EQ(unsol(0, "\r\n^DMNSU: 2\r\n"), 0);
    ASSERT_TRUE(plugin_fakes::wait_sent("AT^DMNSR", before + 1));
  }
  registration_cycle("\r\n^DMNSR: 0,1,\"AA\",\"BB\",7,11\r\n", 0);
  ASSERT_EQ(intents_.all().size(), 1u);
  // If a bad cycle had sent an intent, it would stand ahead of this one, so the first entry must
  // be the valid cycle's "AA".
  EXPECT_EQ(intents_.all()[0].string_extras[0].second, "AA");
}

TEST_F(CloudTest, IndicationsThatAskForNoRead) {
  EXPECT_EQ(unsol(0, "\r\n^DMNSU: 0\r\n"), -1);
  EXPECT_EQ(unsol(0, "\r\n^DMNSU: 256\r\n"), -1);  // low byte 0
  EXPECT_EQ(unsol(0, "\r\n^DMNSU: 1,2\r\n"), -1);
  EXPECT_EQ(unsol(0, "^DMNSU: 1"), -1);  // no line feed
  EXPECT_EQ(unsol(0, "\r\n+CREG: 1\r\n"), 0);
  uint16_t zero = 0;
  EXPECT_EQ(tp_aep_cloud_unsol_command(0, nullptr, &zero, 3), 0);  // line-state event
  // A count of 1 on phone 1 reads phone 0 once.
  plugin_fakes::set_answer("AT^DMNSR", "\r\nOK\r\n", 3);
  EXPECT_EQ(unsol(1, "\r\n^DMNSU: 1\r\n"), 0);
  ASSERT_TRUE(plugin_fakes::wait_sent("AT^DMNSR", 1));
  EXPECT_EQ(tp_aep_cloud_read_network_reg_data(), 0);
  ASSERT_TRUE(plugin_fakes::wait_sent("AT^DMNSR", 2));
  const auto sent = plugin_fakes::sent();
  // Exactly two commands: one for the count of 1 and one for the direct call. The refused
  // indications above would show up here if they had sent a read.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) EXPECT_EQ(s.phone_id, 0u);
}

TEST_F(CloudTest, CallEndIsBroadcastForItsPhone) {
  // A third value of 3 is accepted but sends nothing; the two accepted lines with a 6 are
  // broadcast. Their second value becomes mo_mt and their last one cause, so "1,1,6,...,16" gives
  // mo_mt 1 and cause 16.
  EXPECT_EQ(unsol(1, "\r\n^DSCI: 1,0,3,0,0,\"10086\",129,0,16\r\n"), 0);
  EXPECT_EQ(unsol(1, "\r\n^DSCI: 1,0,6,0,0,\"10086\r\n"), -1);  // unterminated number
  EXPECT_EQ(unsol(2, "\r\n^DSCI: 1,1,6,0,0,\"1\",129,0,16\r\n"), -1);
  EXPECT_EQ(unsol(0, "\r\n^DSCI: \r\n"), -1);
  EXPECT_EQ(unsol(1, "\r\n^DSCI: 1,1,6,0,0,\"10086\",129,0,16\r\n"), 0);
  EXPECT_EQ(unsol(0, "\r\n^DSCI: 2,0,6,0,0,,129,0,31\r\n"), 0);
  // There is no wait here, so the test relies on call-end intents being recorded before the
  // unsolicited-command entry returns.
  const auto all = intents_.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(argv_line(all[0]), std::string("[broadcast][-a][") + kCall +
                                   "][--ei][phone_id][1][--ei][mo_mt][1][--ei][cause][16]");
  EXPECT_EQ(argv_line(all[1]), std::string("[broadcast][-a][") + kCall +
                                   "][--ei][phone_id][0][--ei][mo_mt][0][--ei][cause][31]");
}

TEST_F(CloudTest, NothingIsReadOnceReleased) {
  EXPECT_EQ(tp_aep_cloud_release(0), 0);
  EXPECT_EQ(tp_aep_cloud_release(0), 0);  // already released
  EXPECT_EQ(tp_aep_cloud_read_network_reg_data(), -1);
  EXPECT_EQ(aep_cloud_init(2), -1);
  EXPECT_EQ(aep_cloud_init(0), 0);
  EXPECT_EQ(aep_cloud_init(0), 0);  // already opened
}

// The real start of the tool: modem text reaches it as single, unchanged arguments.
TEST(CloudBroadcast, ToolGetsOneArgumentPerValue) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/aep_cloud_am.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string tool = std::string(dir) + "/am";
  const std::string out = std::string(dir) + "/args";
  {
    // The inner scope closes the script before it is run, since Linux refuses to execute a file
    // that is still open for writing. The script writes to a temporary name and renames it, so the
    // polling loop below never reads half a list.
    std::ofstream script(tool);
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out
           << ".tmp\nmv " << out << ".tmp " << out << "\n";
  }
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  aep::set_am_path_for_test(tool.c_str());
  aep::Intent intent;
  intent.action = kReg;
  // The largest 32-bit value would come out as -1 if it were formatted as signed.
  intent.int_extras = {{"phone_id", 0}, {"status", 4294967295u}};
  // A shell would split these values or run parts of them; they must arrive unchanged.
  intent.string_extras = {{"lac", "a b;$(x)"}, {"ci", "q\"`rm -rf`' |&"}};
  ASSERT_EQ(aep::broadcast_intent(intent), 0);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    got = ss.str();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, std::string("broadcast\n-a\n") + kReg +
                     "\n--ei\nphone_id\n0\n--ei\nstatus\n4294967295\n--es\nlac\na b;$(x)\n"
                     "--es\nci\nq\"`rm -rf`' |&\n");
  aep::set_am_path_for_test("/nonexistent/am");
  EXPECT_EQ(aep::broadcast_intent(intent), -1);
  aep::set_am_path_for_test(nullptr);
  unlink(out.c_str());
  unlink(tool.c_str());
  rmdir(dir);
}

}  // namespace
