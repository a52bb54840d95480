// The USB-insert start of kt-qsv-fxt (init's "kt-qsv-fxt-u"): the charge-state and permission
// pre-check, the enumeration wait and the hand-shake with the PC, with the waits shortened
// through the configuration.
#include <sys/stat.h>

#include "fxt_pc_board_util.h"

namespace {

using fxt_bt::BoundCfg;
using fxt_bt::log_count;
using fxt_bt::sim_ctl;
using fxt_pc_bt::frame;
using fxt_pc_bt::kJournal;
using fxt_pc_bt::Peer;

constexpr char kModuleCfg[] = "/data/board/fxt-misc.cfg";
constexpr char kProp[] = "sys.kt.fxt.failure.handshake";
constexpr char kExited[] = "service kt-qsv-fxt-u (pid ";

class FxtUsb : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-fxt", "running", fxt_bt::kSlowStartMs));
    property_set("ctl.stop", "kt-qsv-fxt");
    ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-fxt", "stopped"));
    mkdir("/data/board", 0777);
  }
  void TearDown() override {
    unlink(kModuleCfg);
    unlink("/fxt/power_usb_fxt.txt");
  }
  // Starts the USB-insert service and waits until it has ended; its failure property then.
  static std::string run_to_end() {
    property_set(kProp, "");
    const int before = log_count({kExited});
    property_set("ctl.start", "kt-qsv-fxt-u");
    EXPECT_TRUE(board_test::wait_for([&] { return log_count({kExited}) > before; }, 120000));
    return board_test::prop(kProp);
  }
};

TEST_F(FxtUsb, PreCheckAndEnumeration) {
  struct Case {
    const char* charge;     // what the module reports
    const char* flag_file;  // /fxt/power_usb_fxt.txt, null: missing
    const char* property;
  };
  // An AC charger, no valid state after all tries, and a refused hand-shake end at once with
  // "1"; a permitted start without USB enumeration ends after the enumeration wait with "2".
  const Case cases[] = {
      {"1", nullptr, "1"},
      {"0", nullptr, "1"},
      {"2", "0", "1"},
      {"2", nullptr, "2"},
      {"2", "1", "2"},
  };
  BoundCfg cfg("kt.charge.poll.interval.ms = 20\nkt.usb.enum.timeout.ms = 1500\n"
               "kt.device.open.interval.ms = 100");
  ASSERT_TRUE(cfg.ok());
  for (const Case& c : cases) {
    board_test::write_file(kModuleCfg, std::string("IsChargeState = ") + c.charge + "\n");
    if (c.flag_file != nullptr) {
      board_test::write_file("/fxt/power_usb_fxt.txt", c.flag_file);
    } else {
      unlink("/fxt/power_usb_fxt.txt");
    }
    EXPECT_EQ(c.property, run_to_end()) << c.charge << " " << (c.flag_file ? c.flag_file : "-");
  }
  EXPECT_GE(log_count({"through (20) time's try. do not get valid mode"}), 1);
  EXPECT_GE(log_count({"usb enum timeout."}), 1);
}

TEST_F(FxtUsb, HandshakeWithThePc) {
  BoundCfg cfg("kt.usb.enum.timeout.ms = 60000\nkt.handshake.timeout.ms = 60000");
  ASSERT_TRUE(cfg.ok());
  Peer peer;
  ASSERT_TRUE(peer.start());
  const std::string answer = frame("0F00BB0C0900EE0101040000000000");
  ASSERT_EQ(0, sim_ctl({"frame", "11", answer}));
  property_set(kProp, "");
  const int ready = log_count({"kt-qsv-fxt", "read_pc_loop, read ready"});
  property_set("ctl.start", "kt-qsv-fxt-u");
  ASSERT_TRUE(board_test::wait_for(
      [&] { return log_count({"kt-qsv-fxt", "read_pc_loop, read ready"}) > ready; }, 120000));
  EXPECT_EQ("ok", peer.step("plug"));
  // The modem's data after the USB is configured arms the wait for the PC; the PC's next data
  // completes the hand-shake.
  EXPECT_EQ("ok", peer.step("frame 0600BB0B0000"));
  EXPECT_EQ(answer, peer.step("read " + std::to_string(answer.size() / 2) + " 30000"));
  EXPECT_TRUE(board_test::wait_for([] { return log_count({"will create timer."}) >= 1; }));
  const size_t journal = board_test::read_file(kJournal).size();
  EXPECT_EQ("ok", peer.step("frame 0600BB0B0000"));
  EXPECT_EQ(answer, peer.step("read " + std::to_string(answer.size() / 2) + " 30000"));
  EXPECT_TRUE(board_test::wait_for([] { return log_count({"handshake success."}) == 1; }));
  EXPECT_TRUE(board_test::wait_for([&] {
    return board_test::read_file(kJournal).find("fxt_usb_charger_enable(0)", journal) !=
           std::string::npos;
  }));
  EXPECT_GE(log_count({"fxt_show_test_mode_screen"}), 1);
  // A disconnect does not end a USB-insert start; a stop does, with the property at "2".
  EXPECT_EQ("ok", peer.step("plug"));
  const int before = log_count({kExited});
  property_set("ctl.stop", "kt-qsv-fxt-u");
  EXPECT_TRUE(board_test::wait_for([&] { return log_count({kExited}) > before; }));
  EXPECT_EQ("2", board_test::prop(kProp));
  sim_ctl({"frame", "11"});
}

}  // namespace
