// The factory UI in a board against hw-sim's display and input: the test-only script program
// draws and runs views, hw-ctl presses keys and reads the display's state, the test looks at
// the shown page. Its board runs hw-sim at 720 x 1280, 32 bits per pixel, without a console
// (two pages, or one page for the OnePage tests).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_rt.h"
#include "board/devctl.h"
#include "support/board_test.h"

extern char** environ;

namespace {

using board_test::read_file;
using board_test::run;
using board_test::wait_for;

board::FbState fb_state() {
  std::string out;
  board::FbState st;
  EXPECT_EQ(run({"hw-ctl", "fb"}, &out), 0);
  EXPECT_TRUE(board::fb_state_parse(out, &st)) << out;
  return st;
}

// The shown page as 0xRRGGBB words, decoded by the driver's bit fields.
struct Shown {
  board::FbState st;
  std::vector<uint32_t> rgb;
  uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * st.xres + x]; }
};

Shown shown() {
  Shown s;
  s.st = fb_state();
  const size_t line = s.st.line_length();
  std::vector<uint8_t> page(line * s.st.yres);
  board::UniqueFd fb(open(board::kFbPath, O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fb);
  EXPECT_EQ(static_cast<ssize_t>(page.size()),
            pread(fb.get(), page.data(), page.size(), static_cast<off_t>(s.st.yoffset * line)));
  s.rgb.resize(static_cast<size_t>(s.st.xres) * s.st.yres);
  for (size_t i = 0; i < s.rgb.size(); ++i) {
    uint32_t w;
    memcpy(&w, &page[i * 4], 4);
    s.rgb[i] = (((w >> s.st.red_offset) & 255) << 16) | (((w >> s.st.green_offset) & 255) << 8) |
               ((w >> s.st.blue_offset) & 255);
  }
  return s;
}

// Lit (non-black) pixels of a text row's band [33 n, 33 n + 33) between two columns.
int lit_in_row(const Shown& s, int row, int x0, int x1, uint32_t colour) {
  int n = 0;
  for (int y = 33 * row; y < 33 * row + 33 && y < static_cast<int>(s.st.yres); ++y)
    for (int x = x0; x < x1; ++x) n += s.at(x, y) == colour;
  return n;
}

std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%06X", v);
  return buf;
}

void key(int code) { ASSERT_EQ(run({"hw-ctl", "key", std::to_string(code)}), 0); }

class Script {
 public:
  explicit Script(const std::string& text) {
    static int n = 0;
    path_ = "/tmp/ui-script-" + std::to_string(++n) + ".txt";
    out_ = path_ + ".out";
    board_test::write_file(path_, text);
    // hw-sim starts with the board: its display and input devices first.
    EXPECT_TRUE(wait_for([] {
      return access(board::kFbStatePath, F_OK) == 0 && access("/dev/input/event1", F_OK) == 0;
    })) << "hw-sim's display and input devices did not appear";
    from_ = read_file("/dev/log/main").size();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char* argv[] = {FACTORY_UI_SCRIPT, path_.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Script() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return read_file(out_); }
  // The log since the program started: each test sees only its own program's lines.
  std::string log() const {
    std::string all = read_file("/dev/log/main");
    return all.size() > from_ ? all.substr(from_) : "";
  }
  size_t count(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t p = 0; (p = l.find(text, p)) != std::string::npos; p += text.size()) ++n;
    return n;
  }
  bool wait(const std::string& text, size_t more_than = 0) const {
    return wait_for([&] { return count(text) > more_than; });
  }
  // Presses a key and waits for the log line it leads to.
  void press(int code, const std::string& then_log) const {
    size_t before = count(then_log);
    key(code);
    ASSERT_TRUE(wait(then_log, before)) << "after key " << code << ": no \"" << then_log << "\"";
  }

 private:
  std::string path_, out_;
  size_t from_ = 0;
  pid_t pid_ = -1;
};

void fill_and_pause(std::ostringstream* s, int r, int g, int b, const char* name) {
  *s << "color " << r << " " << g << " " << b << " 255\nfill 0 0 720 1280\nflip\npause " << name
     << "\n";
}

struct Fill {
  int r, g, b;
  const char* name;
};

// A script that starts the UI, then fills the screen, flips and pauses for each colour.
std::string fills_script(std::initializer_list<Fill> fills) {
  std::ostringstream s;
  s << "init\n";
  for (const Fill& f : fills) fill_and_pause(&s, f.r, f.g, f.b, f.name);
  return s.str();
}

// Pure colours through two pages: each flip pans to the other page.
TEST(UiBoard, FlipsPanBetweenTwoPagesAndShowPureColours) {
  std::ostringstream s;
  s << fills_script({{255, 0, 0, "red"}, {0, 255, 0, "green"}, {0, 0, 255, "blue"}});
  s << "color 255 255 255 255\nfill 0 0 720 1280\ncolor 0 0 0 160\nfill 0 0 720 1280\nflip\n"
       "pause blend\n";
  // hw-sim writes a PNG of every flip into this folder.
  mkdir("/data/shots", 0755);
  ASSERT_EQ(run({"hw-ctl", "shots", "/data/shots"}), 0);
  EXPECT_NE(run({"hw-ctl", "shots", "relative/dir"}), 0);
  Script script(s.str());
  ASSERT_TRUE(script.wait("[SCRIPT] init 0"));
  struct Step {
    const char* pause;
    uint32_t yoffset, colour;
  } steps[] = {{"red", 1280, 0xFF0000}, {"green", 0, 0x00FF00}, {"blue", 1280, 0x0000FF}};
  for (const auto& st : steps) {
    ASSERT_TRUE(script.wait(std::string("[SCRIPT] pause ") + st.pause)) << st.pause;
    board::FbState fb = fb_state();
    EXPECT_EQ(fb.yoffset, st.yoffset) << st.pause;
    EXPECT_EQ(fb.bits_per_pixel, 32u);
    Shown page = shown();
    for (auto [x, y] : {std::pair{0, 0}, {719, 1279}, {360, 640}})
      EXPECT_EQ(hex(page.at(x, y)), hex(st.colour)) << st.pause << " at " << x << "," << y;
    std::string png = std::string("/data/") + st.pause + ".png";
    ASSERT_EQ(run({"hw-ctl", "shot", png}), 0);
    EXPECT_EQ(read_file(png).substr(1, 3), "PNG");
    key(116);
  }
  ASSERT_TRUE(script.wait("[SCRIPT] pause blend"));
  uint32_t p = shown().at(100, 100);
  for (int shift : {16, 8, 0}) {
    int c = static_cast<int>((p >> shift) & 255);
    EXPECT_NEAR(c, 95, 1) << "(0, 0, 0, 160) over white: " << hex(p);
  }
  EXPECT_NE(script.output().find("can't open /dev/tty0"), std::string::npos)
      << "no console in this board: " << script.output();
  // One shot per flip: the first pan at start-up and the four flips (quick flips may share).
  auto shots = [] {
    int n = 0;
    for (int pans = 1; pans < 16; ++pans) {
      char name[64];
      snprintf(name, sizeof name, "/data/shots/flip-%06d.png", pans);
      const std::string png = read_file(name);
      n += png.size() > 8 && png.compare(1, 3, "PNG") == 0;
    }
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return shots() >= 4; })) << shots() << " shots";
  ASSERT_EQ(run({"hw-ctl", "shots", "off"}), 0);
}

// A pan the display refuses is reported and leaves the shown page where it was.
TEST(UiBoard, AFailedPanIsReported) {
  Script script(fills_script({{255, 0, 0, "shown"}, {0, 255, 0, "refused"}}));
  ASSERT_TRUE(script.wait("[SCRIPT] pause shown"));
  uint32_t yoffset = fb_state().yoffset;
  ASSERT_EQ(run({"hw-ctl", "fail", "FBIOPUT_VSCREENINFO", "on"}), 0);
  key(116);
  ASSERT_TRUE(script.wait("[SCRIPT] pause refused"));
  EXPECT_EQ(fb_state().yoffset, yoffset);
  EXPECT_EQ(hex(shown().at(5, 5)), "FF0000");
  EXPECT_NE(script.output().find("active fb swap failed"), std::string::npos) << script.output();
  ASSERT_EQ(run({"hw-ctl", "fail", "FBIOPUT_VSCREENINFO", "off"}), 0);
  EXPECT_EQ(read_file(board::kFailRecord), "");
  std::string log;
  ASSERT_EQ(run({"hw-ctl", "log"}, &log), 0);
  for (const char* line : {"/dev/graphics/fb0 FBIOGET_FSCREENINFO 0\n",
                           "/dev/graphics/fb0 FBIOPUT_VSCREENINFO -1 Input/output error\n",
                           "/dev/input/event1 EVIOCGNAME 10\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in\n" << log;
}

// A screen program killed in the middle of a pan, wherever its rewrite of the display's state
// stands, leaves a whole state line for the programs after it.
TEST(UiBoard, AProgramKilledWhilePanningLeavesTheStateWhole) {
  for (int round = 0; round < 200; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(board::kFbPath, O_RDWR | O_CLOEXEC);
      fb_var_screeninfo vi{};
      if (fd < 0 || board_dev_ioctl(fd, FBIOGET_VSCREENINFO, &vi) != 0) _exit(2);
      for (uint32_t i = 0;; ++i) {
        vi.yoffset = (i % 2) * vi.yres;
        board_dev_ioctl(fd, FBIOPUT_VSCREENINFO, &vi);
      }
    }
    ASSERT_GT(pid, 0);
    usleep(200 + static_cast<useconds_t>(round * 37 % 1000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": no display state to pan";
    board::FbState st;
    ASSERT_TRUE(board::fb_state_read(board::kFbStatePath, &st))
        << "round " << round << ": \"" << read_file(board::kFbStatePath) << "\"";
  }
}

// Text, clipping and a picture: widths, a fill and a text past the edges, a circle of radius
// 0, and a 480 x 640 picture with the bottom two text rows over it.
TEST(UiBoard, TextClippingAndPictures) {
  std::string wide_row;
  for (int i = 0; i < 63; ++i) wide_row += "测";
  Script script("init\nmeasure 测A\nmeasure \xF0\x9F\x98\x80" "A\nmeasure A\xC3(B\n"
                "color 255 255 255 255\nfill -10 -10 5000 5000\ntext -7 40 " + wide_row + "\n"
                "circle 700 700 0\ncircle 100 100 0\nflip\npause clip\n"
                "color 255 0 0 255\npicture 480 640\npause picture\n");
  ASSERT_TRUE(script.wait("[SCRIPT] pause clip"));
  EXPECT_EQ(script.count("[SCRIPT] measure 40"), 1u) << "a wide and a narrow glyph";
  EXPECT_EQ(script.count("[SCRIPT] measure 30"), 1u) << "an unknown code point is a narrow blank";
  EXPECT_EQ(script.count("[SCRIPT] measure 15"), 1u) << "invalid UTF-8 ends the text";
  Shown clip = shown();
  EXPECT_EQ(hex(clip.at(0, 0)), "FFFFFF");
  EXPECT_EQ(hex(clip.at(719, 1279)), "FFFFFF");
  key(116);
  ASSERT_TRUE(script.wait("[SCRIPT] pause picture"));
  Shown pic = shown();
  struct Case {
    int x, y;
    const char* want;
  } cases[] = {{0, 0, "FF0000"}, {479, 639, "FF0000"}, {480, 0, "000000"}, {0, 640, "000000"},
               {719, 1280 - 67, "000000"}, {719, 1280 - 66, "FFFFFF"}, {0, 1279, "FFFFFF"}};
  for (const auto& c : cases) EXPECT_EQ(hex(pic.at(c.x, c.y)), c.want) << c.x << "," << c.y;
}

// Item view, text view, print and paint view on the shown page.
TEST(UiBoard, ViewsOnScreen) {
  Script script("init\nmenu 5 0 0 0 0\n"
                "textview first\\nsecond\\nunfinished\n"
                "print " + std::string(70, 'x') + "\\n\npause printed\n"
                "paintview\npause end\n");
  ASSERT_TRUE(script.wait("[VRSK] itemview_run"));
  // The selection band over row (sel + 1): (64, 96, 255, 160) over black.
  for (int sel : {0, 1, 2}) {
    if (sel > 0) script.press(108, "[VRSK] KEY:DOWN");
    int y = (sel + 1) * 33 + 5;
    ASSERT_TRUE(wait_for([&] { return hex(shown().at(700, y)) == "283CA0"; }))
        << "no selection band at row " << sel + 1 << ": " << hex(shown().at(700, y));
    EXPECT_EQ(hex(shown().at(700, (sel + 2) * 33 + 5)), "000000");
  }
  script.press(116, "[SCRIPT] menu id=2 exited=0");

  // Text view: body rows from row 3; the part after the last line feed is not drawn.
  ASSERT_TRUE(script.wait("[VRSK] textview_run start"));
  Shown tv;
  ASSERT_TRUE(wait_for([&] {
    tv = shown();
    return lit_in_row(tv, 4, 0, 720, 0xFFFFFF) > 0;
  }));
  EXPECT_GT(lit_in_row(tv, 3, 0, 720, 0xFFFFFF), 0) << "first";
  EXPECT_EQ(lit_in_row(tv, 5, 0, 720, 0xFFFFFF), 0) << "the unfinished last line is drawn";
  script.press(158, "[SCRIPT] textview done");

  // ui_print of 70 characters: 63 on text row 2 (48 of them on this screen), 7 on row 3.
  ASSERT_TRUE(script.wait("[SCRIPT] pause printed"));
  Shown pr = shown();
  EXPECT_GT(lit_in_row(pr, 2, 700, 720, 0xFFFF00), 0) << "the first row runs past the screen";
  EXPECT_GT(lit_in_row(pr, 3, 6 * 15, 7 * 15, 0xFFFF00), 0) << "the 70th character";
  EXPECT_EQ(lit_in_row(pr, 3, 7 * 15, 720, 0xFFFF00), 0);
  key(116);

  // Paint view: the title set before the run shows only after a setter asks for a redraw.
  ASSERT_TRUE(script.wait("[VRSK] paintview_run start"));
  ASSERT_TRUE(wait_for([&] { return script.count("[VRSK] paintview_drawline end") > 0; }));
  // The first frame keeps the text screen under the shapes: no title band over text row 1,
  // no button band at the bottom.
  Shown first = shown();
  EXPECT_EQ(hex(first.at(700, 40)), "000000") << "title band before any redraw request";
  EXPECT_EQ(hex(first.at(700, 1279)), "000000") << "button band before any redraw request";
  script.press(103, "[VRSK] KEY: 103");
  ASSERT_TRUE(wait_for([&] { return hex(shown().at(700, 40)) != "000000"; }))
      << "no title band after the redraw request";
  EXPECT_NE(hex(shown().at(700, 1279)), "000000") << "no button band after the redraw request";
  script.press(158, "[SCRIPT] paintview done");
}

// A finger held on virtual key 2 queues its code at every sync and leaves the state table
// alone; a real key press sets it.
TEST(UiBoard, AHeldTouchOnAVirtualKeyQueuesItAtEverySync) {
  mkdir("/sys/board_properties", 0755);
  board_test::write_file("/sys/board_properties/virtualkeys.ft5x06",
                         "0x01:139:120:1240:200:60:0x01:102:360:1240:200:60:"
                         "0x01:158:600:1240:200:60:\n");
  Script script("init\nkeys 4\nstate 102\nkeys 2\nstate 115\npause end\n");
  ASSERT_TRUE(script.wait("[SCRIPT] init 0"));
  // Finger down on key 2 (tracking id, position, sync), then two more syncs while held.
  ASSERT_EQ(run({"hw-ctl", "touch", "360", "1240", "down"}), 0);
  ASSERT_EQ(run({"hw-ctl", "event", "1", "0", "0", "0", "0", "0", "0"}), 0);
  ASSERT_TRUE(script.wait("[SCRIPT] state 102 0")) << "three syncs, three keys, no state";
  EXPECT_EQ(script.count("[SCRIPT] key 102"), 3u);
  EXPECT_EQ(script.count("[SCRIPT] key 330"), 1u) << "the touch's own BTN_TOUCH press";
  ASSERT_EQ(run({"hw-ctl", "touch", "360", "1240", "up"}), 0);
  ASSERT_EQ(run({"hw-ctl", "event", "1", "0", "0", "0"}), 0);  // a sync after lifting: no key
  // Touches far past the screen hit no key.
  ASSERT_EQ(run({"hw-ctl", "touch", "65535", "65535"}), 0);
  ASSERT_EQ(run({"hw-ctl", "event", "1", "3", "57", "7", "3", "53", "-2147483648", "3", "54",
                 "2147483647", "0", "0", "0", "3", "57", "-1", "0", "0", "0"}),
            0);
  // A real press: its state is recorded before the key is queued.
  ASSERT_EQ(run({"hw-ctl", "key", "115", "down"}), 0);
  ASSERT_TRUE(script.wait("[SCRIPT] state 115 1"));
  ASSERT_EQ(run({"hw-ctl", "key", "115", "up"}), 0);
  EXPECT_EQ(script.count("[SCRIPT] key 102"), 3u);
  EXPECT_EQ(script.count("[SCRIPT] key 115"), 1u);
  EXPECT_EQ(script.count("[SCRIPT] key 330"), 2u) << "only the touches' own BTN_TOUCH presses";
}

// Keys from both devices reach ui_wait_key in order; the touch device is found by its name
// and its events fill the touch ring; the back-key wait ignores POWER and gives one return
// for a BACK repeated at once; when hw-sim stops, its devices leave the poll set.
TEST(UiBoard, KeysFromBothDevicesTheBackKeyWaitAndHangUp) {
  Script script("init\ndevices\nkeys 4\ntouches 8\nbackkey\nbackkey\nkeys 1\npause end\n");
  ASSERT_TRUE(script.wait("[SCRIPT] devices 2 touch "));
  EXPECT_EQ(script.count("[SCRIPT] devices 2 touch -1"), 0u) << "the touch device was not found";
  // Press and release with their syncs, alternating devices.
  auto on = [](int dev, int code) {
    std::string d = std::to_string(dev), c = std::to_string(code);
    ASSERT_EQ(run({"hw-ctl", "event", d, "1", c, "1", "0", "0", "0", "1", c, "0", "0", "0", "0"}), 0);
  };
  on(0, 103);
  ASSERT_TRUE(script.wait("[SCRIPT] key 103"));
  on(1, 108);
  ASSERT_TRUE(script.wait("[SCRIPT] key 108"));
  on(0, 115);
  ASSERT_TRUE(script.wait("[SCRIPT] key 115"));
  on(1, 114);
  ASSERT_TRUE(script.wait("[SCRIPT] touches 8")) << "the touch device's 8 events in the ring";
  const std::string log = script.log();
  size_t a = log.find("[SCRIPT] key 103"), b = log.find("[SCRIPT] key 108"),
         c = log.find("[SCRIPT] key 115"), d = log.find("[SCRIPT] key 114");
  EXPECT_TRUE(a < b && b < c && c < d) << "keys out of order";

  // The back-key wait: POWER is ignored, BACK returns.
  key(116);
  key(158);
  ASSERT_TRUE(script.wait("[SCRIPT] back 158"));
  EXPECT_EQ(script.count("[SCRIPT] back 116"), 0u);
  // BACK twice in one go: one return; the next key is the one pressed after.
  ASSERT_EQ(run({"hw-ctl", "event", "0", "1", "158", "1", "0", "0", "0", "1", "158", "0", "0", "0",
                 "0", "1", "158", "1", "0", "0", "0", "1", "158", "0", "0", "0", "0"}),
            0);
  ASSERT_TRUE(script.wait("[SCRIPT] back 158", 1));
  size_t backs = script.count("[SCRIPT] back 158");
  script.press(102, "[SCRIPT] key 102");
  EXPECT_EQ(script.count("[SCRIPT] back 158"), backs);
  EXPECT_EQ(script.count("[SCRIPT] key 158"), 0u) << "the repeated BACK leaked into the queue";
  ASSERT_TRUE(script.wait("[SCRIPT] pause end"));

  // hw-sim ends (killed: its own orderly stop is not what is tested here): its FIFOs hang
  // up and leave the key thread's poll set.
  std::vector<pid_t> sims = board_test::pids_of({"/system/bin/hw-sim"});
  ASSERT_EQ(sims.size(), 1u);
  ASSERT_EQ(kill(sims[0], SIGKILL), 0);
  ASSERT_TRUE(script.wait("/dev/input/event0 gone"));
  ASSERT_TRUE(script.wait("/dev/input/event1 gone"));
}

// One page: no pan, every flip copies into page 0.
TEST(UiBoardOnePage, FlipsCopyIntoPageZeroWithoutPanning) {
  Script script(fills_script({{255, 0, 0, "red"}, {0, 0, 255, "blue"}}));
  ASSERT_TRUE(script.wait("[SCRIPT] init 0"));
  uint32_t pans = 0;
  for (const char* colour : {"red", "blue"}) {
    ASSERT_TRUE(script.wait(std::string("[SCRIPT] pause ") + colour));
    board::FbState fb = fb_state();
    EXPECT_EQ(fb.pages, 1u);
    EXPECT_EQ(fb.yoffset, 0u);
    if (pans == 0) pans = fb.pans;
    EXPECT_EQ(fb.pans, pans) << "a flip panned";
    EXPECT_EQ(hex(shown().at(10, 10)), std::string(colour) == "red" ? "FF0000" : "0000FF");
    key(116);
  }
}

}  // namespace
