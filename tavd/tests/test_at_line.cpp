// Line handler: table matching, the extension table registry, dispatch order and the result
// rules of single and concatenated lines, against a fake telephony library.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tav/tav_os.h>

#include "tavd/at_line.h"
#include "tavd/channel.h"
#include "tavd/response.h"
#include "tavd/tel_proxy.h"
#include "test_tel_proxy_fake.h"

namespace {

// ---- Handlers that record how they were called ------------------------------------------------
struct call_rec {
  // Which of the row's three handlers ran: "set", "read" or "test", or "pass" for pass_set.
  std::string kind;
  std::string param;
};
std::vector<call_rec> g_calls;
// What the recording handlers return after a successful answer; b_set reads it too, to decide
// whether it passes the command on.
int32_t g_result = 0;
std::string g_reply = "\r\nR\r\n";

// With an empty g_reply nothing is attached to rsp and g_result comes back alone. Otherwise a
// failure to store the reply turns the result into -1.
int32_t answer(atiext_at_rsp_st* rsp) {
  if (g_reply.empty()) return g_result;
  return return_specified_string(rsp, g_reply.c_str()) == 0 ? g_result : -1;
}
int32_t rec_set(atiext_at_rsp_st* rsp, char* param) {
  g_calls.push_back({"set", param});
  return answer(rsp);
}
int32_t rec_read(atiext_at_rsp_st* rsp) {
  g_calls.push_back({"read", ""});
  return answer(rsp);
}
int32_t rec_test(atiext_at_rsp_st* rsp) {
  g_calls.push_back({"test", ""});
  return answer(rsp);
}
// Leaves an answer although it reports the command as unfinished, which shows that answers of
// passing rows are kept as well.
int32_t pass_set(atiext_at_rsp_st* rsp, char*) {
  g_calls.push_back({"pass", ""});
  return_specified_string(rsp, "\r\nP\r\n");
  return ATIEXT_NOT_FINISHED;
}

// AT+TWO appears twice so that the second row runs after the first passes. A null handler stands
// for a form the row does not offer, and the all-null row ends the table.
const atiext_at_cmd_tbl_st kRecTable[] = {
    {"AT+XT", rec_set, rec_read, rec_test},
    {"ATE", rec_set, nullptr, nullptr},
    {"AT&F", rec_set, nullptr, nullptr},
    {"ATS4", rec_set, rec_read, nullptr},
    {"ATD", rec_set, nullptr, nullptr},
    {"AT+TWO", pass_set, nullptr, nullptr},
    {"AT+TWO", rec_set, nullptr, nullptr},
    {"AT+PASS", pass_set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

std::vector<std::string> texts(atiext_at_node_st* list) {
  std::vector<std::string> out;
  for (atiext_at_node_st* n = list; n != nullptr; n = n->next) out.emplace_back(n->str, n->len);
  return out;
}

struct match_case {
  std::string cmd;
  int32_t rc;
  std::vector<std::string> calls;  // "kind:param"
};

// The parameter is everything after the name and its '=', with the '\r' still on it: "AT+XT=5,6\r"
// gives "5,6\r" and a bare "ATE\r" gives "\r". Names match without regard to case, and AT+XTY must
// not be taken for AT+XT. For AT+TWO both rows run, the first passing and the second finishing, so
// the result is 0.
TEST(AtLineMatch, HandlerSelection) {
  const std::vector<match_case> cases = {
      {"AT+XT=5,6\r", 0, {"set:5,6\r"}},
      {"AT+XT?\r", 0, {"read:"}},
      {"AT+XT=?\r", 0, {"test:"}},
      {"AT+XT\r", 0, {"set:\r"}},
      {"at+xt=1\r", 0, {"set:1\r"}},
      {"ATE0\r", 0, {"set:0\r"}},
      {"ATE\r", 0, {"set:\r"}},
      {"ate1\r", 0, {"set:1\r"}},
      {"AT&F\r", 0, {"set:\r"}},
      {"AT&f0\r", 0, {"set:0\r"}},
      {"ATS4=7\r", 0, {"set:7\r"}},
      {"ATS4?\r", 0, {"read:"}},
      {"ATD123;\r", 0, {"set:123;\r"}},
      {"ATE?\r", 1, {}},  // empty read handler counts as not finished
      {"AT+XTY\r", -1, {}},
      {"ATV1\r", -1, {}},
      {"AT+TWO\r", 0, {"pass:", "set:\r"}},
      {"AT+PASS=1\r", 1, {"pass:"}},
  };
  for (const match_case& c : cases) {
    g_calls.clear();
    g_result = 0;
    // A fresh writable copy for each case, because a handled command is overwritten with zeros.
    std::string cmd = c.cmd;
    atiext_at_node_st* rsp = nullptr;
    int32_t rc = sc_atiext_find_and_excute_at_cmd(cmd.data(), static_cast<uint32_t>(cmd.size()),
                                                  kRecTable, &rsp);
    EXPECT_EQ(rc, c.rc) << c.cmd;
    std::vector<std::string> calls;
    for (const call_rec& r : g_calls) calls.push_back(r.kind + ":" + r.param);
    EXPECT_EQ(calls, c.calls) << c.cmd;
    // A handled command is cleared; any other is left as it was.
    if (rc == 0) {
      EXPECT_EQ(cmd, std::string(c.cmd.size(), '\0')) << c.cmd;
    } else {
      EXPECT_EQ(cmd, c.cmd) << c.cmd;
    }
    // Every run row's answer is in the list, in order.
    EXPECT_EQ(texts(rsp).size(), c.calls.size()) << c.cmd;
    dt_at_free_node_list(&rsp);
  }
}

// A response is added to the list from 1 up to 3071 bytes. Lengths 0 and 3072 add no node, yet the
// command still counts as handled with result 0.
TEST(AtLineMatch, ResponseLengthsAndBadInput) {
  g_result = 0;
  struct len_case {
    size_t len;
    bool added;
  };
  for (const len_case& c : {len_case{0, false}, len_case{1, true}, len_case{3071, true},
                            len_case{3072, false}}) {
    g_reply.assign(c.len, 'r');
    std::string cmd = "AT+XT\r";
    atiext_at_node_st* rsp = nullptr;
    EXPECT_EQ(sc_atiext_find_and_excute_at_cmd(cmd.data(), 6, kRecTable, &rsp), 0);
    EXPECT_EQ(rsp != nullptr, c.added) << c.len;
    if (rsp != nullptr) {
      EXPECT_EQ(rsp->len, c.len);
      EXPECT_EQ(rsp->str[rsp->len], '\0');
    }
    dt_at_free_node_list(&rsp);
  }
  // g_reply is shared by the tests in this program, so its usual text is put back.
  g_reply = "\r\nR\r\n";
  char cmd[] = "AT+XT\r";
  atiext_at_node_st* rsp = nullptr;
  EXPECT_EQ(sc_atiext_find_and_excute_at_cmd(cmd, 6, nullptr, &rsp), -1);
  // A length of 2 covers only "AT", too short to name a command.
  EXPECT_EQ(sc_atiext_find_and_excute_at_cmd(cmd, 2, kRecTable, &rsp), -1);
  EXPECT_EQ(sc_atiext_find_and_excute_at_cmd(nullptr, 6, kRecTable, &rsp), -1);
}

TEST(AtLineMatch, ReturnSpecifiedString) {
  atiext_at_rsp_st rsp{nullptr, 0};
  ASSERT_EQ(return_specified_string(&rsp, "\r\nOK\r\n"), 0);
  EXPECT_EQ(rsp.len, 6);
  EXPECT_EQ(std::string(rsp.str, rsp.len), "\r\nOK\r\n");
  // The stored string is a heap copy that belongs to the caller.
  free(rsp.str);
  EXPECT_EQ(return_specified_string(nullptr, "x"), -1);
  EXPECT_EQ(return_specified_string(&rsp, nullptr), -1);
}

// ---- Registry and dispatch (channels and a fake library for phone 0) ----------------------------
constexpr uint8_t kChannel = 5;

std::string g_tag;
int32_t tag_set(atiext_at_rsp_st* rsp, char*) {
  return return_specified_string(rsp, g_tag.c_str()) == 0 ? 0 : -1;
}
int32_t a_set(atiext_at_rsp_st* rsp, char*) { return return_specified_string(rsp, "A"); }
// Passes without leaving an answer, unlike pass_set, so what follows in the list can only come
// from another table.
int32_t b_set(atiext_at_rsp_st* rsp, char*) {
  if (g_result == ATIEXT_NOT_FINISHED) return ATIEXT_NOT_FINISHED;
  return return_specified_string(rsp, "B");
}
// Information text and final OK in one string: a single command returns it whole, while in a
// concatenated line the OK has to be split off.
int32_t ok_set(atiext_at_rsp_st* rsp, char*) {
  return return_specified_string(rsp, "\r\n+XOK: 1\r\n\r\nOK\r\n");
}
int32_t err_set(atiext_at_rsp_st* rsp, char*) {
  return return_specified_string(rsp, "\r\n+CME ERROR: 3\r\n");
}

const atiext_at_cmd_tbl_st kTableA[] = {{"AT+XORD", a_set, nullptr, nullptr},
                                        {nullptr, nullptr, nullptr, nullptr}};
const atiext_at_cmd_tbl_st kTableB[] = {{"AT+XORD", b_set, nullptr, nullptr},
                                        {nullptr, nullptr, nullptr, nullptr}};
const atiext_at_cmd_tbl_st kTableCmds[] = {{"AT+XOK", ok_set, nullptr, nullptr},
                                           {"AT+XERR", err_set, nullptr, nullptr},
                                           {"AT+XTAG", tag_set, nullptr, nullptr},
                                           {nullptr, nullptr, nullptr, nullptr}};

class AtLineDispatch : public ::testing::Test {
 protected:
  // Runs once for the suite. The channel layer comes up first, then the fake library is built, and
  // its path must be set before tel_phone_lite_mode_init so that phone 0 loads the fake.
  static void SetUpTestSuite() {
    tp_comm_init(1);
    ASSERT_EQ(tp_atiext_init(), 0);
    char tmpl[] = "/tmp/tavd_at_line_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lib_ = dir_ + "/libfake_tel.so";
    ASSERT_TRUE(fake_tel::build(tmpl, "libfake_tel.so", false));
    ASSERT_TRUE(fake_.open(lib_));
    tpm_set_lib_path_for_test(0, lib_.c_str());
    ASSERT_EQ(tel_phone_lite_mode_init(), 0);
    // The telephony-up message registers the modem response callback; let that finish
    // before the tests (and the process) go on.
    for (int i = 0; i < 2000 && fake_.callback() == nullptr; ++i) usleep(10000);
    ASSERT_NE(fake_.callback(), nullptr);
    // Starts at a value that is no phone, so a call that succeeds without writing it is caught by
    // the check for 0.
    uint32_t phone = 9;
    ASSERT_EQ(tp_atiext_get_current_phone_id(kChannel, &phone), 0);
    ASSERT_EQ(phone, 0u);
  }

  static void TearDownTestSuite() {
    // The error_code form does not throw, so a failed clean-up cannot end the test run.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    fake_.reset();
    g_result = 0;
    g_calls.clear();
    // The channel's queue outlives a test; answers left there would show up in the next one.
    drain();
    atiext_set_cmee_mode(ATIEXT_CMEE_NUMERIC);
  }

  void TearDown() override {
    // Removes only phone 0 tables registered through reg(). Tests that register directly, or for
    // phone 1, remove those themselves.
    for (int32_t slot : slots_) tp_atiext_unregister_ext_at_cmd(static_cast<uint32_t>(slot), 0);
    slots_.clear();
    dt_at_set_concat_sync_timeout_ms(ATIEXT_CONCAT_SYNC_TIMEOUT_MS);
    atiext_set_cmee_mode(ATIEXT_CMEE_NUMERIC);
  }

  int32_t reg(const atiext_at_cmd_tbl_st* tbl) {
    int32_t slot = tp_atiext_register_ext_at_cmd(tbl, 0);
    if (slot >= 0) slots_.push_back(slot);
    return slot;
  }

  // Texts queued on the channel's local response queue, oldest first; the queue is emptied.
  static std::vector<std::string> drain() {
    std::vector<std::string> out;
    // Each taken node must be released. The text starts at offset within the data and is copied by
    // length.
    while (atiext_buffer_node_t* n =
               dt_take_first_node_in_queue(kChannel, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE)) {
      out.emplace_back(reinterpret_cast<char*>(n->data) + n->offset, n->length);
      dt_release_taken_node(kChannel, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE, n, 1);
    }
    return out;
  }

  // Sends the line through the whole dispatch path on kChannel; the answers are then collected
  // with drain().
  static int32_t line(const std::string& text) {
    return dt_at_handle_cmd_line(text.data(), static_cast<uint32_t>(text.size()), kChannel);
  }

  static std::string dir_, lib_;
  static fake_tel::control fake_;
  std::vector<int32_t> slots_;
};

std::string AtLineDispatch::dir_, AtLineDispatch::lib_;
fake_tel::control AtLineDispatch::fake_;

TEST_F(AtLineDispatch, RegistryLimitsAndMessages) {
  EXPECT_EQ(tp_atiext_register_ext_at_cmd(nullptr, 0), -1);
  EXPECT_EQ(tp_atiext_register_ext_at_cmd(kTableA, 2), -1);
  // Slots are handed out from 0 upwards until all ATIEXT_EXT_AT_TBL_NUM are used, and the next
  // registration fails.
  for (int32_t i = 0; i < ATIEXT_EXT_AT_TBL_NUM; ++i) EXPECT_EQ(reg(kTableA), i);
  EXPECT_EQ(tp_atiext_register_ext_at_cmd(kTableA, 0), -1);  // full
  // Phone 1 has its own slots.
  int32_t p1 = tp_atiext_register_ext_at_cmd(kTableA, 1);
  EXPECT_EQ(p1, 0);
  EXPECT_EQ(tp_atiext_unregister_ext_at_cmd(0, 1), 0);

  EXPECT_EQ(tp_atiext_unregister_ext_at_cmd(ATIEXT_EXT_AT_TBL_NUM, 0), -1);
  EXPECT_EQ(tp_atiext_unregister_ext_at_cmd(5, 2), -1);
  EXPECT_EQ(tp_atiext_unregister_ext_at_cmd(5, 0), 0);
  EXPECT_EQ(tp_atiext_unregister_ext_at_cmd(5, 0), -1);  // already empty
  EXPECT_EQ(tp_atiext_unregister_ext_at_cmd(7, 0), 0);
  // The lowest empty slot is taken again.
  EXPECT_EQ(tp_atiext_register_ext_at_cmd(kTableA, 0), 5);
  // Slots 5 and 7 are still listed in slots_ from the loop above, so TearDown frees them although
  // these calls bypass reg().
  EXPECT_EQ(tp_atiext_register_ext_at_cmd(kTableA, 0), 7);
}

// The table registered last is asked first: B answers while it finishes the command, and A only
// gets it when B passes.
TEST_F(AtLineDispatch, LaterTableShadowsEarlierAndPassesOn) {
  ASSERT_GE(reg(kTableA), 0);
  ASSERT_GE(reg(kTableB), 0);
  auto run = [](int32_t* rc) {
    // Built anew on each call, because a handled command is cleared in place.
    char cmd[] = "AT+XORD\r";
    atiext_at_node_st* rsp = nullptr;
    *rc = dt_at_handle_ext_cmd(cmd, sizeof(cmd) - 1, &rsp, kChannel);
    std::vector<std::string> t = texts(rsp);
    dt_at_free_node_list(&rsp);
    return t;
  };
  int32_t rc = -9;
  EXPECT_EQ(run(&rc), std::vector<std::string>({"B"}));
  EXPECT_EQ(rc, 0);
  g_result = ATIEXT_NOT_FINISHED;  // B passes: A answers
  EXPECT_EQ(run(&rc), std::vector<std::string>({"A"}));
  EXPECT_EQ(rc, 0);
  // Tables of the other phone are not consulted; the built-in table knows no such row.
  slots_.clear();
  tp_atiext_unregister_ext_at_cmd(0, 0);
  tp_atiext_unregister_ext_at_cmd(1, 0);
  // Registered for phone 1 while kChannel belongs to phone 0, so the command must find no row.
  ASSERT_EQ(tp_atiext_register_ext_at_cmd(kTableA, 1), 0);
  EXPECT_TRUE(run(&rc).empty());
  EXPECT_EQ(rc, -1);
  tp_atiext_unregister_ext_at_cmd(0, 1);
  // A channel outside the table has no phone.
  char cmd[] = "AT+XORD\r";
  atiext_at_node_st* rsp = nullptr;
  EXPECT_EQ(dt_at_handle_ext_cmd(cmd, sizeof(cmd) - 1, &rsp, 81), -1);
  EXPECT_EQ(dt_at_handle_ext_cmd(nullptr, 3, &rsp, kChannel), -1);
}

// A single command unknown to tavd goes out through the data call and not the synchronous one. The
// local queue stays empty, since tavd itself has nothing to answer.
TEST_F(AtLineDispatch, SingleUnknownCommandGoesOutAsynchronously) {
  EXPECT_EQ(line("AT+CGMR\r"), 0);
  EXPECT_EQ(fake_.data_calls(), 1);
  EXPECT_STREQ(fake_.last_data(), "AT+CGMR\r");
  EXPECT_EQ(fake_.last_data_channel(), kChannel);
  EXPECT_GE(fake_.chl_open_calls(), 1);
  EXPECT_EQ(fake_.sync_calls(), 0);
  EXPECT_TRUE(drain().empty());
  // After the "AT" prefix the command reaches the modem as the client typed it.
  EXPECT_EQ(line("at+cgmr=\"a;b\"\r"), 0);
  // Only the "AT" is put in upper case. The ';' inside the quotes does not split the line, so it
  // still goes out as one command.
  EXPECT_STREQ(fake_.last_data(), "AT+cgmr=\"a;b\"\r");
}

TEST_F(AtLineDispatch, SingleHandledCommandIsAnsweredWhole) {
  ASSERT_GE(reg(kTableCmds), 0);
  EXPECT_EQ(line("AT+XOK\r"), 0);
  // One queue entry holds both parts; a single command's answer is not split at the final OK.
  EXPECT_EQ(drain(), std::vector<std::string>({"\r\n+XOK: 1\r\n\r\nOK\r\n"}));
  EXPECT_EQ(fake_.data_calls(), 0);
}

// Each malformed line must return -1 and queue exactly one error in the form that the current mode
// prescribes.
TEST_F(AtLineDispatch, ErrorResponseFollowsCmeeMode) {
  struct mode_case {
    uint8_t mode;
    const char* text;
  };
  for (const mode_case& m : {mode_case{ATIEXT_CMEE_PLAIN, "\r\nERROR\r\n"},
                             mode_case{ATIEXT_CMEE_NUMERIC, "\r\n+CME ERROR: 100\r\n"},
                             mode_case{ATIEXT_CMEE_TEXT, "\r\n+CME ERROR: unknown\r\n\r\n"}}) {
    ASSERT_EQ(atiext_set_cmee_mode(m.mode), 0);
    for (const char* bad : {"ATE 1\r", "+++\r", "AT&1\r", "ATE0\x1a", "ATD1;E0\r"}) {
      EXPECT_EQ(line(bad), -1) << bad;
      EXPECT_EQ(drain(), std::vector<std::string>({m.text})) << bad;
    }
    // A send the library refuses is answered with the same error.
    fake_.set_data_result(TEL_ERR_LINK);
    EXPECT_EQ(line("AT+CGMR\r"), -1);
    EXPECT_EQ(drain(), std::vector<std::string>({m.text}));
    fake_.set_data_result(0);
  }
  // None of these lines may reach the synchronous call, not even "ATD1;E0", which is refused as a
  // whole.
  EXPECT_EQ(fake_.sync_calls(), 0);
}

TEST_F(AtLineDispatch, ConcatenatedLineGetsOneFinalOk) {
  ASSERT_GE(reg(kTableCmds), 0);
  // The reply is keyed by the command as it goes out: "+CGMR" from the middle of the line gets its
  // own "AT" and '\r'.
  fake_.add_reply("AT+CGMR\r", "\r\nREV 1.0\r\n\r\nOK\r\n", 0);
  // Each of the three commands ends in OK. Those are taken off the single answers, and one OK is
  // queued after the last command.
  EXPECT_EQ(line("AT+XOK;+CGMR;+XOK\r"), 0);
  EXPECT_EQ(drain(), std::vector<std::string>(
                         {"\r\n+XOK: 1\r\n", "\r\nREV 1.0\r\n", "\r\n+XOK: 1\r\n", "\r\nOK\r\n"}));
  // The unknown command went out synchronously on the channel, with the bounded wait.
  EXPECT_EQ(fake_.sync_calls(), 1);
  EXPECT_EQ(fake_.data_calls(), 0);
  EXPECT_EQ(fake_.last_sync_channel(), kChannel);
  EXPECT_EQ(fake_.last_timeout(), ATIEXT_CONCAT_SYNC_TIMEOUT_MS);
}

// A line goes on only after an answer that ends in OK. An error, CONNECT, BUSY or an answer
// without any final result, as from AT+NOOK, is queued as it came and the commands after it are
// not run. The line itself still returns 0, because the client has received its answer.
TEST_F(AtLineDispatch, ConcatenatedLineStopsAtAFinalFailure) {
  ASSERT_GE(reg(kTableCmds), 0);
  struct stop_case {
    std::string line;
    std::vector<std::string> queued;
    int32_t syncs;
  };
  fake_.add_reply("AT+CGMR\r", "\r\nERROR\r\n", 0);
  fake_.add_reply("ATD1\r", "\r\nCONNECT\r\n", 0);
  fake_.add_reply("AT+NOOK\r", "\r\n+NOOK: 2\r\n", 0);
  const std::vector<stop_case> cases = {
      {"AT+XOK;+CGMR;+XOK\r", {"\r\n+XOK: 1\r\n", "\r\nERROR\r\n"}, 1},
      {"AT+XERR;+CGMR\r", {"\r\n+CME ERROR: 3\r\n"}, 0},
      {"AT+NOOK;+XOK\r", {"\r\n+NOOK: 2\r\n"}, 1},
      {"ATE0D1\r", {"\r\nCONNECT\r\n"}, 1},  // ATE0 is answered by tavd itself
  };
  g_tag = "\r\nBUSY\r\n";
  // The fake's counter is not reset between the cases, so the expected number is summed up along
  // the way.
  int32_t syncs = 0;
  for (const stop_case& c : cases) {
    EXPECT_EQ(line(c.line), 0) << c.line;
    // In "ATE0D1" the answer to ATE0 is a bare OK and leaves nothing to queue, so CONNECT stands
    // alone.
    EXPECT_EQ(drain(), c.queued) << c.line;
    syncs += c.syncs;
    EXPECT_EQ(fake_.sync_calls(), syncs) << c.line;
  }
  // The stop rule holds for answers from an extension table too, not only for those of the modem.
  EXPECT_EQ(line("AT+XTAG;+XOK\r"), 0);
  EXPECT_EQ(drain(), std::vector<std::string>({"\r\nBUSY\r\n"}));
}

// Unlike a failure reported by the modem, a failed or timed-out send returns -1, and tavd adds its
// own error. The answer of the first command is already queued and stays; the third command is not
// run.
TEST_F(AtLineDispatch, SyncSendFailureAndTimeOut) {
  ASSERT_GE(reg(kTableCmds), 0);
  fake_.add_reply("AT+FAIL\r", "", TEL_ERR_LINK);
  EXPECT_EQ(line("AT+XOK;+FAIL;+XOK\r"), -1);
  EXPECT_EQ(drain(), std::vector<std::string>({"\r\n+XOK: 1\r\n", "\r\n+CME ERROR: 100\r\n"}));

  // A modem that never answers: the line ends with the error when the setting's time passes.
  dt_at_set_concat_sync_timeout_ms(200);
  // A null reply makes the fake never answer, so only the 200 ms bound can end the wait.
  fake_.add_reply("AT+HANG\r", nullptr, 0);
  EXPECT_EQ(line("AT+XOK;+HANG;+XOK\r"), -1);
  EXPECT_EQ(fake_.last_timeout(), 200u);
  EXPECT_EQ(drain(), std::vector<std::string>({"\r\n+XOK: 1\r\n", "\r\n+CME ERROR: 100\r\n"}));
  // The channel goes on working.
  EXPECT_EQ(line("AT+CGMR\r"), 0);
  EXPECT_STREQ(fake_.last_data(), "AT+CGMR\r");
  // The command that ended in a time-out must leave nothing behind that disturbs the next
  // concatenated line.
  EXPECT_EQ(line("AT+XOK;+XOK\r"), 0);
  EXPECT_EQ(drain(), std::vector<std::string>({"\r\n+XOK: 1\r\n", "\r\n+XOK: 1\r\n", "\r\nOK\r\n"}));
}

}  // namespace
