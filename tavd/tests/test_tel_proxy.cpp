// Telephony library proxy against fake libraries built by the test.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <tav/tav_os.h>

#include "tavd/tel_proxy.h"
#include "test_tel_proxy_fake.h"

namespace {

struct posted_msg {
  uint32_t id;
  std::vector<uint8_t> data;
};

// Filled by the comm channel's dispatcher thread, which outlives the tests: never destroyed.
struct msg_store {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<posted_msg> msgs;
};
msg_store& g_store = *new msg_store;
std::mutex& g_msg_mutex = g_store.mutex;
std::condition_variable& g_msg_cv = g_store.cv;
std::vector<posted_msg>& g_msgs = g_store.msgs;

int32_t capture_handler(uint32_t msg_id, void* data, uint32_t length) {
  std::lock_guard<std::mutex> lock(g_msg_mutex);
  const uint8_t* b = static_cast<const uint8_t*>(data);
  g_msgs.push_back({msg_id, std::vector<uint8_t>(b, b + length)});
  g_msg_cv.notify_all();
  return 0;
}

// Waits for a posted message with the id that satisfies match (generous deadline) and takes
// it out. Messages are posted asynchronously, so later ones of earlier steps may be waiting.
template <typename Match>
bool wait_msg_if(uint32_t id, posted_msg* out, Match match) {
  std::unique_lock<std::mutex> lock(g_msg_mutex);
  auto find = [&] {
    for (auto it = g_msgs.begin(); it != g_msgs.end(); ++it)
      if (it->id == id && match(*it)) return it;
    return g_msgs.end();
  };
  if (!g_msg_cv.wait_for(lock, std::chrono::seconds(20), [&] { return find() != g_msgs.end(); }))
    return false;
  auto it = find();
  *out = *it;
  g_msgs.erase(it);
  return true;
}

bool wait_msg(uint32_t id, posted_msg* out) {
  return wait_msg_if(id, out, [](const posted_msg&) { return true; });
}

tel_msg_state_ind_st state_of(const posted_msg& m) {
  tel_msg_state_ind_st s{};
  if (m.data.size() >= sizeof(s)) memcpy(&s, m.data.data(), sizeof(s));
  return s;
}

// Waits for the telephony state message of a phone with the state.
bool wait_state(uint32_t phone, uint32_t state, posted_msg* out) {
  return wait_msg_if(TEL_MSG_TELEPHONY_STATE_IND, out, [&](const posted_msg& m) {
    return m.data.size() == sizeof(tel_msg_state_ind_st) && state_of(m).phone_id == phone &&
           state_of(m).state == state;
  });
}

class TelProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tp_comm_init(1);
    ASSERT_GE(tp_comm_channel_create("TPM_TEST", capture_handler), 0);
    tp_comm_channel_reg_msg("TPM_TEST", TEL_MSG_TELEPHONY_STATE_IND);
    tp_comm_channel_reg_msg("TPM_TEST", TEL_MSG_URC_IND);
    char tmpl[] = "/tmp/tavd_tel_proxy_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    full_ = dir_ + "/libfake_tel.so";
    lacking_ = dir_ + "/libfake_tel_lacking.so";
    ASSERT_TRUE(fake_tel::build(dir_, "libfake_tel.so", false));
    ASSERT_TRUE(fake_tel::build(dir_, "libfake_tel_lacking.so", true));
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    tpm_reset_for_test();
    ASSERT_TRUE(fake0_.open(full_));
    ASSERT_TRUE(fake1_.open(lacking_));
    fake0_.reset();
    fake1_.reset();
    tpm_set_lib_path_for_test(0, full_.c_str());
    tpm_set_lib_path_for_test(1, lacking_.c_str());
    std::lock_guard<std::mutex> lock(g_msg_mutex);
    g_msgs.clear();
  }

  void TearDown() override {
    tpm_reset_for_test();
    tpm_set_lib_path_for_test(0, nullptr);
    tpm_set_lib_path_for_test(1, nullptr);
    fake0_.close();
    fake1_.close();
  }

  // Starts a phone and consumes its "telephony up" message.
  void start_phone(uint32_t phone) {
    const uint8_t list[1] = {0};
    ASSERT_EQ(tel_phone_cfg_init(phone, list, 1, 0), 0);
    posted_msg m;
    ASSERT_TRUE(wait_state(phone, TEL_STATE_UP, &m));
  }

  static std::string dir_, full_, lacking_;
  fake_tel::control fake0_, fake1_;
};

std::string TelProxy::dir_, TelProxy::full_, TelProxy::lacking_;

TEST_F(TelProxy, BeforeAnyStartEveryCallFails) {
  tel_ati_data_req_st data{};
  EXPECT_EQ(tel_ati_data_send(&data), TPM_ERR_NO_OPER_ID);
  tel_ati_chl_req_st chl{};
  EXPECT_EQ(tel_ati_chl_open(&chl), TPM_ERR_NO_OPER_ID);
  tel_state_query_req_st q{};
  tel_state_query_rsp_st r{};
  EXPECT_EQ(tel_state_query(&q, &r), TPM_ERR_NO_OPER_ID);
  char buf[16];
  EXPECT_EQ(tp_misc_at_cmd_sync_send("AT\r", buf, sizeof(buf), 100, 0), -1);
  // A missing record is reported before the operation id.
  EXPECT_EQ(tel_ati_data_send(nullptr), TPM_ERR_NO_RECORD);
  EXPECT_EQ(tel_init(nullptr), TPM_ERR_NO_RECORD);
}

TEST_F(TelProxy, StartPassesRecordAndPostsStateUp) {
  const uint8_t list[12] = {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  // Lengths above the list's 9 entries are clamped.
  ASSERT_EQ(tel_phone_cfg_init(0, list, 12, 5), 0);
  EXPECT_EQ(fake0_.init_calls(), 1);
  ASSERT_EQ(fake0_.acc_count(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fake0_.acc_value(i), list[i]);
  EXPECT_EQ(fake0_.pri_flag(), 5u);
  posted_msg m;
  ASSERT_TRUE(wait_state(0, TEL_STATE_UP, &m));
  EXPECT_EQ(state_of(m).reserved, 0u);
}

TEST_F(TelProxy, AccessListOfLengthZeroHasOneNode) {
  const uint8_t list[1] = {4};
  ASSERT_EQ(tel_phone_cfg_init(0, list, 0, 0), 0);
  ASSERT_EQ(fake0_.acc_count(), 1);
  EXPECT_EQ(fake0_.acc_value(0), 4u);
}

TEST_F(TelProxy, LiteModeStartsPhoneZeroWithFixedList) {
  ASSERT_EQ(tel_phone_init_by_mode(1 /* lite */), 0);
  ASSERT_EQ(fake0_.acc_count(), 2);
  EXPECT_EQ(fake0_.acc_value(0), 2u);
  EXPECT_EQ(fake0_.acc_value(1), 0u);
  EXPECT_EQ(fake0_.pri_flag(), 0u);
  EXPECT_EQ(fake1_.init_calls(), 0);
  // Mini mode starts nothing.
  tpm_reset_for_test();
  fake0_.reset();
  ASSERT_EQ(tel_phone_init_by_mode(4 /* mini */), 0);
  EXPECT_EQ(fake0_.init_calls(), 0);
}

TEST_F(TelProxy, PhoneStartFailures) {
  const uint8_t list[1] = {0};
  EXPECT_EQ(tel_phone_cfg_init(2, list, 1, 0), -1);
  fake0_.set_init_result(TEL_ERR_REFUSED);
  EXPECT_EQ(tel_phone_cfg_init(0, list, 1, 0), -1);
  tel_init_req_st req{};
  EXPECT_EQ(tel_init(&req), TEL_ERR_REFUSED);
  // A positive non-zero result of the library is a failure too, not an operation id.
  fake0_.set_init_result(3);
  EXPECT_EQ(tel_init(&req), -1);
  EXPECT_EQ(tel_phone_cfg_init(0, list, 1, 0), -1);
}

TEST_F(TelProxy, LoadFailureReleasesThePhone) {
  static const std::string missing = dir_ + "/missing.so";
  tpm_set_lib_path_for_test(0, missing.c_str());
  tel_init_req_st req{};
  req.phone_id = 0;
  EXPECT_EQ(tel_init(&req), -2);
  posted_msg m;
  ASSERT_TRUE(wait_state(0, TEL_STATE_DOWN, &m));
  // The mutex exists now: calls get ids but find no component.
  tel_ati_data_req_st data{};
  EXPECT_EQ(tel_ati_data_send(&data), TPM_ERR_NO_ENTRY);
  req.phone_id = 7;
  EXPECT_EQ(tel_init(&req), -1);
}

TEST_F(TelProxy, ResultsAndMissingEntries) {
  start_phone(0);
  start_phone(1);
  tel_ati_data_req_st data{};
  const char text[] = "AT+CGMR\r";
  data.phone_id = 0;
  data.channel_id = 3;
  data.data = reinterpret_cast<const uint8_t*>(text);
  data.length = sizeof(text) - 1;
  int32_t id = tel_ati_data_send(&data);
  EXPECT_GT(id, 0);
  EXPECT_EQ(data.oper_id, static_cast<uint16_t>(id));
  EXPECT_STREQ(fake0_.last_data(), text);
  EXPECT_EQ(fake0_.last_data_channel(), 3u);
  // A negative library result is passed on.
  fake0_.set_data_result(TEL_ERR_LINK);
  EXPECT_EQ(tel_ati_data_send(&data), TEL_ERR_LINK);
  // Phone 1's library lacks tel_ati_data_send; its other entries still work.
  data.phone_id = 1;
  EXPECT_EQ(tel_ati_data_send(&data), TPM_ERR_NO_ENTRY);
  tel_ati_chl_req_st chl{};
  chl.phone_id = 1;
  chl.channel_id = 3;
  EXPECT_GT(tel_ati_chl_open(&chl), 0);
  EXPECT_EQ(fake1_.chl_open_calls(), 1);
  // No component for the phone.
  chl.phone_id = 2;
  EXPECT_EQ(tel_ati_chl_open(&chl), TPM_ERR_NO_ENTRY);
  // No response record for a synchronous send.
  tel_ati_sync_cmd_req_st sreq{};
  EXPECT_EQ(tel_ati_sync_cmd_send(&sreq, nullptr), TPM_ERR_NO_RECORD);
}

TEST_F(TelProxy, StateQueryFallsBackToStateZero) {
  tel_state_query_req_st q{};
  tel_state_query_rsp_st r{};
  start_phone(0);
  q.phone_id = 0;
  r.state = 99;
  EXPECT_GT(tel_state_query(&q, &r), 0);
  EXPECT_EQ(r.state, static_cast<uint32_t>(TEL_STATE_UP));
  // Phone 1 not loaded yet: state 0 with an operation id.
  q.phone_id = 1;
  r.state = 99;
  int32_t id = tel_state_query(&q, &r);
  EXPECT_GT(id, 0);
  EXPECT_EQ(r.state, 0u);
  // Loaded, but its library lacks the entry: state 0 as well.
  start_phone(1);
  r.state = 99;
  EXPECT_GT(tel_state_query(&q, &r), 0);
  EXPECT_EQ(r.state, 0u);
}

TEST_F(TelProxy, OperationIdsStartAtOneAndSkipZero) {
  start_phone(0);  // tel_init took id 1
  tel_ati_chl_req_st chl{};
  EXPECT_EQ(tel_ati_chl_open(&chl), 2);
  int32_t last = 2;
  for (int i = 0; i < 65533; ++i) last = tel_ati_chl_open(&chl);
  EXPECT_EQ(last, 65535);
  EXPECT_EQ(tel_ati_chl_open(&chl), 1);
  EXPECT_EQ(chl.oper_id, 1);
  EXPECT_EQ(tel_ati_chl_open(&chl), 2);
}

TEST_F(TelProxy, SyncSendsAlwaysEndInZero) {
  start_phone(0);
  fake0_.add_reply("ATI\r", "FILL", 0);
  fake0_.add_reply("AT+CGMR\r", "\r\nV1\r\n\r\nOK\r\n", 0);
  fake0_.add_reply("AT+FAIL\r", "", TEL_ERR_FAIL);
  char buf[32];
  memset(buf, 'y', sizeof(buf));
  EXPECT_EQ(tp_misc_at_cmd_sync_send("ATI\r", buf, sizeof(buf), 1000, 0), 0);
  EXPECT_EQ(buf[sizeof(buf) - 1], '\0');
  EXPECT_EQ(std::string(buf), std::string(sizeof(buf) - 1, 'X'));
  EXPECT_EQ(fake0_.last_timeout(), 1000u);

  memset(buf, 'y', sizeof(buf));
  EXPECT_EQ(tp_misc_at_cmd_sync_send_on_channel(9, "ATI\r", buf, sizeof(buf), 0, 0), 0);
  EXPECT_EQ(buf[sizeof(buf) - 1], '\0');
  EXPECT_EQ(fake0_.last_sync_channel(), 9u);

  EXPECT_EQ(tp_misc_at_cmd_sync_send("AT+CGMR\r", buf, sizeof(buf), 1000, 0), 0);
  EXPECT_STREQ(buf, "\r\nV1\r\n\r\nOK\r\n");
  EXPECT_EQ(tp_misc_at_cmd_sync_send("AT+FAIL\r", buf, sizeof(buf), 1000, 0), -1);
  EXPECT_EQ(tp_misc_at_cmd_sync_send(nullptr, buf, sizeof(buf), 1000, 0), -1);
  EXPECT_EQ(tp_misc_at_cmd_sync_send("ATI\r", nullptr, sizeof(buf), 1000, 0), -1);
}

int32_t g_caller_post_calls = 0;
int32_t caller_post(uint32_t msg_id, void* data, uint32_t length) {
  (void)msg_id;
  (void)data;
  (void)length;
  ++g_caller_post_calls;
  return 0;
}

TEST_F(TelProxy, MessagePostStampsPhoneId) {
  start_phone(1);
  // The library posts a URC through the entry the proxy gave it; the phone id is stamped.
  char msg[sizeof(tel_msg_urc_ind_st) + 8] = {};
  uint32_t wrong = 0x55;
  memcpy(msg, &wrong, 4);
  memcpy(msg + sizeof(tel_msg_urc_ind_st), "+URC\r\n", 7);
  EXPECT_EQ(fake1_.post(TEL_MSG_URC_IND, msg, sizeof(msg)), 0);
  posted_msg m;
  ASSERT_TRUE(wait_msg(TEL_MSG_URC_IND, &m));
  ASSERT_EQ(m.data.size(), sizeof(msg));
  uint32_t phone;
  memcpy(&phone, m.data.data(), 4);
  EXPECT_EQ(phone, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(m.data.data()) + 8, "+URC\r\n");
  // Too short: refused with 0, nothing posted.
  EXPECT_EQ(tpm_ph1_msg_post(TEL_MSG_URC_IND, msg, 4), 0);

  // A caller's own post entry takes the library's messages.
  tel_init_req_st req{};
  req.phone_id = 0;
  req.msg_post = caller_post;
  ASSERT_GT(tel_init(&req), 0);
  ASSERT_TRUE(wait_state(0, TEL_STATE_UP, &m));
  EXPECT_EQ(fake0_.post(TEL_MSG_URC_IND, msg, sizeof(msg)), 0);
  EXPECT_EQ(g_caller_post_calls, 1);
}

TEST_F(TelProxy, ReleaseUnloadsAndPostsStateDown) {
  start_phone(0);
  tel_release_req_st rel{};
  rel.phone_id = 0;
  EXPECT_GT(tel_release(&rel), 0);
  posted_msg m;
  ASSERT_TRUE(wait_state(0, TEL_STATE_DOWN, &m));
  tel_ati_chl_req_st chl{};
  EXPECT_EQ(tel_ati_chl_open(&chl), TPM_ERR_NO_ENTRY);
  rel.phone_id = 5;
  EXPECT_EQ(tel_release(&rel), TPM_ERR_NO_ENTRY);
  // A released phone starts again.
  start_phone(0);
  EXPECT_GT(tel_ati_chl_open(&chl), 0);
}

}  // namespace
