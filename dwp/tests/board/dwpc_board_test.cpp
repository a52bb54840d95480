// libdwpc against dwps and rild-sim in a board: request functions end to end, unsolicited
// callbacks, time-outs, connect mode, APN profiles and data calls.
#include <cutils/properties.h>
#include <dwp/dwp_records.h>
#include <dwpc.h>
#include <gtest/gtest.h>
#include <rildsim/ctl.h>
#include <rildsim/script.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board_client.h"

namespace {

// Callbacks seen: {id or tag, first parameter word or -1, result}.
struct Seen {
  int tag;
  int value;
  int second;
  int result;
};
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Seen> g_seen;

void record(int tag, void* params, int result, int words) {
  Seen s{tag, -1, -1, result};
  if (params != nullptr && words >= 1) std::memcpy(&s.value, params, 4);
  if (params != nullptr && words >= 2) std::memcpy(&s.second, static_cast<char*>(params) + 4, 4);
  std::lock_guard<std::mutex> l(g_mutex);
  g_seen.push_back(s);
  g_cv.notify_all();
}

void on402(void* p, int r) { record(402, p, r, 1); }
void on403(void* p, int r) { record(403, p, r, 0); }
void on404(void* p, int r) { record(404, p, r, 2); }
void on407(void* p, int r) { record(407, p, r, 1); }
void onActivate(void* p, int r) { record(309, p, r, 0); }
void onDeactivate(void* p, int r) { record(310, p, r, 0); }
void onSearch(void* p, int r) {
  int found = p != nullptr && std::strstr(static_cast<char*>(p), "[,]Simnet[,]") ? 1 : 0;
  record(301, &found, r, 1);
}

// Waits for a callback of tag after index `from`; its entry.
bool waitSeen(int tag, size_t from, Seen* out, int timeout_ms = 20000) {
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

bool rilLogHas(const std::string& prefix, size_t* count = nullptr) {
  size_t n = 0;
  for (const auto& l : rildsim::requestLog())
    if (l.compare(0, prefix.size(), prefix) == 0) ++n;
  if (count) *count = n;
  return n > 0;
}

class DwpcBoard : public ::testing::Test {
 protected:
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
    ASSERT_TRUE(dwptest::waitFor([&] { return dwpc_request_query_network_connect_mode(&v) == 0; }));
  }
  void SetUp() override { ASSERT_TRUE(rildsim::ctlOk("reset")); }
};

TEST_F(DwpcBoard, RadioRequestsEndToEnd) {
  int status = -1;
  EXPECT_EQ(dwpc_request_query_sim_status(&status), 0);
  EXPECT_EQ(status, 1);
  int level = -1, value = -1;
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

  size_t from = seenCount();
  EXPECT_EQ(dwpc_request_search_plmn_async(onSearch), 0);
  Seen seen{};
  ASSERT_TRUE(waitSeen(301, from, &seen));
  EXPECT_EQ(seen.result, 0);
  EXPECT_EQ(seen.value, 1);
}

TEST_F(DwpcBoard, WrongPinGivesTriesAndNoLogHoldsIt) {
  ASSERT_TRUE(rildsim::ctlOk("answer 2 3 i:1 i:2"));
  int tries = -1;
  EXPECT_EQ(dwpc_request_enter_sim_pin("4711", &tries), dwp::DWP_ERR_PASSWORD_INCORRECT);
  EXPECT_EQ(tries, 2);
  EXPECT_FALSE(dwptest::logContains("4711"));
}

TEST_F(DwpcBoard, UnservedIdTimesOutAndALateAnswerIsDropped) {
  int v = 0;
  EXPECT_EQ(dwpc_request_query_battery_level(&v), dwp::DWP_E_TIMEOUT);
  EXPECT_EQ(dwpc_request_query_network_connect_mode(&v), 0);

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
  ASSERT_TRUE(rildsim::ctlOk("notice 1009" + dwptest::fourteenInts(12, 0, 0)));
  Seen s{};
  ASSERT_TRUE(waitSeen(404, from, &s));
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.value, 4);
  EXPECT_EQ(s.second, 89);
  ASSERT_TRUE(rildsim::ctlOk("notice 1002"));
  ASSERT_TRUE(waitSeen(403, from, &s));
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.value, -1);  // no parameters
}

TEST_F(DwpcBoard, ConnectModeIsAnsweredThenAnnounced) {
  size_t from = seenCount();
  EXPECT_EQ(dwpc_request_set_network_connect_mode(1), 0);
  Seen s{};
  ASSERT_TRUE(waitSeen(407, from, &s));
  EXPECT_EQ(s.value, 1);
  int mode = -1;
  EXPECT_EQ(dwpc_request_query_network_connect_mode(&mode), 0);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(prop("persist.sys.ps.connect_mode"), "1");

  from = seenCount();
  EXPECT_EQ(dwpc_request_set_network_connect_mode(5), 0);
  ASSERT_TRUE(waitSeen(407, from, &s));
  EXPECT_EQ(s.value, 5);
  EXPECT_EQ(prop("persist.sys.ps.connect_mode"), "1");
  EXPECT_EQ(dwpc_request_set_network_connect_mode(0), 0);
  EXPECT_EQ(dwpc_request_query_network_connect_mode(&mode), 0);
  EXPECT_EQ(mode, 0);
}

TEST_F(DwpcBoard, ApnProfilesFileAndCurrentProfile) {
  static char text[16384];
  ASSERT_EQ(dwpc_request_query_apn_profile(text, sizeof(text)), 0);
  std::string before = text;
  ASSERT_EQ(before.substr(0, 9), "1[,]kvnet");  // seeded from the image's default

  EXPECT_EQ(dwpc_request_set_apn_profile(3, "lab", "usr", "pw3", "apn.three", 0), 0);
  ASSERT_EQ(dwpc_request_query_apn_profile(text, sizeof(text)), 0);
  std::string after = text;
  std::string rec3 = "3[,]lab[,]usr[,]pw3[,]apn.three[,]0[;]";
  size_t at = after.find(rec3);
  ASSERT_NE(at, std::string::npos) << after;
  // Only the third record changed.
  size_t b1 = before.find("3[,]");
  size_t b4 = before.find("[;]4[,]");
  ASSERT_NE(b1, std::string::npos);
  EXPECT_EQ(after.substr(0, at), before.substr(0, b1));
  EXPECT_EQ(after.substr(at + rec3.size() - 3), before.substr(b4));
  EXPECT_EQ(prop("persist.sys.apn.profile"), "3,lab,16,0,apn.three,usr,pw3,3,IP,1");
  int index = 0;
  EXPECT_EQ(dwpc_request_query_current_apn_profile(&index), 0);
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(dwptest::logContains("pw3"));

  // An index outside 1..5 takes record 1's values and keeps its own number.
  EXPECT_EQ(dwpc_request_set_current_apn_profile(9), 0);
  EXPECT_EQ(dwpc_request_query_current_apn_profile(&index), 0);
  EXPECT_EQ(index, 9);
  EXPECT_EQ(prop("persist.sys.apn.profile"), "9,kvnet,16,0,kvnet,guest,guest,3,IPV4V6,1");

  // Values that are too long or would break the file change nothing.
  EXPECT_EQ(dwpc_request_set_apn_profile(2, std::string(20, 'x').c_str(), "", "", "a", 0),
            dwp::DWP_ERR_GENERIC);
  EXPECT_EQ(dwpc_request_set_apn_profile(2, "a[;]b", "", "", "a", 0), dwp::DWP_ERR_GENERIC);
  ASSERT_EQ(dwpc_request_query_apn_profile(text, sizeof(text)), 0);
  EXPECT_EQ(std::string(text), after);
  EXPECT_EQ(dwpc_request_set_current_apn_profile(1), 0);
}

TEST_F(DwpcBoard, DataCallSetUpListNoticesAndTeardown) {
  EXPECT_EQ(dwpc_request_set_current_apn_profile(1), 0);
  size_t from = seenCount();
  ASSERT_EQ(dwpc_request_set_pdp_activate_async(1, onActivate), 0);
  Seen s{};
  ASSERT_TRUE(waitSeen(309, from, &s));
  EXPECT_EQ(s.result, 0);
  ASSERT_TRUE(waitSeen(402, from, &s));
  EXPECT_EQ(s.value, 1);
  // The set-up request carries the current profile's fields.
  EXPECT_TRUE(rilLogHas("27 ")) ;
  bool sawProfile = false;
  for (const auto& l : rildsim::requestLog())
    if (l.find(" i:8 s:16 s:0 s:kvnet s:guest s:guest s:3 s:IPV4V6 i:1") != std::string::npos)
      sawProfile = true;
  EXPECT_TRUE(sawProfile);
  EXPECT_EQ(prop("net.ip"), "10.64.0.2");
  EXPECT_EQ(prop("net.dns1"), "8.8.8.8");
  EXPECT_EQ(prop("net.dns2"), "8.8.4.4");
  EXPECT_EQ(prop("net.mobile"), "1");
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
  from = seenCount();
  ASSERT_TRUE(rildsim::ctlOk("notice 1010 i:11 i:0"));
  ASSERT_TRUE(waitSeen(402, from, &s));
  EXPECT_EQ(s.value, 0);
  EXPECT_EQ(prop("net.mobile"), "0");
  EXPECT_EQ(prop("net.ip"), "");
  // The call the network ended no longer reads active.
  EXPECT_EQ(dwpc_request_query_pdp_activate_status(&active), 0);
  EXPECT_EQ(active, 0);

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
  ASSERT_EQ(dwpc_request_set_pdp_activate_async(1, onActivate), 0);
  Seen s{};
  ASSERT_TRUE(waitSeen(309, from, &s));
  EXPECT_EQ(s.result, dwp::DWP_ERR_GENERIC);
}

TEST_F(DwpcBoard, TheLibraryReconnectsToARestartedDaemon) {
  pid_t pid = dwptest::pidOf("dwps");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(dwptest::waitFor([pid] { return dwptest::pidOf("dwps") > 0 && dwptest::pidOf("dwps") != pid; }, 30000));
  int mode = -1;
  EXPECT_TRUE(dwptest::waitFor(
      [&] { return dwpc_request_query_network_connect_mode(&mode) == 0; }, 60000));
  // Callbacks registered before stay registered.
  ASSERT_TRUE(dwptest::waitRilConnected(0, 30000));
  size_t from = seenCount();
  Seen s{};
  EXPECT_TRUE(dwptest::waitFor([&] {
    return rildsim::ctlOk("notice 1002") && waitSeen(403, from, &s, 1000);
  }, 30000));
}

}  // namespace
