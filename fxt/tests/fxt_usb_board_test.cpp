// The USB-insert start of kt-qsv-fxt (init's "kt-qsv-fxt-u"): the charge-state and permission
// pre-check, the enumeration wait and the hand-shake with the PC, with the waits shortened
// through the configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "board/board_rt.h"
#include "board/devctl.h"
#include "fxt/fxt_screen.h"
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

// Checks the page the display shows: the test-mode picture centred on the back page (on
// the board's 720 x 1280 panel its top-left corner is at column 187, row 445) at 16 bits per
// pixel, black elsewhere; and hw-ctl's view of one white and one black pixel.
void expect_test_mode_screen() {
  board::FbState st;
  ASSERT_TRUE(board::fb_state_read(board::kFbStatePath, &st));
  EXPECT_EQ(16u, st.bits_per_pixel);
  EXPECT_EQ(720u, st.xres);
  EXPECT_EQ(1280u, st.yres);
  EXPECT_EQ(st.yres, st.yoffset);  // flipped to the back page
  const uint32_t left = (st.xres - FXT_IMAGE_WIDTH) / 2, top = (st.yres - FXT_IMAGE_HEIGHT) / 2;
  std::vector<uint8_t> pic;
  ASSERT_EQ(0, fxt_image_inflate(g_fxt_image_gz, g_fxt_image_gz_len, &pic));
  const size_t line = st.line_length();
  std::vector<uint8_t> page(line * st.yres);
  board::UniqueFd fb(open(board::kFbPath, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fb);
  ASSERT_EQ(static_cast<ssize_t>(page.size()),
            pread(fb.get(), page.data(), page.size(), static_cast<off_t>(st.yoffset * line)));
  int white_x = -1, white_y = -1;
  size_t wrong = 0;
  for (uint32_t y = 0; y < st.yres; ++y)
    for (uint32_t x = 0; x < st.xres; ++x) {
      const size_t off = y * line + x * 2;
      const uint16_t got = static_cast<uint16_t>(page[off] | (page[off + 1] << 8));
      uint16_t want = 0;
      if (x >= left && x < left + FXT_IMAGE_WIDTH && y >= top && y < top + FXT_IMAGE_HEIGHT) {
        const size_t p = ((y - top) * FXT_IMAGE_WIDTH + (x - left)) * 2;
        want = static_cast<uint16_t>(pic[p] | (pic[p + 1] << 8));
      }
      if (got != want && ++wrong <= 5) ADD_FAILURE() << "pixel " << x << "," << y << ": " << got;
      if (want == 0xffff && white_x < 0) white_x = static_cast<int>(x), white_y = static_cast<int>(y);
    }
  EXPECT_EQ(0u, wrong);
  ASSERT_GE(white_x, static_cast<int>(left));
  std::string out;
  ASSERT_EQ(0, board_test::run({"hw-ctl", "pixel", std::to_string(white_x),
                                std::to_string(white_y)}, &out));
  EXPECT_EQ("FFFFFF\n", out);
  ASSERT_EQ(0, board_test::run({"hw-ctl", "pixel", std::to_string(left), std::to_string(top)}, &out));
  EXPECT_EQ("000000\n", out);
  EXPECT_EQ(0, board_test::run({"hw-ctl", "shot", "/tmp/fxt-screen.png"}));
  EXPECT_EQ("EN_LAYER 0\nSET_LAYER_INPUT_FORMAT 1\nEN_LAYER 1\n",
            board_test::read_file(board::kFbLayerRecord));
  EXPECT_NE(std::string::npos,
            board_test::read_file(board::kConsoleRecord).find("KDSETMODE graphics\n"));
}

class FxtUsb : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-fxt", "running", fxt_bt::kSlowStartMs));
    property_set("ctl.stop", "kt-qsv-fxt");
    ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-fxt", "stopped"));
    // The PC's plug is a USB_STATE uevent that the supervisors see as well: in production-test
    // mode they leave /dev/ttyGS0 to this service instead of starting a log agent and an AT
    // relay that would read the PC's frames from it too.
    ASSERT_EQ(0, property_set("fxt.normal.fxt.switch_status", "1"));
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
  const int agents = log_count({"kt-wrp-manager", "do not start wrp0 in normal fxt1/4 mode . "});
  const int relays = log_count({"kt-dvq-manager", "do not start dvq0 in normal fxt1/4 mode . "});
  EXPECT_EQ("ok", peer.step("plug"));
  // Both supervisors have taken the plug and left the PC port alone.
  ASSERT_TRUE(board_test::wait_for([&] {
    return log_count({"kt-wrp-manager", "do not start wrp0 in normal fxt1/4 mode . "}) > agents &&
           log_count({"kt-dvq-manager", "do not start dvq0 in normal fxt1/4 mode . "}) > relays;
  }));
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
  // The screen thread shows the picture a little after the hand-shake.
  EXPECT_TRUE(board_test::wait_for([] {
    return board_test::read_file(board::kFbLayerRecord).find("EN_LAYER 1\n") != std::string::npos;
  }, 60000));
  EXPECT_TRUE(board_test::wait_for(
      [] { return log_count({"fxt_screen_update return:0."}) == 1; }, 60000));
  expect_test_mode_screen();
  // A disconnect does not end a USB-insert start; a stop does, with the property at "2".
  EXPECT_EQ("ok", peer.step("plug"));
  const int before = log_count({kExited});
  property_set("ctl.stop", "kt-qsv-fxt-u");
  EXPECT_TRUE(board_test::wait_for([&] { return log_count({kExited}) > before; }));
  EXPECT_EQ("2", board_test::prop(kProp));
  sim_ctl({"frame", "11"});
}

}  // namespace
