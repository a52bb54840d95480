// Configuration, handler tables, answers, the application dispatch and the AT channel's
// answer handling, over socket pairs standing in for the pseudo-terminals.
#include <gtest/gtest.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fxt/fxt_device.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_service.h"
#include "test_dir.h"

namespace {

int32_t handler_a(uint32_t, fxt_record_st*, fxt_record_st*) { return 0; }
int32_t handler_b(uint32_t, fxt_record_st*, fxt_record_st*) { return 0; }

// A socket pair as the service's end (application pseudo-terminal or AT channel) and ours.
class FxtLink : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_));
    memset(&g_fxt_ctx, 0, sizeof(g_fxt_ctx));
    g_fxt_ctx.m_fd_pc = -1;
    g_fxt_ctx.m_app_pty.m_ptm_fd = sv_[0];
    g_fxt_ctx.m_fd_at = sv_[0];
    g_fxt_cfg.m_at_answer_timeout_ms = 20000;
    g_fxt_no_modem = 0;
  }
  void TearDown() override {
    close(sv_[0]);
    close(sv_[1]);
    memset(&g_fxt_ctx, 0, sizeof(g_fxt_ctx));
  }
  std::vector<uint8_t> take(size_t n) {
    std::vector<uint8_t> got(n);
    size_t off = 0;
    while (off < n) {
      ssize_t r = read(sv_[1], got.data() + off, n - off);
      if (r <= 0) break;
      off += static_cast<size_t>(r);
    }
    got.resize(off);
    return got;
  }
  std::string take_text(size_t n) {
    const std::vector<uint8_t> got = take(n);
    return std::string(got.begin(), got.end());
  }
  void put(const std::string& s) {
    ASSERT_EQ(static_cast<ssize_t>(s.size()), write(sv_[1], s.data(), s.size()));
  }
  int sv_[2] = {-1, -1};
};

TEST(FxtCfg, ReadsKeysWithBoundsAndDefaults) {
  TestDir dir;
  const std::string f = dir.file("kt-qsv-fxt.cfg");
  std::ofstream(f) << "# comment\n kt.tty.app = /dev/ttyfxt_app \nkt.tty.at.mux=/dev/TTYTAV22\r\n"
                   << "kt.tty.pc = /dev/" << std::string(40, 'p') << "\nunknown.key = 1\n"
                   << "kt.modem.uart.fxt.default.baudrate = 1000000\nkt.audio.format =\n"
                   << "kt.modem.at.answer.timeout.ms = 2500";
  ASSERT_EQ(ERR_NONE, fxt_cfg_init(f.c_str()));
  EXPECT_STREQ("/dev/ttyfxt_app", g_fxt_cfg.m_tty_app_a);
  EXPECT_STREQ("/dev/TTYTAV22", g_fxt_cfg.m_tty_at_mux_a);
  EXPECT_EQ(27u, strlen(g_fxt_cfg.m_tty_pc_a));
  EXPECT_EQ(1000000, g_fxt_cfg.m_uart_fxt_baudrate);
  EXPECT_EQ(115200, g_fxt_cfg.m_uart_at_baudrate);
  EXPECT_EQ(0, g_fxt_cfg.m_audio_format);
  EXPECT_EQ(2500, g_fxt_cfg.m_at_answer_timeout_ms);
  EXPECT_EQ(ERR_SYSCALL_FAILED, fxt_cfg_init(dir.file("missing.cfg").c_str()));
  EXPECT_EQ(180000, g_fxt_cfg.m_at_answer_timeout_ms);
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_cfg_init(nullptr));
}

TEST(FxtTables, RegistrationAndNames) {
  memset(&g_fxt_ctx, 0, sizeof(g_fxt_ctx));
  EXPECT_STREQ("FXT_READIMEI_CMD", fxt_cmd_name(7));
  EXPECT_STREQ("(undefined)", fxt_cmd_name(15));
  EXPECT_STREQ("FXT_ENTER_IDLE_RSPCMD", fxt_cmd_name(241));
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_handle_reg_handle_func(FXT_CHANNEL_APP, 255, handler_a));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_NONE, fxt_handle_reg_handle_func(FXT_CHANNEL_APP, 9, handler_a));
  EXPECT_EQ(ERR_NONE, fxt_handle_reg_handle_func(FXT_CHANNEL_APP, 9, handler_b));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("re-register the handle function of request id: 9")) << log;
  EXPECT_NE(std::string::npos, log.find("APP register command id: 9(0x09) - FXT_READ_BATTERY_CMD"));
  EXPECT_EQ(handler_b, g_fxt_ctx.m_handle_app_func_a[9]);
  EXPECT_EQ(nullptr, g_fxt_ctx.m_handle_pc_func_a[9]);

  fxt_handle_register_all();
  EXPECT_EQ(fxt_modem_handle_req, g_fxt_ctx.m_handle_app_func_a[7]);
  // The device handler replaces the modem request of id 219.
  EXPECT_EQ(fxt_handle_dfxt1_cmd, g_fxt_ctx.m_handle_app_func_a[219]);
  EXPECT_EQ(fxt_read_serial_number, g_fxt_ctx.m_handle_app_func_a[234]);
  EXPECT_EQ(nullptr, g_fxt_ctx.m_handle_app_func_a[2]);
  // The PC's own ids; every other PC id goes on to the modem.
  const std::set<int> pc = {45, 91, 103, 170, 172, 174, 176, 178, 185, 187, 191, 193, 219,
                            224, 226, 236, 240, 244};
  for (int id = 0; id < FXT_HANDLER_COUNT; id++) {
    EXPECT_EQ(pc.count(id) == 1, g_fxt_ctx.m_handle_pc_func_a[id] != nullptr) << id;
  }
  EXPECT_EQ(handle_fxt_pc_req_version, g_fxt_ctx.m_handle_pc_func_a[45]);
  EXPECT_EQ(fxt_handle_not_permit_handshake, g_fxt_ctx.m_handle_pc_func_a[219]);
}

TEST_F(FxtLink, SendChecksChannelAndDescriptor) {
  fxt_record_st rsp = {};
  fxt_msg_init(rsp.data, 3);
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_handle_send_rsp(0, &rsp));
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_handle_send_rsp(255, &rsp));
  EXPECT_EQ(ERR_OPERATION_FAILED, fxt_handle_send_rsp(FXT_CHANNEL_PC, &rsp));  // not open
  fxt_record_st empty = {};
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_handle_send_rsp(FXT_CHANNEL_APP, &empty));
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_handle_send_pre_rsp_for_pc(FXT_CHANNEL_APP, &rsp));

  // A long burst is logged as 250 bytes of hexadecimal and "...".
  fxt_record_st big = {};
  memset(big.data, 0xAB, 300);
  big.length = 300;
  testing::internal::CaptureStderr();
  ASSERT_EQ(ERR_NONE, fxt_handle_send_rsp(FXT_CHANNEL_APP, &big));
  const std::string log = testing::internal::GetCapturedStderr();
  std::string hex;
  for (int i = 0; i < 250; i++) hex += "AB";
  EXPECT_NE(std::string::npos, log.find("send APP rsp data: : (data_len = 300) -- " + hex + "...\n"))
      << log.substr(0, 200);
  EXPECT_EQ(300u, take(300).size());
  EXPECT_EQ(0u, big.length);  // the record is zeroed after the send
}

TEST_F(FxtLink, ApplicationDispatchErrorReplies) {
  fxt_handle_register_all();
  struct Case {
    uint8_t id;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {2, {0x0F, 0, 0xBB, 0x03, 0x09, 0, 0xEE, 1, 1, 4, 0, 1, 0, 0, 0}},
      {255, {0x0F, 0, 0xBB, 0x00, 0x09, 0, 0xEE, 1, 1, 4, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    fxt_record_st req = {};
    fxt_record_st rsp = {};
    fxt_msg_init(req.data, c.id);
    req.length = 6;
    fxt_handle_app_request(&req, &rsp);
    EXPECT_EQ(c.want, take(c.want.size())) << static_cast<int>(c.id);
  }
  // Without the AT channel a modem request fails with the dispatcher's reply.
  g_fxt_no_modem = 1;
  fxt_record_st req = {};
  fxt_record_st rsp = {};
  fxt_msg_init(req.data, 7);
  fxt_handle_app_request(&req, &rsp);
  const std::vector<uint8_t> want = {0x0F, 0, 0xBB, 0x08, 0x09, 0, 0xEE, 1, 1, 4, 0, 1, 0, 0, 0};
  EXPECT_EQ(want, take(want.size()));
}

TEST_F(FxtLink, UnsolicitedCodesOffAnswerMayComeInPieces) {
  // Other text, then the final result: split over two reads of at most 18 bytes.
  put("\r\n^MODE: 17,5\r\n\r\nOK\r\n");
  EXPECT_EQ(ERR_NONE, disable_unsolicited_code(sv_[0]));
  EXPECT_EQ("AT^DLKS=0\r", take_text(10));
  put("\r\n+CME ERROR: 3\r\n");
  EXPECT_EQ(ERR_OPERATION_FAILED, disable_unsolicited_code(sv_[0]));
  EXPECT_EQ("AT^DLKS=0\r", take_text(10));
}

TEST_F(FxtLink, TestCommandAnswers) {
  fxt_record_st req = {};
  fxt_record_st rsp = {};
  fxt_msg_init(req.data, 7);
  // "OK" anywhere ends the wait; without an information line nothing is answered.
  put("\r\nBOOK\r\n");
  EXPECT_EQ(ERR_NONE, fxt_modem_handle_req(FXT_CHANNEL_APP, &req, &rsp));
  EXPECT_EQ("AT^DTTEST=07\r", take_text(13));

  // An answer that fills the record without a final result ends the request.
  put(std::string(FXT_MSG_MAX + 100, 'x'));
  EXPECT_EQ(ERR_OPERATION_FAILED, fxt_modem_handle_req(FXT_CHANNEL_APP, &req, &rsp));
  EXPECT_EQ("AT^DTTEST=07\r", take_text(13));
  std::vector<char> rest(200);
  EXPECT_EQ(100, read(sv_[0], rest.data(), rest.size()));

  // The modem's answer line becomes the response; an error answer is -100.
  put("\r\n^DTTEST: 0800000003\r\n\r\nOK\r\n");
  EXPECT_EQ(ERR_NONE, fxt_modem_handle_req(FXT_CHANNEL_APP, &req, &rsp));
  EXPECT_EQ("AT^DTTEST=07\r", take_text(13));
  const std::vector<uint8_t> want = {0x0F, 0, 0xBB, 0x08, 0x09, 0, 0xEE, 1, 1, 4, 0, 3, 0, 0, 0};
  EXPECT_EQ(want, take(want.size()));
  put("\r\n+CME ERROR: 10\r\n");
  EXPECT_EQ(ERR_OPERATION_FAILED, fxt_modem_handle_req(FXT_CHANNEL_APP, &req, &rsp));
  EXPECT_EQ("AT^DTTEST=07\r", take_text(13));
  EXPECT_EQ(ERR_INVALID_PARAM, fxt_modem_handle_req(0, &req, &rsp));
}

// Ending signals end the service with 0 after its stop; a fault of its own code is no ending
// signal: the process dies of it.
TEST(FxtSignals, EndingSignalsExitZeroFaultsKeepTheirDefaultAction) {
  struct Case {
    int how;  // 0: SIGTERM from outside, 1: SIGUSR2 from outside, 2: a real fault
    bool exited;
    int code;
  };
  const Case cases[] = {{0, true, 0}, {1, true, 0}, {2, false, SIGSEGV}};
  for (const Case& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      board::SignalThread t;
      if (!fxt_start_signal_thread(&t)) _exit(90);
      if (c.how == 2) {  // a write to a page without access
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) _exit(91);
        *static_cast<volatile int*>(page) = 1;
      }
      kill(getpid(), c.how == 0 ? SIGTERM : SIGUSR2);
      for (;;) pause();
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(status)) << c.how << " status " << status;
      EXPECT_EQ(c.code, WEXITSTATUS(status)) << c.how;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.how << " status " << status;
      EXPECT_EQ(c.code, WTERMSIG(status)) << c.how;
    }
  }
}

}  // namespace
