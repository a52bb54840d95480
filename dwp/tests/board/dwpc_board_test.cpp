// libdwpc against dwps and rild-sim in a board: request functions end to end, unsolicited
// callbacks, time-outs, connect mode, APN profiles and data calls.
#include <cutils/properties.h>
#include <dwp/dwp_records.h>
#include <dwpc.h>
#include <gtest/gtest.h>
#include <rildsim/ctl.h>
#include <rildsim/script.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "board_client.h"

namespace {

// Callbacks seen: {id or tag, first parameter word or -1, result}.
struct Seen {
  int tag;
  int value;
  // The second parameter word, or -1 when the callback's parameters have fewer than two.
  int second;
  int result;
};
// Guards g_seen, which is filled from the library's callbacks while the test thread waits on g_cv.
std::mutex g_mutex;
std::condition_variable g_cv;
// Entries are only ever appended, so an index taken with seenCount() stays valid and separates
// earlier callbacks from those a test causes itself.
std::vector<Seen> g_seen;

// words says how many integers params holds for this callback; a larger number would read past
// them. Null parameters, or zero words, leave value and second at -1. memcpy is used because
// params is untyped and need not be aligned.
void record(int tag, void* params, int result, int words) {
  Seen s{tag, -1, -1, result};
  if (params != nullptr && words >= 1) std::memcpy(&s.value, params, 4);
  if (params != nullptr && words >= 2) std::memcpy(&s.second, static_cast<char*>(params) + 4, 4);
  std::lock_guard<std::mutex> l(g_mutex);
  g_seen.push_back(s);
  g_cv.notify_all();
}

// The last argument is the parameter count of each notice: one word for 402 and 407, two for 404,
// none for 403.
void on402(void* p, int r) { record(402, p, r, 1); }
void on403(void* p, int r) { record(403, p, r, 0); }
void on404(void* p, int r) { record(404, p, r, 2); }
void on407(void* p, int r) { record(407, p, r, 1); }
void onActivate(void* p, int r) { record(309, p, r, 0); }
void onDeactivate(void* p, int r) { record(310, p, r, 0); }
// The search result is text, not integers, so it is reduced to a flag: 1 when a field is exactly
// "Simnet", else 0. The local's address may be passed because record() copies it before returning.
void onSearch(void* p, int r) {
  int found = p != nullptr && std::strstr(static_cast<char*>(p), "[,]Simnet[,]") ? 1 : 0;
  record(301, &found, r, 1);
}

// Waits for a callback of tag after index `from`; its entry.
bool waitSeen(int tag, size_t from, Seen* out, int timeout_ms = 20000) {
  // The condition is checked before any sleeping, so a callback that came between the trigger and
  // this call still counts. The oldest match from `from` on is copied out; on a time-out *out
  // stays as it was.
  std::unique_lock<std::mutex> l(g_mutex);
  return g_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
    for (size_t i = from; i < g_seen.size(); ++i)
      if (g_seen[i].tag == tag) {
        *out = g_seen[i];
        return true;
      }
    return false;
  });
}

size_t seenCount() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_seen.size();
}

std::string prop(const char* key, const char* def = "") {
  char v[PROPERTY_VALUE_MAX];
  property_get(key, v, def);
  return v;
}

// Callers pass the request number with its trailing blank: "23 " matches request 23, while "23"
// would also match a line beginning with 230. count receives the number of matches, also when it
// is zero.
bool rilLogHas(const std::string& prefix, size_t* count = nullptr) {
  size_t n = 0;
  for (const auto& l : rildsim::requestLog())
    if (l.compare(0, prefix.size(), prefix) == 0) ++n;
  if (count) *count = n;
  return n > 0;
}

std::string readText(const std::string& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The text as the library's hex log would show it (lower-case, without the blanks).
std::string hexOf(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // unsigned char matters: a byte over 127 in a signed char would give a negative table index.
  // "pw" becomes "7077".
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string withoutBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// Where a secret shows in text, plainly or as hex; empty when it does not.
std::string secretShown(const std::string& text, const std::string& secret) {
  // The result is a phrase rather than a bool so that a failed comparison with "" prints in which
  // form the secret appeared.
  if (text.find(secret) != std::string::npos) return "in the clear";
  if (withoutBlanks(text).find(hexOf(secret)) != std::string::npos) return "as hex";
  return "";
}

// Runs fn in a child process as uid and gid 2000; its exit status, or -1 when the board maps no
// second uid (boards started by an unprivileged host user).
int runAsShellUser(const std::function<int()>& fn) {
  // fn runs in the child's copy of the process: what it changes in captured variables is not seen
  // here, and only its return value comes back. That value must fit an exit status and must not be
  // 125, which is kept for the failed change of user. -2 means that fork or wait failed or the
  // child was killed.
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    // The gid goes first: once the uid is no longer root, the process may not change its gid.
    if (setresgid(2000, 2000, 2000) != 0 || setresuid(2000, 2000, 2000) != 0) _exit(125);
    // _exit ends the child without running the destructors, exit handlers and buffered output it
    // inherited from the test process.
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

// The standard output of this process goes to a file while an object lives.
class CapturedStdout {
 public:
  // The redirection is made on descriptor 1 itself, so it also catches what the library prints.
  // Text already buffered is flushed first, or it would end up in the file. If the file cannot be
  // opened, standard output stays where it was.
  explicit CapturedStdout(const std::string& path) : path_(path) {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      close(fd);
    }
  }
  ~CapturedStdout() { restore(); }
  // The output so far; standard output is back in place afterwards.
  std::string text() {
    // Restoring comes before reading, because it flushes the output still held in the stdio buffer
    // into the file.
    restore();
    return readText(path_);
  }

 private:
  void restore() {
    // saved_ is -1 once output is back, so the destructor after text() does nothing.
    if (saved_ < 0) return;
    // The flush must come before dup2; afterwards the captured rest would go to the real standard
    // output.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

constexpr const char* kApnFile = "/data/kestrova/apn_config.cfg";

class DwpcBoard : public ::testing::Test {
 protected:
  // Runs once for all tests here: the library's connection and the four registered callbacks are
  // shared by them, and no test registers these again.
  static void SetUpTestSuite() {
    ASSERT_TRUE(dwptest::waitFor([] { return rildsim::ctlOk("reset"); }));
    ASSERT_TRUE(dwptest::waitRilConnected());
    ASSERT_EQ(dwpc_init(), 0);
    ASSERT_EQ(dwpc_init(), 0);  // again: no second reader
    for (auto p : {std::make_pair(402, on402), std::make_pair(403, on403),
                   std::make_pair(404, on404), std::make_pair(407, on407)})
      ASSERT_EQ(dwpc_register_unsol_callback(p.first, p.second), 0);
    // The reader connects in the background.
    int v = 0;
    // Requests fail until the reader has its connection, so a simple query is repeated until it
    // succeeds; after that the tests may expect their first request to work.
    ASSERT_TRUE(dwptest::waitFor([&] { return dwpc_request_query_network_connect_mode(&v) == 0; }));
  }
  // Only rild-sim is reset between tests. The connect mode and the APN profiles are kept by dwps,
  // so tests that change the current profile or the mode set it back themselves.
  void SetUp() override { ASSERT_TRUE(rildsim::ctlOk("reset")); }
};

// Walks through the synchronous requests, each filling the caller's variables, then one
// asynchronous search whose answer comes by callback.
TEST_F(DwpcBoard, RadioRequestsEndToEnd) {
  int status = -1;
  EXPECT_EQ(dwpc_request_query_sim_status(&status), 0);
  EXPECT_EQ(status, 1);
  int level = -1, value = -1;
  // The twelve given here comes back as level 4 and 89, from -113 + 2 * 12 = -89 dBm without its
  // sign.
  ASSERT_TRUE(rildsim::ctlOk("answer 19 0" + dwptest::fourteenInts(12, 0, 0)));
  EXPECT_EQ(dwpc_request_query_signalstrength(&level, &value), 0);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(value, 89);
  int reg = -1, b = -1, c = -1, rat = -1;
  EXPECT_EQ(dwpc_request_query_network_status(&reg, &b, &c, &rat), 0);
  EXPECT_EQ(reg, 1);
  EXPECT_EQ(rat, 14);
  char imei[32];
  EXPECT_EQ(dwpc_request_get_imei(imei, sizeof(imei)), 0);
  EXPECT_STREQ(imei, "861234567890123");
  char l[32], s[32], n[32];
  EXPECT_EQ(dwpc_request_query_network_operator(l, sizeof(l), s, sizeof(s), n, sizeof(n)), 0);
  EXPECT_STREQ(l, "Simnet Mobile");
  EXPECT_STREQ(n, "00101");
  // An operator name as long as the buffer does not fit its terminator.
  ASSERT_TRUE(rildsim::ctlOk("answer 22 0 i:3 s:ABCDEFGH s:S s:00101"));
  char eight[8];
  EXPECT_EQ(dwpc_request_query_network_operator(eight, sizeof(eight), s, sizeof(s), n, sizeof(n)),
            dwp::DWP_E_STRING_OVER_BUFFER);
  EXPECT_EQ(dwpc_request_set_radio_power_on(1), 0);
  EXPECT_TRUE(rilLogHas("23 "));

  // The index is taken before the request, since the callback may come before the function has
  // even returned.
  size_t from = seenCount();
  EXPECT_EQ(dwpc_request_search_plmn_async(onSearch), 0);
  Seen seen{};
  ASSERT_TRUE(waitSeen(301, from, &seen));
  EXPECT_EQ(seen.result, 0);
  // This value is the found flag that onSearch computed from the text.
  EXPECT_EQ(seen.value, 1);
}

TEST_F(DwpcBoard, WrongPinGivesTriesAndNoLogHoldsIt) {
  // RIL error 3 with the integer 2: the call must return the password error and still fill in the
  // tries, so a failed result does not mean that the output is unset.
  ASSERT_TRUE(rildsim::ctlOk("answer 2 3 i:1 i:2"));
  int tries = -1;
  EXPECT_EQ(dwpc_request_enter_sim_pin("4711", &tries), dwp::DWP_ERR_PASSWORD_INCORRECT);
  EXPECT_EQ(tries, 2);
  EXPECT_FALSE(dwptest::logContains("4711"));
}

TEST_F(DwpcBoard, UnservedIdTimesOutAndALateAnswerIsDropped) {
  int v = 0;
  // dwps does not answer this id, so the call can only end by its own time-out. The query after it
  // shows that the connection stays usable.
  EXPECT_EQ(dwpc_request_query_battery_level(&v), dwp::DWP_E_TIMEOUT);
  EXPECT_EQ(dwpc_request_query_network_connect_mode(&v), 0);

  // 4.5 seconds is longer than the library waits, so the call gives up while its answer is still
  // on the way.
  ASSERT_TRUE(rildsim::ctlOk("delay 1 4500"));
  EXPECT_EQ(dwpc_request_query_sim_status(&v), dwp::DWP_E_TIMEOUT);
  ASSERT_TRUE(rildsim::ctlOk("delay 1 0"));
  // The late answer arrives while this one waits, and only this one's answer is taken.
  ASSERT_TRUE(rildsim::ctlOk("delay 62 1500"));
  int level = 0, value = 0;
  EXPECT_EQ(dwpc_request_query_signalstrength(&level, &value), 0);
  EXPECT_EQ(dwpc_request_query_sim_status(&v), 0);
  EXPECT_EQ(v, 1);
}

TEST_F(DwpcBoard, UnsolicitedNoticesReachCallbacks) {
  size_t from = seenCount();
  // The notice goes through the same conversion as the signal strength request: 12 arrives as
  // level 4 and value 89.
  ASSERT_TRUE(rildsim::ctlOk("notice 1009" + dwptest::fourteenInts(12, 0, 0)));
  Seen s{};
  ASSERT_TRUE(waitSeen(404, from, &s));
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.value, 4);
  EXPECT_EQ(s.second, 89);
  ASSERT_TRUE(rildsim::ctlOk("notice 1002"));
  // `from` can be reused because waitSeen looks only at entries with the tag asked for.
  ASSERT_TRUE(waitSeen(403, from, &s));
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.value, -1);  // no parameters
}

TEST_F(DwpcBoard, ConnectModeIsAnsweredThenAnnounced) {
  size_t from = seenCount();
  // The return value is the answer to the request; the 407 callback is a separate notice that
  // follows it and carries the new mode.
  EXPECT_EQ(dwpc_request_set_network_connect_mode(1), 0);
  Seen s{};
  ASSERT_TRUE(waitSeen(407, from, &s));
  EXPECT_EQ(s.value, 1);
  int mode = -1;
  EXPECT_EQ(dwpc_request_query_network_connect_mode(&mode), 0);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(prop("persist.sys.ps.connect_mode"), "1");

  // Mode 5 is accepted and announced like the others but is not written to the property, which
  // still holds the 1 set before.
  from = seenCount();
  EXPECT_EQ(dwpc_request_set_network_connect_mode(5), 0);
  ASSERT_TRUE(waitSeen(407, from, &s));
  EXPECT_EQ(s.value, 5);
  EXPECT_EQ(prop("persist.sys.ps.connect_mode"), "1");
  // Back to mode 0, so that later tests do not run in the mode chosen here.
  EXPECT_EQ(dwpc_request_set_network_connect_mode(0), 0);
  EXPECT_EQ(dwpc_request_query_network_connect_mode(&mode), 0);
  EXPECT_EQ(mode, 0);
}

TEST_F(DwpcBoard, ApnProfilesFileAndCurrentProfile) {
  // Static because 16 KB is a lot for a stack frame; the later query overwrites it, hence the
  // string copies.
  static char text[16384];
  ASSERT_EQ(dwpc_request_query_apn_profile(text, sizeof(text)), 0);
  std::string before = text;
  ASSERT_EQ(before.substr(0, 9), "1[,]kvnet");  // seeded from the image's default

  EXPECT_EQ(dwpc_request_set_apn_profile(3, "lab", "usr", "pw3", "apn.three", 0), 0);
  ASSERT_EQ(dwpc_request_query_apn_profile(text, sizeof(text)), 0);
  std::string after = text;
  // A record is index, name, user, password, APN and IP type, separated by "[,]" and closed by
  // "[;]".
  std::string rec3 = "3[,]lab[,]usr[,]pw3[,]apn.three[,]0[;]";
  size_t at = after.find(rec3);
  ASSERT_NE(at, std::string::npos) << after;
  // Only the third record changed.
  size_t b1 = before.find("3[,]");
  // This finds the "[;]" that closes record 3, together with the start of record 4, so the
  // comparison below begins at that separator.
  size_t b4 = before.find("[;]4[,]");
  ASSERT_NE(b1, std::string::npos);
  EXPECT_EQ(after.substr(0, at), before.substr(0, b1));
  // Minus 3 steps back over the record's own "[;]", so that both sides start at the same
  // separator: the text from record 4 on must be unchanged.
  EXPECT_EQ(after.substr(at + rec3.size() - 3), before.substr(b4));
  // Setting a profile also makes it the current one. Of the ten fields the seventh, the password,
  // is left empty, and the type 0 is written as IP; 1 gives IPV6 and 2 gives IPV4V6.
  EXPECT_EQ(prop("persist.sys.apn.profile"), "3,lab,16,0,apn.three,usr,,3,IP,1");
  int index = 0;
  EXPECT_EQ(dwpc_request_query_current_apn_profile(&index), 0);
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(dwptest::logContains("pw3"));

  // An index outside 1..5 takes record 1's values and keeps its own number.
  EXPECT_EQ(dwpc_request_set_current_apn_profile(9), 0);
  EXPECT_EQ(dwpc_request_query_current_apn_profile(&index), 0);
  EXPECT_EQ(index, 9);
  EXPECT_EQ(prop("persist.sys.apn.profile"), "9,kvnet,16,0,kvnet,guest,,3,IPV4V6,1");

  // Values that are too long or would break the file change nothing.
  EXPECT_EQ(dwpc_request_set_apn_profile(2, std::string(20, 'x').c_str(), "", "", "a", 0),
            dwp::DWP_ERR_GENERIC);
  EXPECT_EQ(dwpc_request_set_apn_profile(2, "a[;]b", "", "", "a", 0), dwp::DWP_ERR_GENERIC);
  ASSERT_EQ(dwpc_request_query_apn_profile(text, sizeof(text)), 0);
  EXPECT_EQ(std::string(text), after);
  // Record 3 keeps its new values; only the current profile goes back to 1, which later tests
  // count on.
  EXPECT_EQ(dwpc_request_set_current_apn_profile(1), 0);
}

// Follows one data call through its life: set-up, a repeated notice, the network ending it, and a
// deactivation by the client.
TEST_F(DwpcBoard, DataCallSetUpListNoticesAndTeardown) {
  EXPECT_EQ(dwpc_request_set_current_apn_profile(1), 0);
  size_t from = seenCount();
  ASSERT_EQ(dwpc_request_set_pdp_activate_async(1, onActivate), 0);
  Seen s{};
  // The request's own callback and the 402 notice are both looked for from the same index, so the
  // test does not depend on which comes first.
  ASSERT_TRUE(waitSeen(309, from, &s));
  EXPECT_EQ(s.result, 0);
  ASSERT_TRUE(waitSeen(402, from, &s));
  EXPECT_EQ(s.value, 1);
  // The set-up request carries the current profile's fields.
  EXPECT_TRUE(rilLogHas("27 ")) ;
  bool sawProfile = false;
  // The line is searched from behind its token, which differs from run to run. The 8 counts the
  // seven strings and the integer after it.
  for (const auto& l : rildsim::requestLog())
    if (l.find(" i:8 s:16 s:0 s:kvnet s:guest s:guest s:3 s:IPV4V6 i:1") != std::string::npos)
      sawProfile = true;
  EXPECT_TRUE(sawProfile);
  EXPECT_EQ(prop("net.ip"), "10.64.0.2");
  EXPECT_EQ(prop("net.dns1"), "8.8.8.8");
  EXPECT_EQ(prop("net.dns2"), "8.8.4.4");
  EXPECT_EQ(prop("net.mobile"), "1");
  // Polled, because the command's log line need not be there yet when the callbacks have come.
  EXPECT_TRUE(dwptest::waitFor(
      [] { return dwptest::logContains("network command \"ndc resolver setifdns rmnet0 8.8.8.8 8.8.4.4\""); }));
  int active = 0;
  EXPECT_EQ(dwpc_request_query_pdp_activate_status(&active), 0);
  EXPECT_EQ(active, 2);  // the entry's own active flag (2: link up)

  char addr[64], d1[64], d2[64];
  EXPECT_EQ(dwpc_request_query_pdp_info(addr, sizeof(addr), d1, sizeof(d1), d2, sizeof(d2)), 0);
  EXPECT_STREQ(addr, "10.64.0.2");
  EXPECT_STREQ(d2, "8.8.4.4");

  // A notice that repeats the state sends nothing; one without the call sends 402 {0}.
  size_t unresponse = dwptest::logCount("responseDataCallListstatus unresponse net.mobile=1");
  ASSERT_TRUE(rildsim::ctlOk(std::string("notice 1010 ") + rildsim::defaultAnswer(57)));
  ASSERT_TRUE(dwptest::waitFor([&] {
    return dwptest::logCount("responseDataCallListstatus unresponse net.mobile=1") > unresponse;
  }));
  // A new index, so that the 402 {1} of the set-up is not considered again.
  from = seenCount();
  ASSERT_TRUE(rildsim::ctlOk("notice 1010 i:11 i:0"));
  ASSERT_TRUE(waitSeen(402, from, &s));
  EXPECT_EQ(s.value, 0);
  EXPECT_EQ(prop("net.mobile"), "0");
  // prop() gives "" for an empty property and for one that is not set, so either passes here.
  EXPECT_EQ(prop("net.ip"), "");
  // The call the network ended no longer reads active.
  EXPECT_EQ(dwpc_request_query_pdp_activate_status(&active), 0);
  EXPECT_EQ(active, 0);

  // The call is already gone, yet a deactivation still goes to the RIL daemon as request 41 and is
  // answered with 310, followed by a 402 {0}.
  from = seenCount();
  ASSERT_EQ(dwpc_request_set_pdp_activate_async(0, onDeactivate), 0);
  ASSERT_TRUE(waitSeen(310, from, &s));
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.value, -1);  // null parameters
  ASSERT_TRUE(waitSeen(402, from, &s));
  EXPECT_EQ(s.value, 0);
  EXPECT_TRUE(rilLogHas("41 "));
  bool sawDeact = false;
  for (const auto& l : rildsim::requestLog())
    if (l.compare(0, 3, "41 ") == 0 && l.find(" i:2 s:1 s:1") != std::string::npos) sawDeact = true;
  EXPECT_TRUE(sawDeact);
  EXPECT_EQ(dwpc_request_query_pdp_activate_status(&active), 0);
  EXPECT_EQ(active, 0);
}

TEST_F(DwpcBoard, FailedSetUpAnswersTheCallbackWithTheError) {
  ASSERT_TRUE(rildsim::ctlOk("answer 27 2"));
  size_t from = seenCount();
  // 0 means only that the request was sent; the failure of the set-up, RIL error 2, reaches the
  // caller through the callback's result.
  ASSERT_EQ(dwpc_request_set_pdp_activate_async(1, onActivate), 0);
  Seen s{};
  ASSERT_TRUE(waitSeen(309, from, &s));
  EXPECT_EQ(s.result, dwp::DWP_ERR_GENERIC);
}

TEST_F(DwpcBoard, AccessPasswordIsSetAndReadBackThroughTheRilDaemon) {
  // The buffer starts with other text, so reading "" back shows that the library wrote to it.
  char got[64] = "unchanged";
  EXPECT_EQ(dwpc_request_get_access_password_id(got, sizeof(got)), 0);
  EXPECT_STREQ(got, "");  // none set yet
  ASSERT_TRUE(rildsim::ctlOk("clear"));
  EXPECT_EQ(dwpc_request_set_access_password_id("Acc355word"), 0);
  EXPECT_TRUE(rilLogHas("137 "));
  bool sawText = false;
  for (const auto& l : rildsim::requestLog())
    if (l.compare(0, 4, "137 ") == 0 && l.find(" s:Acc355word") != std::string::npos &&
        l.find("bad") == std::string::npos)
      sawText = true;
  EXPECT_TRUE(sawText);
  EXPECT_EQ(dwpc_request_get_access_password_id(got, sizeof(got)), 0);
  EXPECT_STREQ(got, "Acc355word");
  EXPECT_TRUE(rilLogHas("136 "));

  // Errors of the RIL daemon and a buffer too small come back as such.
  char small[4];
  // Ten characters and their terminator need 11 bytes, and the buffer has 4.
  EXPECT_EQ(dwpc_request_get_access_password_id(small, sizeof(small)),
            dwp::DWP_E_STRING_OVER_BUFFER);
  ASSERT_TRUE(rildsim::ctlOk("answer 137 2"));
  EXPECT_EQ(dwpc_request_set_access_password_id("other"), dwp::DWP_ERR_GENERIC);
  // The refused set must leave the earlier password in force.
  EXPECT_EQ(dwpc_request_get_access_password_id(got, sizeof(got)), 0);
  EXPECT_STREQ(got, "Acc355word");
  // Request 136 failing with RIL error 1 must come back as its own code, not as the generic one
  // that error 2 gives.
  ASSERT_TRUE(rildsim::ctlOk("answer 136 1"));
  EXPECT_EQ(dwpc_request_get_access_password_id(got, sizeof(got)),
            dwp::DWP_ERR_RADIO_NOT_AVAILABLE);
}

TEST_F(DwpcBoard, NoOutputOrLogOfAClientHoldsTheSecretsItUsed) {
  const std::string apnPassword = "Apn5ecr3tPw";
  const std::string accessPassword = "Secr3tPw";
  const std::string out = "/tmp/dwpc-secrets.out";
  std::string text;
  static char file[16384];
  int rcSet = -1, rcQuery = -1, rcAccess = -1, rcRead = -1;
  char got[64] = "";
  {
    // Inside this scope results are only stored and are checked after it: a gtest failure message
    // printed here would go into the captured file instead of the test's output.
    CapturedStdout capture(out);
    rcSet = dwpc_request_set_apn_profile(4, "lab4", "usr4", apnPassword.c_str(), "apn.four", 2);
    rcQuery = dwpc_request_query_apn_profile(file, sizeof(file));
    rcAccess = dwpc_request_set_access_password_id(accessPassword.c_str());
    rcRead = dwpc_request_get_access_password_id(got, sizeof(got));
    text = capture.text();
  }
  unlink(out.c_str());
  EXPECT_EQ(rcSet, 0);
  EXPECT_EQ(rcQuery, 0);
  EXPECT_EQ(rcAccess, 0);
  EXPECT_EQ(rcRead, 0);
  // The answers did carry them, and the library did log the records.
  EXPECT_NE(std::string(file).find(apnPassword), std::string::npos);
  // The read-back has to equal the secret: if the secrets had never passed through the client,
  // their absence from its output would prove nothing.
  EXPECT_EQ(std::string(got), accessPassword);
  EXPECT_NE(text.find("readerLoop() read"), std::string::npos) << text;
  // The record of command 64 is logged with this marker in place of its contents.
  EXPECT_NE(text.find("(hidden, command_id:64)"), std::string::npos) << text;

  const std::string boardLog = readText("/dev/log/main");
  // Each secret is looked for in the client's output and in the board log, as text and as hex.
  for (const auto& secret : {apnPassword, accessPassword}) {
    EXPECT_EQ(secretShown(text, secret), "") << secret << " in the client's output";
    EXPECT_EQ(secretShown(boardLog, secret), "") << secret << " in the board log";
  }
  EXPECT_EQ(dwpc_request_set_current_apn_profile(1), 0);
}

TEST_F(DwpcBoard, TheApnPasswordIsReadableOnlyByTheDaemonAndStillReachesTheDataCall) {
  ASSERT_EQ(dwpc_request_set_apn_profile(2, "lab2", "usr2", "Pw2s3cret", "apn.two", 2), 0);
  // The property keeps its ten fields, the password field empty.
  EXPECT_EQ(prop("persist.sys.apn.profile"), "2,lab2,16,0,apn.two,usr2,,3,IPV4V6,1");
  struct stat st {};
  ASSERT_EQ(stat(kApnFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The child's status is the answer: 1 when the other user could open the file, 0 when it was
  // refused.
  int canRead = runAsShellUser([] {
    int fd = open(kApnFile, O_RDONLY);
    return fd < 0 ? 0 : 1;
  });
  if (canRead == -1) GTEST_SKIP() << "no second uid in this board";
  EXPECT_EQ(canRead, 0) << "uid 2000 opened the APN file";
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  // runAsShellUser waits for the child before anything reads the pipe, so the output has to fit
  // the pipe's buffer; one property value does.
  int shown = runAsShellUser([&] {
    dup2(pipeFd[1], 1);
    close(pipeFd[0]);
    // execlp returns only when it fails, and then 126 tells that apart from the results of
    // getprop.
    execlp("getprop", "getprop", "persist.sys.apn.profile", static_cast<char*>(nullptr));
    return 126;
  });
  // The parent's write end must be closed before the loop below, or read() would never report the
  // end of the data.
  close(pipeFd[1]);
  std::string printed;
  char buf[256];
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof(buf))) > 0;) printed.append(buf, n);
  close(pipeFd[0]);
  EXPECT_EQ(shown, 0);
  // The APN must be visible, which shows that getprop did read the profile; only then does the
  // missing password mean something.
  EXPECT_NE(printed.find("apn.two"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Pw2s3cret"), std::string::npos) << printed;

  // The data call carries the password of the profile's file record.
  ASSERT_TRUE(rildsim::ctlOk("clear"));
  size_t from = seenCount();
  ASSERT_EQ(dwpc_request_set_pdp_activate_async(1, onActivate), 0);
  Seen s{};
  ASSERT_TRUE(waitSeen(309, from, &s));
  EXPECT_EQ(s.result, 0);
  // The property has no password to offer, so finding it in the request shows that dwps took it
  // from the profile's record in the file.
  bool carried = false;
  for (const auto& l : rildsim::requestLog())
    if (l.find(" i:8 s:16 s:0 s:apn.two s:usr2 s:Pw2s3cret s:3 s:IPV4V6 i:1") != std::string::npos)
      carried = true;
  EXPECT_TRUE(carried);

  // A profile without a record of its own would lose its password: refused, nothing changed.
  EXPECT_EQ(dwpc_request_set_apn_profile(7, "lab7", "usr7", "pw7", "apn.seven", 0),
            dwp::DWP_ERR_GENERIC);
  // The refused profile 7 has not replaced profile 2 as the current one.
  EXPECT_EQ(prop("persist.sys.apn.profile"), "2,lab2,16,0,apn.two,usr2,,3,IPV4V6,1");
  EXPECT_EQ(dwpc_request_set_current_apn_profile(1), 0);
}

TEST_F(DwpcBoard, AnApnChangeIsDoneWholeOrAnsweredAsAFailure) {
  // Four values of 19 bytes: the profile fits, and every view of it changes.
  const std::string l(19, 'l'), u(19, 'u'), p(19, 'p'), a(19, 'a');
  // 19 bytes is the longest value accepted. The property then has 76 characters, within the 91
  // that a property can hold; with the 19-byte password in it, it would have 95.
  ASSERT_EQ(dwpc_request_set_apn_profile(5, l.c_str(), u.c_str(), p.c_str(), a.c_str(), 1), 0);
  int index = 0;
  EXPECT_EQ(dwpc_request_query_current_apn_profile(&index), 0);
  EXPECT_EQ(index, 5);
  EXPECT_EQ(prop("persist.sys.apn.profile"), "5," + l + ",16,0," + a + "," + u + ",,3,IPV6,1");
  static char text[16384];
  ASSERT_EQ(dwpc_request_query_apn_profile(text, sizeof(text)), 0);
  const std::string before = text;
  EXPECT_NE(before.find("5[,]" + l + "[,]" + u + "[,]" + p + "[,]" + a + "[,]1[;]"),
            std::string::npos);

  // A file record too long for the property: 1004, and neither the property nor the file
  // changes.
  ASSERT_EQ(dwpc_request_set_current_apn_profile(1), 0);
  const std::string profileBefore = prop("persist.sys.apn.profile");
  std::string records = before;
  // r3 is the start of record 3 and r4 the "[;]" that ends it, so the replacement keeps the
  // separator.
  size_t r3 = records.find("3[,]");
  size_t r4 = records.find("[;]4[,]");
  ASSERT_NE(r3, std::string::npos);
  ASSERT_NE(r4, std::string::npos);
  records.replace(r3, r4 - r3,
                  "3[,]" + std::string(30, 'L') + "[,]" + std::string(30, 'U') + "[,]pw[,]" +
                      std::string(30, 'A') + "[,]2");
  {
    // Written straight to the file, because the request would refuse values of 30 bytes. The
    // property would need 111 characters, more than the 91 possible. The inner scope closes the
    // stream, so the text is on file before dwps is asked to use it.
    std::ofstream f(kApnFile, std::ios::binary | std::ios::trunc);
    f << records;
  }
  // The profile must be refused as a whole: the three checks after this look at the property, the
  // current index and the file.
  EXPECT_EQ(dwpc_request_set_current_apn_profile(3), dwp::DWP_ERR_GENERIC);
  EXPECT_EQ(prop("persist.sys.apn.profile"), profileBefore);
  EXPECT_EQ(dwpc_request_query_current_apn_profile(&index), 0);
  EXPECT_EQ(index, 1);
  ASSERT_EQ(dwpc_request_query_apn_profile(text, sizeof(text)), 0);
  EXPECT_EQ(std::string(text), records);
  {
    // Puts back the records saved before, since the file is shared with the other tests.
    std::ofstream f(kApnFile, std::ios::binary | std::ios::trunc);
    f << before;
  }
}

// Two ways for dwps to lose track of the data call: its RIL connection drops while the call ends,
// and dwps itself restarts while the call is up. Each time it has to learn the state from the list
// it asks for on connecting.
TEST_F(DwpcBoard, TheDataCallThatIsUpIsAskedForAtEachRilConnection) {
  size_t from = seenCount();
  ASSERT_EQ(dwpc_request_set_pdp_activate_async(1, onActivate), 0);
  Seen s{};
  ASSERT_TRUE(waitSeen(309, from, &s));
  ASSERT_EQ(s.result, 0);
  int active = 0;
  ASSERT_EQ(dwpc_request_query_pdp_activate_status(&active), 0);
  ASSERT_NE(active, 0);

  // The RIL daemon's connection comes back while the call is gone: dwps learns it at once.
  bool connected = false;
  int accepted = 0;
  ASSERT_TRUE(dwptest::rildStatus(&connected, &accepted));
  // The empty list is set before the drop, so it is what dwps is told as soon as it reconnects. No
  // notice is sent, so the 402 below can come only from that query.
  ASSERT_TRUE(rildsim::ctlOk("answer 57 0 i:11 i:0"));
  from = seenCount();
  ASSERT_TRUE(rildsim::ctlOk("drop"));
  ASSERT_TRUE(dwptest::waitRilConnected(accepted));
  ASSERT_TRUE(waitSeen(402, from, &s));
  EXPECT_EQ(s.value, 0);
  EXPECT_EQ(prop("net.mobile"), "0");
  EXPECT_EQ(prop("net.ip"), "");
  EXPECT_EQ(dwpc_request_query_pdp_activate_status(&active), 0);
  EXPECT_EQ(active, 0);

  // dwps restarted while the call is up: its first view is the call.
  ASSERT_TRUE(rildsim::ctlOk("reset"));
  pid_t pid = dwptest::pidOf("dwps");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(dwptest::waitFor(
      [pid] { return dwptest::pidOf("dwps") > 0 && dwptest::pidOf("dwps") != pid; }, 30000));
  // Two things have to happen first: the library reconnects to the new daemon, and the daemon
  // receives the list. Until then the query fails or gives 0.
  EXPECT_TRUE(dwptest::waitFor(
      [&] { return dwpc_request_query_pdp_activate_status(&active) == 0 && active != 0; },
      60000));
  EXPECT_EQ(active, 2);
  // (Its 402 went out before this client was back.)
  EXPECT_EQ(prop("net.mobile"), "1");
  EXPECT_EQ(prop("net.ip"), "10.64.0.2");
  EXPECT_EQ(prop("net.dns1"), "8.8.8.8");
}

// Starts cpe-linkup by hand with a foreign file already in /tmp under a name made from its pid,
// and checks that it still connects and that no client socket has a file there.
TEST_F(DwpcBoard, APlantedClientNameDoesNotCutCpeLinkupOff) {
  // cpe-linkup started here with its pid known before it runs, so another user can plant a
  // file at the name a client socket would once have been bound to.
  const std::string out = "/tmp/cpe-linkup-test.out";
  int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  // The environment is built before the fork, so the child needs only simple system calls before
  // execve; allocating memory there could block on a lock that another thread held.
  std::vector<std::string> env;
  // An inherited value is left out (17 is the length of the name with its "="), so that the entry
  // added below is the only one.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "BOARD_TIME_SCALE=", 17) != 0) env.push_back(*e);
  env.push_back("BOARD_TIME_SCALE=0.05");
  std::vector<char*> envp;
  // These pointers refer to the strings in env, which must therefore not change until the child
  // has been started.
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // The pipe holds the child back until the file is planted. Close-on-exec keeps both ends out of
  // cpe-linkup.
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  // Another request 23 may already be in the log, so only a rise above this count shows the new
  // process at work.
  size_t powerBefore = 0;
  rilLogHas("23 ", &powerBefore);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(127);
    // dup2 makes a descriptor without close-on-exec, so standard output stays open across execve
    // although outFd does not.
    dup2(outFd, 1);
    char* argv[] = {const_cast<char*>("/system/bin/cpe-linkup"), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(go[0]);
  close(outFd);
  // execve keeps the pid, so the number fork returned is the one cpe-linkup will run with.
  const std::string planted = "/tmp/dwp_socket_client_pid" + std::to_string(child);
  int made = runAsShellUser([&] {
    // O_EXCL makes this fail when the name exists already, so success means that the other user
    // really created the file.
    int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd < 0 ? 1 : 0;
  });
  // Only now may the child run on: the file has to be there before cpe-linkup opens its
  // connection.
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  // Ends and reaps the child and removes the planted file; it is called on the skip path as well
  // as at the end.
  auto stop = [&] {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    unlink(planted.c_str());
  };
  if (made == -1) {
    stop();
    GTEST_SKIP() << "no second uid in this board";
  }
  EXPECT_EQ(made, 0) << "uid 2000 could not plant " << planted;

  // Connected: its radio power request reaches the RIL daemon.
  bool powered = dwptest::waitFor(
      [&] {
        size_t n = 0;
        rilLogHas("23 ", &n);
        return n > powerBefore;
      },
      60000);
  std::string text = readText(out);
  EXPECT_TRUE(powered) << text;
  EXPECT_NE(text.find("readerLoop() socket connect success"), std::string::npos) << text;

  // No client of the library, this process or cpe-linkup, has a file for its socket.
  auto clientFiles = [] {
    std::vector<std::string> files;
    DIR* d = opendir("/tmp");
    if (d == nullptr) return files;
    for (struct dirent* e; (e = readdir(d)) != nullptr;) {
      std::string name = e->d_name;
      struct stat st {};
      // Only sockets count, so the planted regular file is not reported; lstat looks at the entry
      // itself and does not follow a link.
      if (name.compare(0, 17, "dwp_socket_client") == 0 &&
          lstat(("/tmp/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        files.push_back(name);
    }
    closedir(d);
    return files;
  };
  EXPECT_EQ(clientFiles(), std::vector<std::string>{});
  stop();
  unlink(out.c_str());
  // Checked again after SIGKILL, which gives cpe-linkup no chance to clean up: a socket file it
  // had created would still be there.
  EXPECT_EQ(clientFiles(), std::vector<std::string>{});
}

// dwpc_init() is not called again: the library has to notice the dead connection and open a new
// one by itself, and callbacks must keep working over it.
TEST_F(DwpcBoard, TheLibraryReconnectsToARestartedDaemon) {
  pid_t pid = dwptest::pidOf("dwps");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Both conditions are needed: between the kill and the restart there is no process at all, and
  // at first the old pid may still be found.
  ASSERT_TRUE(dwptest::waitFor([pid] { return dwptest::pidOf("dwps") > 0 && dwptest::pidOf("dwps") != pid; }, 30000));
  int mode = -1;
  EXPECT_TRUE(dwptest::waitFor(
      [&] { return dwpc_request_query_network_connect_mode(&mode) == 0; }, 60000));
  // Callbacks registered before stay registered.
  ASSERT_TRUE(dwptest::waitRilConnected(0, 30000));
  size_t from = seenCount();
  Seen s{};
  // The notice is repeated about every second, since one sent before the whole path is up again
  // may be lost; a single 403 is enough.
  EXPECT_TRUE(dwptest::waitFor([&] {
    return rildsim::ctlOk("notice 1002") && waitSeen(403, from, &s, 1000);
  }, 30000));
}

}  // namespace
