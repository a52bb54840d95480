// kt-qsv-fxt serving the PC in a board: fxt-peer holds the PC end of the USB serial port,
// modem-sim the production-test data port. Frames and AT text are compared byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

#include <vector>

#include "fxt_pc_board_util.h"

namespace {

using fxt_bt::hex_of;
using fxt_pc_bt::error_frame;
using fxt_pc_bt::frame;
using fxt_pc_bt::kDataPort;
using fxt_pc_bt::kJournal;
using fxt_pc_bt::Peer;
using fxt_pc_bt::port_got;
using fxt_bt::log_count;
using fxt_bt::sim_ctl;

// The suite restarts the service with a Peer holding the PC end, then each test sends one step at
// a time and reads the answer by byte count or up to a terminator. All tests share this peer and
// one running byte stream, so an answer left partly unread would shift what the next read returns.
// Bare messages are wrapped by frame() and compared as hexadecimal, which is why read sizes are
// half the string length. Tests also share the service's state and files, and the one that ends
// the service has to stay at the end.
Peer* g_peer = nullptr;

class FxtPc : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-fxt", "running", fxt_bt::kSlowStartMs));
    // The service is stopped first so that its next start finds both the property and the peer's
    // port already in place.
    property_set("ctl.stop", "kt-qsv-fxt");
    ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-fxt", "stopped"));
    ASSERT_EQ(0, property_set("fxt.normal.fxt.switch_status", "1"));
    g_peer = new Peer;
    ASSERT_TRUE(g_peer->start());
    // The log keeps lines of earlier runs, so readiness is recognised by a count above this one; a
    // plain search would match the previous start.
    const int before = log_count({"kt-qsv-fxt", "read_pc_loop, read ready"});
    property_set("ctl.start", "kt-qsv-fxt");
    ASSERT_TRUE(board_test::wait_for(
        [&] { return log_count({"kt-qsv-fxt", "read_pc_loop, read ready"}) > before; },
        fxt_bt::kSlowStartMs));
  }
  static void TearDownTestSuite() {
    delete g_peer;
    g_peer = nullptr;
  }
  // Clearing modem-sim's log before each test keeps earlier traffic out of the checks on what the
  // modem received.
  void SetUp() override { ASSERT_EQ(0, sim_ctl({"log", "clear"})); }
  static std::string step(const std::string& s) { return g_peer->step(s); }
  // The next answer of that many bytes.
  static std::string next(size_t n) { return step("read " + std::to_string(n) + " 30000"); }
};

TEST_F(FxtPc, UnknownFramesPassBothWaysUnchanged) {
  const std::string answer = frame("0F00BB0C0900EE0101040000000000");
  // The simulator is given the request's id in decimal: 11 is the 0B in the fourth byte of the
  // request below.
  ASSERT_EQ(0, sim_ctl({"frame", "11", answer}));
  const std::string req = frame("0600BB0B0000");
  EXPECT_EQ("ok", step("frame 0600BB0B0000"));
  // No pre-response: the first bytes are the modem's answer.
  EXPECT_EQ(answer, next(answer.size() / 2));
  EXPECT_TRUE(port_got("burst " + req));

  // Version of the L1 module: the modem's too.
  const std::string l1 = frame("0F00BB2E0900EE0101040000000000");
  ASSERT_EQ(0, sim_ctl({"frame", "45", l1}));
  // The id 2D (45) alone does not decide who answers: value 0x11 in atom 0x13 goes to the modem,
  // while the next test sends 0x10 and the board answers itself.
  EXPECT_EQ("ok", step("frame 0F00BB2D0900EE1301040011000000"));
  EXPECT_EQ(l1, next(l1.size() / 2));
  ASSERT_EQ(0, sim_ctl({"frame", "45"}));
}

TEST_F(FxtPc, SoftwareVersionIsAnsweredByTheBoard) {
  EXPECT_EQ("ok", step("frame 0F00BB2D0900EE1301040010000000"));
  // An answer made by the board is preceded by these 16 bytes, which must be read off before the
  // frame itself.
  EXPECT_EQ("AABBCCDD0800000002020000764AEE1D", next(16));
  const std::string ver = board_test::prop("ro.build.display.id");
  ASSERT_FALSE(ver.empty());
  char head[80];
  // 6 bytes of message head, 9 for the integer atom, 5 for the head of the text atom, the text,
  // and 9 for the result atom. A 10-character version gives 39 (27 hex) and a payload of 33 (21
  // hex). Only the low length byte is formatted, so the total must stay below 256.
  const size_t msg_len = 6 + 9 + 5 + ver.size() + 9;
  snprintf(head, sizeof(head), "%02X00BB2E%02X00EE1301040010000000EE1203%02X00",
           static_cast<unsigned>(msg_len), static_cast<unsigned>(msg_len - 6),
           static_cast<unsigned>(ver.size()));
  const std::string expected = frame(head + hex_of(ver) + "EE0101040000000000");
  EXPECT_EQ(expected, next(expected.size() / 2));
  // The version request must not have been passed on to the modem.
  EXPECT_FALSE(port_got("burst"));
}

TEST_F(FxtPc, AtProbeSwitchesToAtMode) {
  EXPECT_EQ("ok", step("at AT\\r"));
  // The modem reads the probe with the lock command; its one-line answer comes back.
  EXPECT_EQ("0D0A", step("until \\r\\n 30000"));
  EXPECT_NE("-", step("until \\r\\n 30000"));
  // The PC sent only "AT" and a carriage return; the service inserts the lock command before the
  // return.
  EXPECT_TRUE(port_got("burst " + hex_of("AT;^DLKS=1\r")));
  EXPECT_TRUE(board_test::wait_for([] {
    return board_test::read_file(kJournal).find("fxt_usb_charger_enable(1)") != std::string::npos;
  }));
}

TEST_F(FxtPc, IdentitiesAreSavedOnceTheModemAccepts) {
  unlink("/fxt/imei.txt");
  unlink("/fxt/imei-2.txt");
  // These rules make modem-sim accept both IMEI and channel commands but refuse the serial number;
  // they are removed at the end so that later tests do not meet them.
  ASSERT_EQ(0, sim_ctl({"set", "AT^DCGSNW=* => \\r\\nOK\\r\\n"}));
  ASSERT_EQ(0, sim_ctl({"set", "AT^DMPCHN=* => \\r\\nOK\\r\\n"}));
  ASSERT_EQ(0, sim_ctl({"set", "AT^DMSN=* => \\r\\n+CME ERROR: 1\\r\\n"}));
  EXPECT_EQ("ok", step("at AT^DCGSNW=861234567890126\\r"));
  EXPECT_EQ(hex_of("\r\nOK\r\n"), step("until \\r\\nOK\\r\\n 30000"));
  // The PC can see the OK before the file is written, so the content is polled.
  EXPECT_TRUE(board_test::wait_for(
      [] { return board_test::read_file("/fxt/imei.txt") == "861234567890126"; }))
      << board_test::read_file("/fxt/imei.txt");

  // Channel 1 redirects the next IMEI to imei-2.txt; the first file must keep its own number.
  EXPECT_EQ("ok", step("at AT^DMPCHN=1\\r"));
  EXPECT_EQ(hex_of("\r\nOK\r\n"), step("until \\r\\nOK\\r\\n 30000"));
  EXPECT_EQ("ok", step("at AT^DCGSNW=869999999999999\\r"));
  EXPECT_EQ(hex_of("\r\nOK\r\n"), step("until \\r\\nOK\\r\\n 30000"));
  EXPECT_TRUE(board_test::wait_for(
      [] { return board_test::read_file("/fxt/imei-2.txt") == "869999999999999"; }));
  EXPECT_EQ("861234567890126", board_test::read_file("/fxt/imei.txt"));

  // A refused serial number leaves the files as they were.
  board_test::write_file("/fxt/sn-2.txt", "OLDSN");
  // Channel 1 is still selected here, which is why the file to watch is sn-2.txt.
  EXPECT_EQ("ok", step("at AT^DMSN=NEWSERIAL0001\\r"));
  EXPECT_NE("-", step("until ERROR: 1\\r\\n 30000"));
  // Returning to channel 0 restores the selection for later tests, and its OK comes after the
  // refused command has been dealt with, so the file check below is not too early.
  EXPECT_EQ("ok", step("at AT^DMPCHN=0\\r"));
  EXPECT_EQ(hex_of("\r\nOK\r\n"), step("until \\r\\nOK\\r\\n 30000"));
  EXPECT_EQ("OLDSN", board_test::read_file("/fxt/sn-2.txt"));
  for (const char* p : {"AT^DCGSNW=*", "AT^DMPCHN=*", "AT^DMSN=*"}) sim_ctl({"unset", p});
}

TEST_F(FxtPc, AtTextCommandsOfTheBoard) {
  mkdir("/fxt/BT", 0777);
  board_test::write_file("/fxt/BT/BT_Address.txt", "00:11:22:33:44:55\n");
  // 25 characters, more than the 19 that are kept: the query returns "AABBCCDDEEFF0011223".
  const std::string addr25 = "AABBCCDDEEFF0011223344556";
  const std::string ver = board_test::prop("ro.build.display.id");
  struct Case {
    std::string at;
    std::string answer;
  };
  // The order of the rows matters, because queries read what earlier rows stored: the address is
  // set and then read, PCBA0001 is written with 2 and read with 1, and the DFXT1 flag is set to 1
  // before 2 asks for it.
  const Case cases[] = {
      {"AT^DBTADDR?\\r", "\r\n^DBTADDR: \"00:11:22:33:44:55\"\r\n\r\nOK\r\n"},
      {"AT^DBTADDR=?\\r", "\r\nOK\r\n"},
      {"AT^DBTADDR=\"" + addr25 + "\"\\r", "\r\nOK\r\n"},
      {"AT^DBTADDR?\\r", "\r\n^DBTADDR: \"" + addr25.substr(0, 19) + "\"\r\n\r\nOK\r\n"},
      {"AT^DBTADDR=\"\"\\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^DWIFIADDR=?\\r", "\r\nOK\r\n"},
      {"AT^DSVER\\r", "\r\n^DSVER: " + ver + "\r\n\r\nOK\r\n"},
      {"AT^DPCBACTRL=2,PCBA0001\\r", "\r\nOK\r\n"},
      {"AT^DPCBACTRL=1\\r", "\r\n^DPCBACTRL: PCBA0001\r\n\r\nOK\r\n"},
      {"AT^DPCBACTRL=9\\r", "\r\nERROR\r\n"},
      {"AT^DFXT1=1\\r", "\r\nOK\r\n"},
      {"AT^DFXT1=2\\r", "\r\n^DFXT1: 1\r\n\r\nOK\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ("ok", step("at " + c.at));
    // Answers to AT text come as plain text without the 16 leading bytes, so the read size is the
    // text's own length.
    EXPECT_EQ(hex_of(c.answer), next(c.answer.size())) << c.at;
  }
  EXPECT_EQ(addr25.substr(0, 19) + "\n", board_test::read_file("/fxt/BT/BT_Address.txt"));
  // Malformed commands get the error frame.
  for (const char* at : {"AT^DPCBACTRL=\\r", "AT^DPCBACTRL=2\\r", "AT^DFXT1=\\r", "AT^DGPSCTRL=\\r"}) {
    // Although the command is text, the refusal comes as a binary frame, hence the halved
    // hexadecimal length.
    EXPECT_EQ("ok", step(std::string("at ") + at));
    EXPECT_EQ(error_frame("00"), next(error_frame("00").size() / 2)) << at;
  }
  // None of them reached the modem.
  EXPECT_FALSE(port_got("AT^D"));
}

TEST_F(FxtPc, PcHandlersOfTheMakersModule) {
  // 103: the GPIO result; 244: the boot-download flag; 240: idle.
  const std::string pre = "AABBCCDD0800000002020000764AEE1D";
  EXPECT_EQ("ok", step("frame 0600BB670000"));
  EXPECT_EQ(pre, next(16));
  const std::string gpio = frame("1800BB681200EE46010400" + std::string("00000000") +
                                 "EE0101040000000000");
  // The template supplies the length to read: 24 message bytes (18 hex), made of the 6-byte head
  // and two 9-byte atoms, plus the framing.
  const std::string got = next(gpio.size() / 2);
  // Only the first 16 bytes are compared, since the GPIO value further on is not fixed by the
  // test.
  EXPECT_EQ(gpio.substr(0, 32), got.substr(0, 32)) << got;  // head: id 104, atom 70 first
  EXPECT_EQ("ok", step("frame 0600BBF00000"));
  EXPECT_EQ(pre, next(16));
  const std::string idle = frame("0F00BBF10900EE0101040000000000");
  EXPECT_EQ(idle, next(idle.size() / 2));
}

// Atoms and bare messages, built by the test (hex of the message).
std::string int_atom(uint8_t id, int32_t v) {
  // The explicit lengths are needed: a literal taken as a C string would end at its zero byte and
  // lose the high byte of the length.
  std::string a = std::string("\xEE", 1) + static_cast<char>(id) + std::string("\x01\x04\x00", 3);
  // The value goes out low byte first: 3700 is 0E74 hex and becomes 74 0E 00 00.
  for (int i = 0; i < 4; i++) a += static_cast<char>((v >> (8 * i)) & 0xFF);
  return a;
}
// Type 2 with the length in the low byte and a fixed zero high byte, so the text may have at most
// 255 bytes. Atom 161 with "ABCDE" becomes EE A1 02 05 00 and the five letters.
std::string str_atom(uint8_t id, const std::string& v) {
  return std::string("\xEE", 1) + static_cast<char>(id) + '\x02' + static_cast<char>(v.size()) +
         std::string("\x00", 1) + v;
}
// Puts the 6-byte head before the joined atoms: total length, BB, id, payload length, both lengths
// low byte first. Id 224 without atoms gives 0600BBE00000; id 225 with two integer atoms starts
// 1800BBE11200.
std::string message(uint8_t id, const std::vector<std::string>& atoms) {
  std::string all;
  for (const std::string& a : atoms) all += a;
  const size_t total = 6 + all.size();
  std::string m = {static_cast<char>(total & 0xFF), static_cast<char>(total >> 8), '\xBB',
                   static_cast<char>(id), static_cast<char>(all.size() & 0xFF),
                   static_cast<char>(all.size() >> 8)};
  return hex_of(m + all);
}

TEST_F(FxtPc, DeviceRequestsOfThePc) {
  const std::string pre = "AABBCCDD0800000002020000764AEE1D";
  struct Case {
    std::string req;     // bare message
    std::string answer;  // bare message of the answer
  };
  // Atom 1 carries the result: 0 for success, 1 in the refusals below.
  const std::string ok = int_atom(1, 0);
  // The rows run in order against the same stored serial: the first write claims 5 of 8
  // characters, so the read that follows returns "ABCDE".
  const Case cases[] = {
      // Battery ADC from the driver node, then its calibration.
      {message(224, {}), message(225, {int_atom(151, 3700), ok})},
      {message(226, {int_atom(146, 1), int_atom(147, 2), int_atom(148, 3), int_atom(149, 4)}),
       message(227, {ok})},
      // The adb serial number: at most the claimed length is written; read back; a length
      // outside 1..99 is refused, and so is a claim longer than what came.
      {message(191, {int_atom(160, 1), int_atom(162, 5), str_atom(161, "ABCDEFGH")}),
       message(192, {ok})},
      {message(191, {int_atom(160, 0)}), message(192, {str_atom(161, "ABCDE"), ok})},
      {message(191, {int_atom(160, 1), int_atom(162, 0), str_atom(161, "X")}),
       message(192, {int_atom(1, 1)})},
      {message(191, {int_atom(160, 1), int_atom(162, 100), str_atom(161, "X")}),
       message(192, {int_atom(1, 1)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ("ok", step("frame " + c.req));
    EXPECT_EQ(pre, next(16)) << c.req;
    const std::string want = frame(c.answer);
    EXPECT_EQ(want, next(want.size() / 2)) << c.req;
  }
  // Still the first serial, so the two refused writes left the file alone.
  EXPECT_EQ("ABCDE", board_test::read_file("/fxt/usb_serial"));
  EXPECT_NE(std::string::npos,
            board_test::read_file("/data/board/vexal_battery").find("fxt_set_vbatt[1] [2] [3] [4]"));
}

// A modem on a serial port ("/dev/ttyS..."): the configured rates are set on it, at the open
// and for the PC's AT probe.
TEST_F(FxtPc, SerialModemPortRates) {
  // The test plays the modem on the master side of a pseudo-terminal. Non-blocking mode lets the
  // polling read further down return at once when nothing has arrived.
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(m, 0);
  ASSERT_EQ(0, grantpt(m));
  ASSERT_EQ(0, unlockpt(m));
  // A link left by an earlier run would make symlink fail. The name matters as well, since the
  // port is treated as serial by its "/dev/ttyS" path.
  unlink("/dev/ttyS9");
  ASSERT_EQ(0, symlink(ptsname(m), "/dev/ttyS9"));
  {
    // The block keeps the configuration bound until the service reports that it is ready; leaving
    // it uncovers the image's file again, so the restart at the end uses the usual modem port.
    fxt_bt::BoundCfg cfg("kt.tty.modem = /dev/ttyS9\nkt.modem.uart.fxt.default.baudrate = 1000000\n"
                         "kt.modem.uart.at.default.baudrate = 230400");
    ASSERT_TRUE(cfg.ok());
    property_set("ctl.stop", "kt-qsv-fxt");
    ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-fxt", "stopped"));
    const int before = log_count({"kt-qsv-fxt", "read_pc_loop, read ready"});
    property_set("ctl.start", "kt-qsv-fxt");
    ASSERT_TRUE(board_test::wait_for(
        [&] { return log_count({"kt-qsv-fxt", "read_pc_loop, read ready"}) > before; },
        fxt_bt::kSlowStartMs));
  }
  // The termios of the line, read through our end.
  auto speed = [m] {
    // Both ends of a pseudo-terminal share one termios, so the master shows the rate the service
    // set. A failed call gives 0, which matches neither expected rate.
    struct termios t;
    return tcgetattr(m, &t) == 0 ? cfgetospeed(&t) : static_cast<speed_t>(0);
  };
  // The configured 1000000 ends up as B921600 on the line.
  EXPECT_EQ(static_cast<speed_t>(B921600), speed());
  EXPECT_EQ("ok", step("at AT\\r"));
  // The probe moves the port from the fxt rate to the AT rate; this happens after the peer's "ok",
  // so it is polled.
  EXPECT_TRUE(board_test::wait_for([&] { return speed() == static_cast<speed_t>(B230400); }));
  char buf[64];
  EXPECT_TRUE(board_test::wait_for([&] {
    const ssize_t n = read(m, buf, sizeof(buf));
    return n > 0 && std::string(buf, static_cast<size_t>(n)).find("AT;^DLKS=1") != std::string::npos;
  }));
  // Back to modem-sim's data port for what follows.
  property_set("ctl.stop", "kt-qsv-fxt");
  // The service has to be down before its port disappears with the close and unlink below.
  ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-fxt", "stopped"));
  close(m);
  unlink("/dev/ttyS9");
  const int before = log_count({"kt-qsv-fxt", "read_pc_loop, read ready"});
  property_set("ctl.start", "kt-qsv-fxt");
  ASSERT_TRUE(board_test::wait_for(
      [&] { return log_count({"kt-qsv-fxt", "read_pc_loop, read ready"}) > before; },
      fxt_bt::kSlowStartMs));
}

// Last: a USB disconnect ends the normal-mode PC service with status 0.
TEST_F(FxtPc, DisconnectEndsTheService) {
  // The pid is taken while the service still runs, because the expected exit line contains it;
  // with it, exits of earlier instances in the same log do not count.
  const pid_t pid = fxt_bt::service_pid();
  ASSERT_NE(0, pid);
  EXPECT_EQ("ok", step("unplug"));
  const std::string exited =
      "service kt-qsv-fxt (pid " + std::to_string(pid) + ") exited with status 0";
  EXPECT_TRUE(board_test::wait_for([&] { return log_count({exited}) == 1; })) << exited;
}

}  // namespace
