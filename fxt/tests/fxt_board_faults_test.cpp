// kt-qsv-fxt in a board when things go wrong: a silent modem, a restart of tavd, no AT
// channel, its own stop; and its start from another folder.
#include <sys/stat.h>

#include "fxt_board_util.h"

namespace {

using fxt_bt::bytes;
using fxt_bt::hex_of;
using fxt_bt::log_count;
using fxt_bt::request;
using fxt_bt::sim_ctl;

// Result 0 in atom 1 and the 15 IMEI digits in atom 0x15, as the modem simulator answers when no
// other answer is set.
const std::string kImeiAnswer =
    "23 00 BB 08 1D 00 EE 01 01 04 00 00 00 00 00 EE 15 03 0F 00 " + hex_of("861234567890126");

// id is the response id as two hex digits. The message is 15 bytes long and carries only atom 1
// with result 1.
std::string error_reply(const char* id) {
  return bytes(std::string("0F00BB") + id + "0900EE0101040001000000");
}

class FxtFaults : public testing::Test {
 protected:
  // The service is brought up once and shared by these tests, so a test that stops or reconfigures
  // it has to leave it serving.
  static void SetUpTestSuite() { ASSERT_TRUE(fxt_bt::ensure_serving()); }
};

TEST_F(FxtFaults, StopEndsWithZeroAndRemovesTheLink) {
  // The pid is taken while the service still runs, because the exit line searched for below
  // contains it.
  const pid_t pid = fxt_bt::service_pid();
  ASSERT_NE(0, pid);
  struct stat st;
  // The link has to exist before the stop, otherwise its absence afterwards would prove nothing.
  // lstat looks at the link itself and not at its target.
  ASSERT_EQ(0, lstat(fxt_bt::kApp, &st));
  ASSERT_EQ(0, property_set("ctl.stop", "kt-qsv-fxt"));
  const std::string exited =
      "service kt-qsv-fxt (pid " + std::to_string(pid) + ") exited with status 0";
  EXPECT_TRUE(board_test::wait_for([&] { return log_count({exited}) == 1; })) << exited;
  EXPECT_TRUE(board_test::wait_prop("init.svc.kt-qsv-fxt", "stopped"));
  EXPECT_NE(0, lstat(fxt_bt::kApp, &st));
  EXPECT_GE(log_count({"kt-qsv-fxt", "receive signal: 15 - SIGTERM"}), 1);

  // Counted before the start, so that only a new AT^DLKS=0 line is taken as the sign of this
  // start.
  const int dlks = log_count({"kt-qsv-fxt", "send ==> AT^DLKS=0"});
  ASSERT_EQ(0, property_set("ctl.start", "kt-qsv-fxt"));
  ASSERT_TRUE(fxt_bt::wait_started(dlks, 1 << 30));
  EXPECT_EQ(bytes(kImeiAnswer), request("0600BB070000"));
}

TEST_F(FxtFaults, SilentModemGetsTheErrorReplyAfterTheConfiguredTime) {
  fxt_bt::BoundCfg cfg("kt.modem.at.answer.timeout.ms = 3000");
  ASSERT_TRUE(cfg.ok());
  // The service reads its configuration once, at its start, so the changed file has to be in place
  // before the restart.
  ASSERT_TRUE(fxt_bt::restart_service());
  // Only one answer is dropped: the first request runs into the timeout, and the same request
  // afterwards must be answered normally.
  ASSERT_EQ(0, sim_ctl({"drop", "AT^DTTEST=07", "1"}));
  EXPECT_EQ(error_reply("08"), request("0600BB070000"));
  EXPECT_GE(log_count({"kt-qsv-fxt", "no final result within 3000 ms"}), 1);
  EXPECT_EQ(bytes(kImeiAnswer), request("0600BB070000"));
}

TEST_F(FxtFaults, TavdRestartIsRepaired) {
  const int dlks = log_count({"kt-qsv-fxt", "send ==> AT^DLKS=0"});
  const auto old = board_test::pids_of({"/system/bin/tavd"});
  ASSERT_EQ(0, property_set("ctl.restart", "tavd"));
  ASSERT_TRUE(board_test::wait_for([&] {
    const auto now = board_test::pids_of({"/system/bin/tavd"});
    // The list is empty between the end of the old process and the start of the new one, so a mere
    // difference from old would end the wait too early.
    return !now.empty() && now != old;
  }));
  // The first request gets a larger limit, because the service has to notice the reset and reopen
  // the device before it can answer.
  EXPECT_EQ(bytes(kImeiAnswer), request("0600BB070000", 120000));
  // The modem has to be set up again after the repair, which shows as a further AT^DLKS=0.
  EXPECT_GT(log_count({"kt-qsv-fxt", "send ==> AT^DLKS=0"}), dlks);
  EXPECT_GE(log_count({"kt-qsv-fxt", "was reset, open it again"}), 1);
  EXPECT_EQ(bytes(kImeiAnswer), request("0600BB070000"));
}

TEST_F(FxtFaults, WithoutTheAtDeviceModemRequestsFail) {
  {
    // cfg lives only in this block, so the restart behind it runs with the usual configuration
    // again.
    fxt_bt::BoundCfg cfg("kt.tty.at.mux = /dev/TTYTAV99");
    ASSERT_TRUE(cfg.ok());
    const int missing = log_count({"kt-qsv-fxt", "The AT device is not opened with modem."});
    fxt_bt::restart_service();
    // The count must rise above the earlier one, so a line from a previous start is not taken for
    // this one.
    ASSERT_GT(log_count({"kt-qsv-fxt", "The AT device is not opened with modem."}), missing);
    struct Case {
      const char* req;
      const char* rsp_id;
    };
    // Each response id is one above its request id, for example EA and EB.
    const Case cases[] = {{"0600BB070000", "08"}, {"0600BBEA0000", "EB"}, {"0600BB590000", "5A"},
                          {"0600BBC30000", "C4"}, {"0600BB020000", "03"}, {"0600BB630000", "64"}};
    for (const Case& c : cases) EXPECT_EQ(error_reply(c.rsp_id), request(c.req)) << c.req;
    EXPECT_GE(log_count({"kt-qsv-fxt", "no CP."}), 1);
  }
  ASSERT_TRUE(fxt_bt::restart_service());
  EXPECT_EQ(bytes(kImeiAnswer), request("0600BB070000"));
}

// Last: the copy's start writes the common pid file.
TEST_F(FxtFaults, CopyReadsTheConfigurationBesideIt) {
  // The results are ignored because the folders may exist already.
  mkdir("/data/local", 0777);
  mkdir("/data/local/tmp", 0777);
  {
    std::ifstream in(fxt_bt::kProg, std::ios::binary);
    // The block closes the stream before the copy is run: a program file that is still open for
    // writing cannot be executed.
    std::ofstream out("/data/local/tmp/kt-qsv-fxt", std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  // A file created through a stream has no execute permission.
  ASSERT_EQ(0, chmod("/data/local/tmp/kt-qsv-fxt", 0755));
  std::ofstream("/data/local/tmp/kt-qsv-fxt.cfg", std::ios::trunc)
      << "kt.tty.app = /dev/ttyfxt_copy\nkt.tty.at.mux = /dev/TTYTAV99\n";
  std::string out;
  // The copy lies outside /system/bin, so main takes the simplified mode and builds both paths
  // from its own folder.
  board_test::run({"/data/local/tmp/kt-qsv-fxt"}, &out);
  EXPECT_NE(std::string::npos, out.find("run under simplified mode(only with kernel)")) << out;
  EXPECT_NE(std::string::npos, out.find("config file is \"/data/local/tmp/kt-qsv-fxt.cfg\"")) << out;
  EXPECT_NE(std::string::npos, out.find("pid file is \"/data/local/tmp/kt-qsv-fxt.pid\"")) << out;
  EXPECT_GE(log_count({"kt-qsv-fxt", "[cfg]kt.tty.app = /dev/ttyfxt_copy"}), 1);
}

}  // namespace
