// kt-qsv-fxt in a board with tavd and modem-sim, driven through fxt-peer on the application
// pseudo-terminal. Answers are compared byte for byte.
#include <sys/mount.h>
#include <sys/stat.h>

#include "fxt_board_util.h"

namespace {

using fxt_bt::bytes;
using fxt_bt::hex_of;
using fxt_bt::modem_got;
using fxt_bt::request;
using fxt_bt::sim_ctl;

class FxtBoard : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(fxt_bt::ensure_serving()); }
  void SetUp() override { ASSERT_EQ(0, sim_ctl({"log", "clear"})); }
};

// Error reply of the dispatcher: response id, result 1 (10 for a failed modem request).
std::string error_reply(const char* id, const char* code = "01") {
  return bytes(std::string("0F00BB") + id + "0900EE01010400" + code + "000000");
}

TEST_F(FxtBoard, UnregisteredIdsGetTheErrorReply) {
  EXPECT_EQ(bytes("0F 00 BB 03 09 00 EE 01 01 04 00 01 00 00 00"), request("0600BB020000"));
  EXPECT_EQ(bytes("0F 00 BB 00 09 00 EE 01 01 04 00 01 00 00 00"), request("0600BBFF0000"));
  // The peer opens its side afresh for every request: the service keeps answering.
  EXPECT_EQ(error_reply("03"), request("0600BB020000"));
}

TEST_F(FxtBoard, TestCommandIsForwardedAndItsAnswerConverted) {
  // The default answer carries the modem's IMEI.
  EXPECT_EQ(bytes("23 00 BB 08 1D 00 EE 01 01 04 00 00 00 00 00 EE 15 03 0F 00" +
                  hex_of("861234567890126")),
            request("0600BB070000"));
  EXPECT_TRUE(modem_got("AT^DTTEST=07"));

  const std::string imei = "0102030405060708090A0B0C0D0E0F";
  ASSERT_EQ(0, sim_ctl({"set", "AT^DTTEST=07 => \\r\\n^DTTEST: 0800000000" + imei +
                                   "\\r\\n\\r\\nOK\\r\\n"}));
  EXPECT_EQ(bytes("23 00 BB 08 1D 00 EE 01 01 04 00 00 00 00 00 EE 15 03 0F 00" + imei),
            request("0600BB070000"));
  // A result of 5 (big-endian) and nothing more: only atom 1.
  ASSERT_EQ(0, sim_ctl({"set", "AT^DTTEST=07 => \\r\\n^DTTEST: 0800000005\\r\\n\\r\\nOK\\r\\n"}));
  EXPECT_EQ(bytes("0F 00 BB 08 09 00 EE 01 01 04 00 05 00 00 00"), request("0600BB070000"));
  // An error answer, and an answer whose length runs past what came: the error reply.
  ASSERT_EQ(0, sim_ctl({"set", "AT^DTTEST=07 => \\r\\n+CME ERROR: 100\\r\\n"}));
  EXPECT_EQ(error_reply("08"), request("0600BB070000"));
  ASSERT_EQ(0, sim_ctl({"set", "AT^DTTEST=07 => \\r\\n^DTTEST: 0800000000AABB\\r\\n\\r\\nOK\\r\\n"}));
  EXPECT_EQ(error_reply("08"), request("0600BB070000"));
  ASSERT_EQ(0, sim_ctl({"unset", "AT^DTTEST=07"}));

  // Atoms go to the modem as their values: id 25, integer 0x01020304, byte 0xAB.
  EXPECT_EQ(error_reply("1A"), request("1500BB190F00EE0101040004030201EE02040100AB"));
  EXPECT_TRUE(modem_got("AT^DTTEST=1904030201AB"));
}

TEST_F(FxtBoard, SerialNumber) {
  const std::string s38(38, 'N');
  ASSERT_EQ(0, sim_ctl({"set", "AT^DMSN => \\r\\n^DMSN: " + s38 + "\\r\\n\\r\\nOK\\r\\n"}));
  EXPECT_EQ(bytes("3A 00 BB EB 34 00 EE A3 03 26 00" + hex_of(s38) + "EE 01 01 04 00 00 00 00 00"),
            request("0600BBEA0000"));
  EXPECT_TRUE(modem_got("AT^DMSN"));
  ASSERT_EQ(0, sim_ctl({"set", "AT^DMSN => \\r\\n^DMSN: " + s38 + "N\\r\\n\\r\\nOK\\r\\n"}));
  EXPECT_EQ(error_reply("EB", "0A"), request("0600BBEA0000"));
  // The board read takes at most 38 characters as well, as a string atom.
  EXPECT_EQ(error_reply("56", "0A"), request("0600BB550000"));
  ASSERT_EQ(0, sim_ctl({"unset", "AT^DMSN"}));
  const std::string sn = "KT7310HB0000000001";
  EXPECT_EQ(bytes("26 00 BB 56 20 00 EE 26 02 12 00" + hex_of(sn) + "EE 01 01 04 00 00 00 00 00"),
            request("0600BB550000"));
}

TEST_F(FxtBoard, SimCheckAndModemConfiguration) {
  EXPECT_EQ(bytes("0C 00 BB 64 06 00 EE 29 04 01 00 01"), request("0600BB630000"));
  ASSERT_EQ(0, sim_ctl({"set", "AT^DTOC => \\r\\n^DTOC: 3\\r\\n\\r\\nOK\\r\\n"}));
  EXPECT_EQ(bytes("0C 00 BB 64 06 00 EE 29 04 01 00 00"), request("0600BB630000"));
  ASSERT_EQ(0, sim_ctl({"unset", "AT^DTOC"}));

  EXPECT_EQ(bytes("18 00 BB C6 12 00 EE CA 01 04 00 07 00 00 00 EE 01 01 04 00 00 00 00 00"),
            request("0600BBC50000"));
  EXPECT_TRUE(modem_got("AT^DMCC?"));
  ASSERT_EQ(0, sim_ctl({"set", "AT^DMCC? => \\r\\n^DMCC: 1,1\\r\\n\\r\\nOK\\r\\n"}));
  EXPECT_EQ(error_reply("C6", "0A"), request("0600BBC50000"));
  ASSERT_EQ(0, sim_ctl({"unset", "AT^DMCC?"}));

  // The channel number is answered by tavd itself.
  EXPECT_EQ(error_reply("E9", "00"), request("0F00BBE80900EE9F01040001000000"));
}

TEST_F(FxtBoard, StationResults) {
  ASSERT_EQ(0, sim_ctl({"set", "AT^DATOMR=1,5 => \\r\\n^DATOMR: 5,2,RF\\r\\n\\r\\nOK\\r\\n"}));
  EXPECT_EQ(bytes("28 00 BB 5A 22 00 EE 27 01 04 00 05 00 00 00 EE 24 01 04 00 02 00 00 00"
                  "EE 25 02 02 00 52 46 EE 01 01 04 00 00 00 00 00"),
            request("0F00BB590900EE2701040005000000"));
  EXPECT_TRUE(modem_got("AT^DATOMR=1,5"));
  ASSERT_EQ(0, sim_ctl({"unset", "AT^DATOMR=1,5"}));
  std::string results = board_test::read_file("/fxt/fxt_result.txt");
  ASSERT_EQ(40u, results.size());
  EXPECT_EQ('2', results[10]);

  // Write: station 3 passed, with a description.
  EXPECT_EQ(error_reply("5C", "00"),
            request("1F00BB5B1900EE2701040003000000EE2401040001000000EE250202006F6B"));
  EXPECT_TRUE(modem_got("AT^DATOMW=3,1,ok"));
  results = board_test::read_file("/fxt/fxt_result.txt");
  EXPECT_EQ('1', results[6]);

  // A description with a carriage return would end the command line: nothing is sent.
  ASSERT_EQ(0, sim_ctl({"log", "clear"}));
  const std::string desc = hex_of("a\rAT+CFUN=0");
  EXPECT_EQ(error_reply("5C", "0A"),
            request("2800BB5B2200EE2701040004000000EE2401040001000000EE25020B00" + desc));
  for (const std::string& c : fxt_bt::modem_commands()) {
    EXPECT_EQ(std::string::npos, c.find("DATOMW")) << c;
    EXPECT_EQ(std::string::npos, c.find("CFUN")) << c;
  }
}

TEST_F(FxtBoard, MakersModule) {
  const std::string text = "board: KT7310 host board; hardware: V1.0; modem: KTLTE_MSIM";
  char head[64];
  snprintf(head, sizeof(head), "%02X 00 BB EF %02X 00 EE C8 02 %02X 00",
           static_cast<unsigned>(6 + 5 + text.size() + 9), static_cast<unsigned>(5 + text.size() + 9),
           static_cast<unsigned>(text.size()));
  EXPECT_EQ(bytes(std::string(head) + hex_of(text) + "EE 01 01 04 00 00 00 00 00"),
            request("0600BBEE0000"));
  EXPECT_NE(std::string::npos,
            board_test::read_file("/data/board/fxt-misc.journal").find("create_devinfo(4055) = 0"));
  EXPECT_EQ(error_reply("F1", "00"), request("0600BBF00000"));

  // The module's own result fails the request.
  mkdir("/data/board", 0777);
  std::ofstream("/data/board/fxt-misc.cfg", std::ios::trunc) << "enter_idle = 3\n";
  EXPECT_EQ(error_reply("F1"), request("0600BBF00000"));
  unlink("/data/board/fxt-misc.cfg");

  // A module that cannot be loaded.
  const char* empty = "/data/local/tmp/empty-module.so";
  mkdir("/data/local", 0777);
  mkdir("/data/local/tmp", 0777);
  std::ofstream(empty, std::ios::trunc).close();
  ASSERT_EQ(0, mount(empty, "/system/lib/hw/fxt.kt7310.misc.so", nullptr, MS_BIND, nullptr));
  EXPECT_EQ(error_reply("EF"), request("0600BBEE0000"));
  umount2("/system/lib/hw/fxt.kt7310.misc.so", MNT_DETACH);
}

TEST_F(FxtBoard, SecondStartIsRefused) {
  std::string out;
  EXPECT_EQ(0, board_test::run({fxt_bt::kProg}, &out));
  EXPECT_NE(std::string::npos, out.find("kt-qsv-fxt already run.\n")) << out;
  EXPECT_EQ(error_reply("03"), request("0600BB020000"));
}

// Last: the switch to test mode ends the service.
TEST_F(FxtBoard, SwitchToTestMode) {
  const pid_t pid = fxt_bt::service_pid();
  ASSERT_NE(0, pid);
  EXPECT_EQ(error_reply("C4", "00"), request("0F00BBC30900EEC901040001000000"));
  EXPECT_TRUE(modem_got("AT^DSWFXT=1"));
  EXPECT_EQ("1", board_test::prop("fxt.normal.fxt.switch_status"));
  EXPECT_TRUE(board_test::wait_prop("sys.usb.config", "serial,adb"));
  const std::string exited = "service kt-qsv-fxt (pid " + std::to_string(pid) + ") exited with status 0";
  EXPECT_TRUE(board_test::wait_for([&] { return fxt_bt::log_count({exited}) == 1; })) << exited;
  EXPECT_TRUE(board_test::wait_for(
      [] { return fxt_bt::log_count({"ctl.stop kt-qsv-wrp0"}) >= 1; }));
}

}  // namespace
