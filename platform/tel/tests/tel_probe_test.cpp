// Probe of the two telephony libraries against modem-sim, scripted with sim-ctl.
//
// In a board (TEL_PROBE_IN_BOARD) it uses the board's real paths: the libraries in
// /system/lib, sim-ctl in /system/bin and the modem-sim that init started. On the host it
// starts its own modem-sim with its nodes in a temporary folder (TAV_MSIM_DIR).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/board_test.h"
#include "tav/tav_cfg.h"
#include "tav/tav_mdm.h"
#include "tel/tel_api.h"

// Loads both telephony libraries with dlopen and checks their answers, callbacks, posted messages
// and fault handling against a simulated modem that is scripted by running sim-ctl. The suite
// set-up prepares the modem and looks up the symbols once; each TelProbe test then resets the
// simulator, starts both phones and releases them at the end. The libraries call post_entry and
// answer_cb from their reader threads, so the recorded results sit behind g_mu and tests poll for
// them with wait_for. Further tests cover the modem access calls, the NV cache mapping and, in a
// board, the image's configuration files.
extern char** environ;

namespace {

using namespace std::chrono_literals;

#ifdef TEL_PROBE_IN_BOARD
const char* const kLib[2] = {TEL_LIB_PATH_PHONE0, TEL_LIB_PATH_PHONE1};
const char* const kSimCtl = "/system/bin/sim-ctl";
#else
const char* const kLib[2] = {TEL_PROBE_LIB0, TEL_PROBE_LIB1};
const char* const kSimCtl = TEL_PROBE_SIM_CTL;
#endif

// An array rather than a pointer, so that sizeof(kVersionAnswer) - 1 gives its length, 27, for the
// chunk count below.
const char kVersionAnswer[] = "\r\nKTLTE_MSIM_V1.0.0\r\n\r\nOK\r\n";

// Runs sim-ctl with the words; returns its exit status and its output.
int sim_ctl(const std::vector<std::string>& words, std::string* out = nullptr) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  // Standard error joins standard output in the same pipe, so a caller can look for error messages
  // in out.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kSimCtl));
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kSimCtl, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must close its write end before reading, otherwise read would never report the end
  // of the output.
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waitpid; a child with more output than the pipe holds would otherwise
  // block and never exit.
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = text;
  // A child ended by a signal gives -1, the same as a failed pipe or spawn, so it cannot be taken
  // for an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- what the libraries hand back ----------------------------------------------------------

struct Posted {
  uint32_t msg_id;
  std::vector<uint8_t> data;
};
struct Answer {
  uint32_t channel;
  std::string text;
  uint8_t flag;
};

// Guards g_posted and both g_answers, which the two libraries' reader threads fill while the test
// thread reads them.
std::mutex g_mu;
std::vector<Posted> g_posted;
std::vector<Answer> g_answers[2];

int32_t post_entry(uint32_t msg_id, void* data, uint32_t length) {
  std::lock_guard<std::mutex> g(g_mu);
  const auto* p = static_cast<const uint8_t*>(data);
  // Copied because the buffer belongs to the library and is gone once this call returns.
  g_posted.push_back({msg_id, std::vector<uint8_t>(p, p + length)});
  return 0;
}

// The callback's arguments do not name the phone, so each phone gets its own instance, which picks
// the matching g_answers list. A null text, as sent with a line flag, is recorded as an empty
// string.
template <int kPhone>
int32_t answer_cb(uint32_t channel, uint8_t* text, uint32_t length, uint8_t flag) {
  std::lock_guard<std::mutex> g(g_mu);
  g_answers[kPhone].push_back(
      {channel, text != nullptr ? std::string(reinterpret_cast<char*>(text), length) : "", flag});
  free(text);  // ours from now on
  return 0;
}

struct Lib {
  void* handle = nullptr;
  tel_init_fn init = nullptr;
  tel_release_fn release = nullptr;
  tel_state_query_fn state = nullptr;
  tel_ati_chl_open_fn chl_open = nullptr;
  tel_ati_chl_close_fn chl_close = nullptr;
  tel_ati_cb_reg_fn cb_reg = nullptr;
  tel_ati_sync_cmd_send_fn sync_send = nullptr;
  tel_ati_sync_cmd_send_on_spec_channel_fn sync_on_channel = nullptr;
  tel_ati_data_send_fn data_send = nullptr;
};

template <class F>
void lookup(void* h, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(h, name));
}

// One counter serves both phones, so operation ids rise across the two libraries; the modem log
// test relies on that order.
uint16_t g_op = 0;
uint16_t next_op() {
  g_op = static_cast<uint16_t>(g_op + 1 == 0 ? 1 : g_op + 1);
  return g_op;
}

class TelProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef TEL_PROBE_IN_BOARD
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tel-probe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before the modem and the libraries start, so that the spawned modem-sim and sim-ctl
    // inherit it through environ and this process sees the same folder.
    setenv("TAV_MSIM_DIR", dir_.c_str(), 1);
    ASSERT_TRUE(start_modem());
#endif
    for (int p = 0; p < 2; p++) {
      Lib& l = libs_[p];
      l.handle = dlopen(kLib[p], RTLD_LAZY);
      ASSERT_NE(l.handle, nullptr) << dlerror();
      lookup(l.handle, TEL_SYM_INIT, &l.init);
      lookup(l.handle, TEL_SYM_RELEASE, &l.release);
      lookup(l.handle, TEL_SYM_STATE_QUERY, &l.state);
      lookup(l.handle, TEL_SYM_ATI_CHL_OPEN, &l.chl_open);
      lookup(l.handle, TEL_SYM_ATI_CHL_CLOSE, &l.chl_close);
      lookup(l.handle, TEL_SYM_ATI_CB_REG, &l.cb_reg);
      lookup(l.handle, TEL_SYM_ATI_SYNC_CMD_SEND, &l.sync_send);
      lookup(l.handle, TEL_SYM_ATI_SYNC_CMD_SEND_ON_SPEC_CHANNEL, &l.sync_on_channel);
      lookup(l.handle, TEL_SYM_ATI_DATA_SEND, &l.data_send);
      // lookup stores whatever dlsym returns, so a missing symbol shows up here as a null pointer.
      ASSERT_TRUE(l.init && l.release && l.state && l.chl_open && l.chl_close && l.cb_reg &&
                  l.sync_send && l.sync_on_channel && l.data_send);
    }
    ASSERT_NE(libs_[0].init, libs_[1].init);  // two objects, not one loaded twice
  }

  static void TearDownTestSuite() {
#ifndef TEL_PROBE_IN_BOARD
    // A pid of 0 means that no modem was started; kill with 0 would signal the test's own process
    // group.
    if (sim_pid_ > 0) {
      kill(sim_pid_, SIGTERM);
      waitpid(sim_pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
#endif
  }

  void SetUp() override {
    // Done before the phones start, so that a fault scripted by an earlier test, such as a refused
    // tel_init, does not break this one.
    ASSERT_EQ(sim_ctl({"reset"}), 0);
    for (uint32_t p = 0; p < 2; p++) ASSERT_EQ(start(p), 0);
    std::lock_guard<std::mutex> g(g_mu);
    // Cleared after both starts, so the test counts only what arrives from here on.
    g_posted.clear();
    g_answers[0].clear();
    g_answers[1].clear();
  }

  void TearDown() override {
    for (uint32_t p = 0; p < 2; p++) {
      tel_release_req_st rel{p, next_op(), 0};
      // The result is ignored. A phone that the test already released is released again, which
      // finds no reader to join and returns 0.
      libs_[p].release(&rel);
    }
  }

  int32_t start(uint32_t phone) {
    // The list can live on the stack because tel_init only walks it during the call. It has two
    // nodes, so the library logs a length of 2.
    tel_access_node_st second{0, nullptr};
    tel_access_node_st first{2, &second};
    tel_init_req_st init{phone, next_op(), 0, &first, 0, post_entry};
    int32_t rc = libs_[phone].init(&init);
    if (rc != 0) return rc;
    // Needed after each tel_init that follows a release, since tel_release clears the callback.
    tel_ati_cb_reg_req_st reg{phone, next_op(), 0, phone == 0 ? answer_cb<0> : answer_cb<1>};
    return libs_[phone].cb_reg(&reg);
  }

  int32_t sync(uint32_t phone, const std::string& cmd, std::string* answer,
               uint32_t timeout_ms = 20000) {
    char buf[1024];
    tel_ati_sync_cmd_req_st req{phone, next_op(), 0, cmd.data(),
                                static_cast<uint32_t>(cmd.size()), timeout_ms};
    tel_ati_sync_rsp_st rsp{phone, req.oper_id, 0, buf, sizeof(buf)};
    int32_t rc = libs_[phone].sync_send(&req, &rsp);
    // The library empties buf before it reports a link, state or time-out error, so the answer is
    // then an empty string and not old stack content.
    if (answer != nullptr) *answer = buf;
    return rc;
  }

  int32_t data(uint32_t phone, uint8_t channel, const std::string& bytes) {
    // Opening a channel that is already open returns 0, so repeated sends on one channel can go
    // through here.
    tel_ati_chl_req_st open{phone, next_op(), 0, channel};
    if (int32_t rc = libs_[phone].chl_open(&open); rc != 0) return rc;
    tel_ati_data_req_st req{phone,        next_op(),
                            0,            channel,
                            reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint16_t>(bytes.size()), 0};
    return libs_[phone].data_send(&req);
  }

  // Text the callback got for a channel so far (chunks joined).
  static std::string answers_of(uint32_t phone, uint32_t channel, size_t* chunks = nullptr) {
    std::lock_guard<std::mutex> g(g_mu);
    std::string all;
    size_t n = 0;
    for (const Answer& a : g_answers[phone]) {
      // Entries with a non-zero flag are line flags without text and must not count as chunks. The
      // function takes g_mu itself, so callers must not hold it.
      if (a.channel == channel && a.flag == 0) {
        all += a.text;
        n++;
      }
    }
    if (chunks != nullptr) *chunks = n;
    return all;
  }

  static Lib libs_[2];
#ifndef TEL_PROBE_IN_BOARD
  // Starts modem-sim with its nodes in dir_ and waits until it answers.
  static bool start_modem() {
    const std::string dev = dir_ + "/ttyMDM0";
    const std::string port = dir_ + "/bridge0";
    const char* argv[] = {TEL_PROBE_MODEM_SIM, "-d", dev.c_str(), "-p", port.c_str(), "-t",
                          TEL_PROBE_TABLE, nullptr};
    // Overwrites sim_pid_, so a modem started earlier has to be stopped and reaped before this is
    // called again.
    if (posix_spawn(&sim_pid_, TEL_PROBE_MODEM_SIM, nullptr, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
      return false;
    }
    // The spawn returns before the modem has made its nodes, so ping is repeated until it is
    // answered.
    return board_test::wait_for([] { return sim_ctl({"ping"}) == 0; });
  }
  static std::string dir_;
  static pid_t sim_pid_;
#endif
};

Lib TelProbe::libs_[2];
#ifndef TEL_PROBE_IN_BOARD
std::string TelProbe::dir_;
pid_t TelProbe::sim_pid_ = 0;
#endif

TEST_F(TelProbe, SynchronousCommandGetsTheTableAnswer) {
  for (uint32_t p = 0; p < 2; p++) {
    std::string answer;
    ASSERT_EQ(sync(p, "AT+CGMR\r", &answer), 0) << "phone " << p;
    EXPECT_EQ(answer, kVersionAnswer);
    EXPECT_NE(answer.find("\r\nOK\r\n"), std::string::npos);
  }
  std::string answer;
  // The library does not interpret the answer: a command the modem rejects still returns 0, and
  // ERROR is only its text.
  EXPECT_EQ(sync(0, "AT+NOSUCH\r", &answer), 0);
  EXPECT_EQ(answer, "\r\nERROR\r\n");
  // The answer is cut to the buffer and stays zero-terminated.
  char small[8];
  const std::string cmd = "AT+CGMR\r";
  tel_ati_sync_cmd_req_st req{0, next_op(), 0, cmd.data(), static_cast<uint32_t>(cmd.size()), 20000};
  tel_ati_sync_rsp_st rsp{0, req.oper_id, 0, small, sizeof(small)};
  ASSERT_EQ(libs_[0].sync_send(&req, &rsp), 0);
  // With 8 bytes of buffer, 7 are left for text: the leading \r\n and the first five letters of
  // the version.
  EXPECT_EQ(std::string(small), std::string(kVersionAnswer).substr(0, 7));
  // On a given channel too.
  char buf[256];
  // Channel 7 was never opened here; sync_send connects it on demand. The endless time-out also
  // exercises the wait without a limit.
  tel_ati_sync_chl_cmd_req_st on{0, next_op(), 0, 7, cmd.data(), static_cast<uint32_t>(cmd.size()),
                                 TEL_TIMEOUT_FOREVER};
  tel_ati_sync_rsp_st rsp2{0, on.oper_id, 0, buf, sizeof(buf)};
  ASSERT_EQ(libs_[0].sync_on_channel(&on, &rsp2), 0);
  EXPECT_STREQ(buf, kVersionAnswer);
}

TEST_F(TelProbe, AsynchronousSendAnswersThroughTheCallbackInChunks) {
  ASSERT_EQ(data(0, 5, "AT+CSQ\r"), 0);
  const std::string csq = "\r\n+CSQ: 24,99\r\n\r\nOK\r\n";
  ASSERT_TRUE(board_test::wait_for([&] { return answers_of(0, 5) == csq; }));
  // A line typed in pieces is answered once it is complete.
  ASSERT_EQ(data(0, 5, "AT+CG"), 0);
  // Two packets with different operation ids form the single line AT+CGMI, so the modem has to
  // join them by channel and not by id.
  ASSERT_EQ(data(0, 5, "MI\r"), 0);
  // Answers accumulate within a test, so the earlier +CSQ text still stands in front.
  ASSERT_TRUE(board_test::wait_for([&] { return answers_of(0, 5) == csq + "\r\nKESTROVA\r\n\r\nOK\r\n"; }));

  ASSERT_EQ(sim_ctl({"split", "AT+CGMR", "4"}), 0);
  ASSERT_EQ(data(1, 9, "AT+CGMR\r"), 0);
  size_t chunks = 0;
  ASSERT_TRUE(board_test::wait_for([&] { return answers_of(1, 9, &chunks) == kVersionAnswer; }));
  // Rounds up: 27 bytes in pieces of 4 give (27 + 3) / 4 = 7 chunks, six full ones and one of 3
  // bytes.
  EXPECT_EQ(chunks, (sizeof(kVersionAnswer) - 1 + 3) / 4);
  // Phone 0's callback saw nothing of phone 1.
  EXPECT_EQ(answers_of(0, 9), "");
}

TEST_F(TelProbe, InjectedUrcLineFlagAndCallEndReachTheProbe) {
  ASSERT_EQ(sim_ctl({"urc", "0", "\\r\\n+CREG: 1\\r\\n"}), 0);
  ASSERT_EQ(sim_ctl({"flag", "1", "12", "3"}), 0);
  ASSERT_EQ(sim_ctl({"ceer", "0", "4", "+CEER: normal"}), 0);
  ASSERT_TRUE(board_test::wait_for([] {
    std::lock_guard<std::mutex> g(g_mu);
    // The three injections arrive independently, so the test waits for both posted messages and
    // the line flag before it looks at any of them.
    return g_posted.size() == 2 && !g_answers[1].empty();
  }));
  std::lock_guard<std::mutex> g(g_mu);
  // The two messages may be posted in either order, so each is found by its id. The assertions on
  // msg_id below catch two messages of the same kind.
  const Posted* urc = g_posted[0].msg_id == TEL_MSG_URC_IND ? &g_posted[0] : &g_posted[1];
  const Posted* ceer = g_posted[0].msg_id == TEL_MSG_CEER_INFO_IND ? &g_posted[0] : &g_posted[1];
  ASSERT_EQ(urc->msg_id, static_cast<uint32_t>(TEL_MSG_URC_IND));
  ASSERT_GE(urc->data.size(), sizeof(tel_msg_urc_ind_st) + 1);
  tel_msg_urc_ind_st head;
  memcpy(&head, urc->data.data(), sizeof(head));
  EXPECT_EQ(head.phone_id, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(urc->data.data()) + sizeof(head), "\r\n+CREG: 1\r\n");
  EXPECT_EQ(urc->data.back(), 0);  // the length counts the terminating zero

  ASSERT_EQ(ceer->msg_id, static_cast<uint32_t>(TEL_MSG_CEER_INFO_IND));
  ASSERT_EQ(ceer->data.size(), sizeof(tel_msg_ceer_ind_st));
  tel_msg_ceer_ind_st rec;
  memcpy(&rec, ceer->data.data(), sizeof(rec));
  // Holds because the library zero-initialises the record before filling it.
  EXPECT_EQ(rec.reserved, 0u);
  EXPECT_EQ(rec.channel_id, 4);
  // Built from text_length because the text field need not end with a zero.
  EXPECT_EQ(std::string(rec.text, rec.text_length), "+CEER: normal");

  ASSERT_EQ(g_answers[1].size(), 1u);
  EXPECT_EQ(g_answers[1][0].channel, 12u);
  EXPECT_EQ(g_answers[1][0].flag, 3);
  // The flag came with a null text pointer, which answer_cb stores as an empty string.
  EXPECT_EQ(g_answers[1][0].text, "");
}

TEST_F(TelProbe, TheTwoLibrariesKeepSeparateState) {
  // Each library serves only its own phone.
  std::string answer;
  tel_state_query_req_st q{1, next_op(), 0};
  tel_state_query_rsp_st r{};
  // A request for phone 1 is turned away by library 0 before it touches any state, although both
  // phones are up.
  EXPECT_EQ(libs_[0].state(&q, &r), TEL_ERR_PARAM);
  tel_ati_sync_cmd_req_st wrong{1, next_op(), 0, "AT\r", 3, 1000};
  char buf[64];
  tel_ati_sync_rsp_st rsp{1, wrong.oper_id, 0, buf, sizeof(buf)};
  EXPECT_EQ(libs_[0].sync_send(&wrong, &rsp), TEL_ERR_PARAM);
  // Releasing phone 0 leaves phone 1 up.
  tel_release_req_st rel{0, next_op(), 0};
  ASSERT_EQ(libs_[0].release(&rel), 0);
  tel_state_query_req_st q0{0, next_op(), 0};
  ASSERT_EQ(libs_[0].state(&q0, &r), 0);
  EXPECT_EQ(r.state, static_cast<uint32_t>(TEL_STATE_DOWN));
  EXPECT_EQ(sync(0, "AT\r", &answer), TEL_ERR_NOT_INIT);
  tel_state_query_req_st q1{1, next_op(), 0};
  ASSERT_EQ(libs_[1].state(&q1, &r), 0);
  EXPECT_EQ(r.state, static_cast<uint32_t>(TEL_STATE_UP));
  EXPECT_EQ(sync(1, "AT+CGMR\r", &answer), 0);
  EXPECT_EQ(answer, kVersionAnswer);
}

TEST_F(TelProbe, ModemLogShowsPhoneChannelAndRisingOperationIds) {
  ASSERT_EQ(sim_ctl({"log", "clear"}), 0);
  std::string answer;
  ASSERT_EQ(sync(0, "AT+CIMI\r", &answer), 0);
  ASSERT_EQ(data(1, 3, "AT+CSQ\r"), 0);
  // Phone 0's command has already finished because sync waits for it, but data returns once the
  // packet is sent. Without this wait, AT+CPIN? could be logged first on its own connection and
  // the ids would appear to fall.
  ASSERT_EQ(sim_ctl({"wait", "AT+CSQ", "30000"}), 0);  // other connections carry no order among them
  ASSERT_EQ(sync(1, "AT+CPIN?\r", &answer), 0);
  std::string log;
  ASSERT_EQ(sim_ctl({"log"}, &log), 0);
  std::istringstream lines(log);
  std::vector<std::string> seen;
  uint32_t last_op = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned seq, phone, chl, op;
    char kind[8];
    char text[64];
    // The widths 7 and 63 leave room for the terminating zero in kind and text. Lines that do not
    // yield all six fields are skipped.
    if (sscanf(line.c_str(), "%u phone=%u chl=%u op=%u %7s %63s", &seq, &phone, &chl, &op, kind,
               text) != 6) {
      continue;
    }
    EXPECT_GT(op, last_op);
    last_op = op;
    seen.push_back(std::to_string(phone) + "/" + std::to_string(chl) + " " + kind + " " + text);
  }
  // Synchronous sends are logged as cmd and asynchronous ones as data. The commands sent through
  // sync show channel 0, the library's own.
  EXPECT_EQ(seen, (std::vector<std::string>{"0/0 cmd AT+CIMI", "1/3 data AT+CSQ",
                                            "1/0 cmd AT+CPIN?"}));
}

TEST_F(TelProbe, ScriptedFaults) {
  std::string answer;
  // A dropped answer times out; the next one is answered again.
  ASSERT_EQ(sim_ctl({"drop", "AT+CSQ", "1"}), 0);
  // The short limit of 200 ms keeps the test quick. The next call carries a new operation id, so
  // nothing is left over from the abandoned one.
  EXPECT_EQ(sync(0, "AT+CSQ\r", &answer, 200), TEL_ERR_TIMEOUT);
  EXPECT_EQ(sync(0, "AT+CSQ\r", &answer), 0);
  // A delayed answer still comes.
  ASSERT_EQ(sim_ctl({"delay", "AT+CGMI", "50"}), 0);
  EXPECT_EQ(sync(0, "AT+CGMI\r", &answer), 0);
  EXPECT_EQ(answer, "\r\nKESTROVA\r\n\r\nOK\r\n");
  // A set answer replaces the table's until reset.
  ASSERT_EQ(sim_ctl({"set", "AT+CGMR", "=>", "\\r\\nTEST_V9\\r\\n\\r\\nOK\\r\\n"}), 0);
  // Sent in lower case on purpose: the answer set for AT+CGMR must be found regardless of case.
  EXPECT_EQ(sync(1, "at+cgmr\r", &answer), 0);
  EXPECT_EQ(answer, "\r\nTEST_V9\r\n\r\nOK\r\n");
  // A hung-up phone reconnects on its next command.
  ASSERT_EQ(sim_ctl({"hangup", "1"}), 0);
  // The first tries may still meet the closed connection and return TEL_ERR_LINK, so the command
  // is repeated until a new connection answers.
  EXPECT_TRUE(board_test::wait_for([&] { return sync(1, "AT\r", &answer) == 0 && answer == "\r\nOK\r\n"; }));
  // Start-up calls fail on request.
  tel_release_req_st rel{0, next_op(), 0};
  // Phone 0 must be released first; tel_init on an initialised library returns 0 without
  // connecting and would never meet the scripted refusal.
  libs_[0].release(&rel);
  ASSERT_EQ(sim_ctl({"fail", "tel_init", "on", "0"}), 0);
  EXPECT_EQ(start(0), TEL_ERR_REFUSED);
  // Phone 1 was not released, so its tel_init returns 0 straight away and the callback is simply
  // registered again.
  EXPECT_EQ(start(1), 0);  // phone 1 unaffected
  ASSERT_EQ(sim_ctl({"fail", "tel_init", "off"}), 0);
  // The refused start left the library uninitialised, so the same call now connects from the
  // beginning.
  EXPECT_EQ(start(0), 0);
}

TEST_F(TelProbe, ModemAccessCallsAndTheirFaults) {
  EXPECT_EQ(at_modem_open(), 0);
  EXPECT_EQ(tp_mdm_init(), 0);
  uint8_t status = 9;
  EXPECT_EQ(at_modem_query_status(&status), 0);
  EXPECT_EQ(status, TAV_MODEM_STATUS_READY);
  ASSERT_EQ(sim_ctl({"status", "0"}), 0);
  EXPECT_EQ(at_modem_query_status(&status), 0);
  EXPECT_EQ(status, TAV_MODEM_STATUS_EXCEPTION);
  // Handling the exception is what brings the status back to ready; the scripted value 0 is not
  // reset by hand.
  EXPECT_EQ(at_modem_handle_exception(), 0);
  EXPECT_EQ(at_modem_query_status(&status), 0);
  EXPECT_EQ(status, TAV_MODEM_STATUS_READY);
  ASSERT_EQ(sim_ctl({"fail", "at_modem_query_status", "on"}), 0);
  EXPECT_EQ(at_modem_query_status(&status), -1);
  ASSERT_EQ(sim_ctl({"fail", "tp_mdm_init", "on"}), 0);
  EXPECT_NE(tp_mdm_init(), 0);
  ASSERT_EQ(sim_ctl({"reset"}), 0);
  EXPECT_EQ(tp_mdm_init(), 0);
  EXPECT_EQ(tp_man_interface_usim_voltage_control(1, 2), 0);
  // The voltage call's own result does not show that the modem received it, so the test waits for
  // the matching entry on the modem's side.
  ASSERT_EQ(sim_ctl({"wait", "usim-voltage=1,2", "30000"}), 0);

  // The NV cache is one mapping on both sides.
  ASSERT_EQ(at_modem_get_nvram_cache_base_addr(), 0);
  ASSERT_NE(g_js_ram_modem_nvram_cache_base_addr, nullptr);
  EXPECT_EQ(g_js_flash_nvram_data_size, TAV_NV_USER_DATA_SIZE);
  ASSERT_EQ(sim_ctl({"nv-write", "1310720", "a55a"}), 0);  // 0x140000
  // Read directly through the pointer with no call in between, so the byte can only have come
  // through the shared mapping. The written bytes are a5 5a, and the first lands at the given
  // offset.
  EXPECT_EQ(g_js_ram_modem_nvram_cache_base_addr[0x140000], 0xA5);
  // Now the other direction, at the last byte, which also shows that the mapping reaches its full
  // size.
  g_js_ram_modem_nvram_cache_base_addr[TAV_NV_CACHE_SIZE - 1] = 0x3C;
  std::string out;
  ASSERT_EQ(sim_ctl({"nv-read", std::to_string(TAV_NV_CACHE_SIZE - 1), "1"}, &out), 0);
  EXPECT_EQ(out, "3c\n");
}

TEST_F(TelProbe, BadControlCommandsAndTableLinesLeaveTheModemRunning) {
  std::string out;
  const std::vector<std::vector<std::string>> bad = {
      {"frobnicate"},
      {"urc", "2", "x"},
      {"flag", "0", "1", "0"},
      {"set", "AT+X", "no-arrow"},
      {"set", "A*B", "=>", "x"},
      {"delay", "AT", "-5"},
      {"fail", "tel_init", "maybe"},
      {"nv-read", "99999999", "4"},
      {"urc", "0", "bad\\qescape"},
  };
  for (const auto& words : bad) {
    // Exit status 1 is the tool's refusal; a crash or a failed spawn would give -1 from sim_ctl.
    EXPECT_EQ(sim_ctl(words, &out), 1) << words[0];
    EXPECT_NE(out.find("sim-ctl: "), std::string::npos) << out;
  }
  EXPECT_EQ(sim_ctl({"ping"}), 0);

  char tmpl[] = "/tmp/tel-probe-table-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // The doubled backslashes put the two characters \r into the file as text, while the single \n
  // ends each table line. Only the second line lacks its arrow.
  const std::string table =
      "AT => \\r\\nOK\\r\\n\n"
      "AT+CGMR \\r\\nno arrow\n"
      "AT+CSQ => \\r\\n+CSQ: 1,2\\r\\n\\r\\nOK\\r\\n\n";
  ASSERT_EQ(write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
  close(fd);
  EXPECT_EQ(sim_ctl({"table", tmpl}, &out), 1);
  EXPECT_NE(out.find("line 2: missing '=>'"), std::string::npos) << out;
  std::string answer;
  // The table is loaded despite its bad line: the valid line after it already answers with 1,2
  // instead of 24,99.
  EXPECT_EQ(sync(0, "AT+CSQ\r", &answer), 0);
  EXPECT_EQ(answer, "\r\n+CSQ: 1,2\r\n\r\nOK\r\n");
  unlink(tmpl);
#ifdef TEL_PROBE_IN_BOARD
  EXPECT_EQ(sim_ctl({"table", "/system/etc/modem-sim/at_table.txt"}), 0);
#else
  EXPECT_EQ(sim_ctl({"table", TEL_PROBE_TABLE}), 0);
#endif
  EXPECT_EQ(sync(0, "AT+CGMR\r", &answer), 0);
  EXPECT_EQ(answer, kVersionAnswer);
}

#ifndef TEL_PROBE_IN_BOARD
// A restarted modem (init restarts modem-sim when it dies) is found again by both sides.
TEST_F(TelProbe, LibrariesFindARestartedModem) {
  ASSERT_EQ(at_modem_get_nvram_cache_base_addr(), 0);
  // A mark made before the restart, read back through the new modem process at the end of the
  // test.
  g_js_ram_modem_nvram_cache_base_addr[0x100] = 0x5A;
  kill(sim_pid_, SIGTERM);
  // Waits until the old process is gone, since the new one uses the same node paths.
  waitpid(sim_pid_, nullptr, 0);
  ASSERT_TRUE(start_modem());
  std::string answer;
  EXPECT_TRUE(board_test::wait_for([&] { return sync(0, "AT+CGMR\r", &answer) == 0; }));
  EXPECT_EQ(answer, kVersionAnswer);
  // The command channel came back by itself: an unsolicited result reaches phone 1.
  EXPECT_TRUE(board_test::wait_for([] { return sim_ctl({"urc", "1", "+CSQ: 1"}) == 0; }));
  // No command was sent on phone 1 since the restart, so only its reader's own reconnect can have
  // brought channel 0 back.
  EXPECT_TRUE(board_test::wait_for([] {
    std::lock_guard<std::mutex> g(g_mu);
    return !g_posted.empty();
  }));
  // The NV cache kept its content and is still the same mapping.
  std::string out;
  // Offset 256 is 0x100, where the mark was written.
  ASSERT_EQ(sim_ctl({"nv-read", "256", "1"}, &out), 0);
  EXPECT_EQ(out, "5a\n");
  uint8_t status = 9;
  EXPECT_EQ(at_modem_query_status(&status), 0);
  EXPECT_EQ(status, TAV_MODEM_STATUS_READY);
}
#endif

#ifdef TEL_PROBE_IN_BOARD
// The image's configuration and NV default data, where the daemon expects them.
TEST(BoardImage, DaemonConfigurationAndNvDefaultData) {
  ASSERT_EQ(cfg_parse_init("/system/etc/tavd.cfg"), 0);
  ASSERT_EQ(kt_tav_cfg_st.tty_num, 6u);
  const char* const ttys[] = {"/dev/TTYTAV01", "/dev/TTYTAV02", "/dev/TTYTAV19", "/dev/TTYTAV20",
                              "/dev/TTYTAV21", "/dev/TTYTAV22"};
  for (uint32_t i = 0; i < 6; i++) EXPECT_STREQ(kt_tav_cfg_st.tty_info[i].name, ttys[i]);

  // Removed first so that the copy really has to be made; a file left from an earlier start would
  // be kept as it is.
  unlink(KT_TAV_NV_DA_PATH);
  ASSERT_EQ(cfg_do_nvram_copy(), 0);
  FILE* f = fopen(KT_TAV_NV_DA_PATH, "rb");
  ASSERT_NE(f, nullptr);
  // One byte larger than expected, so that a longer file would make fread return more than
  // 0xA0000.
  std::vector<uint8_t> da(0xA0000 + 1);
  EXPECT_EQ(fread(da.data(), 1, da.size(), f), 0xA0000u);
  fclose(f);
  auto u32 = [&](size_t off) {
    uint32_t v;
    memcpy(&v, &da[off], 4);
    return v;
  };
  EXPECT_EQ(u32(0x400), 1u);                          // AT shell mode
  EXPECT_EQ(da[0x40C], 1);                            // phone 0 auto power
  EXPECT_EQ(da[0x418], 1);                            // phone 1 auto power
  EXPECT_EQ(u32(0x43C), 0u);                          // no transfer COM opened
  EXPECT_EQ(u32(0x440), 0u);                          // no multiplexer
  EXPECT_EQ(u32(0x488), 0u);                          // URCs to every channel
  // An existing file is left alone.
  f = fopen(KT_TAV_NV_DA_PATH, "r+b");
  ASSERT_NE(f, nullptr);
  fputc(0x77, f);
  fclose(f);
  ASSERT_EQ(cfg_do_nvram_copy(), 0);
  f = fopen(KT_TAV_NV_DA_PATH, "rb");
  EXPECT_EQ(fgetc(f), 0x77);
  fclose(f);
}
#endif

}  // namespace
