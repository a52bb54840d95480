// The item view's key maps and selection, the text view's lines, and the text screen, on an
// in-memory framebuffer. Keys are fed one per wait of the view, as a tester presses them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "views.h"

namespace {

// Feeds keys to the view under test, each once the view waits for the next key.
class KeyFeeder {
 public:
  explicit KeyFeeder(std::vector<int> keys) {
    unsigned start = key_queue().waits_begun();
    thread_ = std::thread([keys, start] {
      unsigned seen = start;
      for (int k : keys) {
        int i = 0;
        for (; i < 20000 && key_queue().waits_begun() == seen; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_LT(i, 20000) << "the view did not wait for key " << k;
        seen = key_queue().waits_begun();
        ui_push_key(k);
      }
    });
  }
  ~KeyFeeder() { thread_.join(); }

 private:
  std::thread thread_;
};

const item_t kItems[] = {{10, "one", 0}, {11, "two", 0}, {12, "three", 0}, {13, "Test Pass", 0},
                         {14, "Test Fail", 0}, {-1, nullptr, 0}};
const text_t kTitle = {"Menu", kColorYellow};

class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(gr_init_memory(480, 800, 2), 0);
    ui_start();  // no devices
    g_auto_test = 0;
    g_manual_keys = 0;
    g_alt_key_mapping = 0;
    view_.set_title(&kTitle);
    view_.set_items(kItems, 0);
  }
  void TearDown() override {
    g_auto_test = 0;
    g_alt_key_mapping = 0;
    gr_exit();
  }
  int run(std::vector<int> keys, bool* exited, bool chosen = false) {
    KeyFeeder feed(std::move(keys));
    return chosen ? view_.chosen_run(exited) : view_.run(exited);
  }
  ItemView view_;
};

TEST_F(Views, ManualMapWrapsAndConfirms) {
  bool exited = true;
  EXPECT_EQ(run({kKeyUp, kKeyPower}, &exited), 14) << "up on the first selects the last";
  EXPECT_FALSE(exited);
  EXPECT_EQ(run({kKeyDown, kKeyDown, kKeyPower}, &exited), 11)
      << "the selection is remembered; down on the last selects the first";
  EXPECT_EQ(run({kKeyVolumeUp, kKeyMenu, kKeyPower}, &exited), 10);
}

TEST_F(Views, BackLeavesOnlyWhereTheMapSaysSo) {
  const text_t text = {"line a\nline b\n", kColorWhite};
  view_.set_text(&text);
  bool exited = false;
  EXPECT_EQ(run({kKeyBack}, &exited), -1);
  EXPECT_TRUE(exited);
  EXPECT_STREQ(view_.text_line(0), "") << "leaving clears the text area";

  g_auto_test = 1;
  EXPECT_EQ(run({kKeyBack, kKeyDown, kKeyPower}, &exited), 11) << "automatic map ignores Back";
  EXPECT_TRUE(exited);

  g_alt_key_mapping = 1;
  EXPECT_EQ(run({kKeyBack}, &exited), -1);
  EXPECT_TRUE(exited);

  g_manual_keys = 1;
  EXPECT_EQ(run({kKeyPower}, &exited), 11);
  EXPECT_FALSE(exited);
  g_manual_keys = 0;
}

TEST_F(Views, ChosenRunInTheAlternateMapChoosesOnMove) {
  g_auto_test = 1;
  g_alt_key_mapping = 1;
  bool exited = true;
  EXPECT_EQ(run({kKeyBack, kKeyDown}, &exited, true), 11);
  EXPECT_FALSE(exited);
  EXPECT_EQ(run({kKeyPower}, &exited, true), 11);
  EXPECT_FALSE(exited) << "power on an ordinary row does not leave";
  EXPECT_EQ(run({kKeyDown}, &exited, true), 12);
  EXPECT_FALSE(exited);
  view_.set_items(kItems, 3);
  EXPECT_EQ(run({kKeyPower}, &exited, true), 13);
  EXPECT_TRUE(exited) << "power on Test Pass leaves";
}

TEST_F(Views, DrawnMenuShowsTheSelectionBand) {
  bool exited;
  run({kKeyDown, kKeyPower}, &exited);
  const GRSurface* page = gr_page(gr_current_page());
  // Title band over row 0, selection band over row 2 (the second item), none over row 1.
  uint32_t title = gr_pixel(page, 470, 10), sel = gr_pixel(page, 470, 33 * 2 + 10),
           other = gr_pixel(page, 470, 33 + 10);
  EXPECT_GT(title & 0xFF00, 0u);
  EXPECT_GT(sel & 0xFF00, 0u);
  EXPECT_EQ(other, 0x000000FFu);
}

// Rows in their own colours: with a title the band lies under the row's text; without one
// it lies one row higher (the selection band stays under the selected text either way).
TEST_F(Views, ItemBandsFollowTheirRows) {
  const item_t coloured[] = {{1, "a", 0}, {2, "b", kColorGreen}, {3, "c", 0}, {-1, nullptr, 0}};
  struct Case {
    bool title;
    int green_row;
  } cases[] = {{true, 2}, {false, 1}};
  for (const auto& c : cases) {
    ItemView v;
    if (c.title) v.set_title(&kTitle);
    v.set_items(coloured, 0);
    bool exited;
    KeyFeeder feed({kKeyPower});
    v.run(&exited);
    const GRSurface* page = gr_page(gr_current_page());
    for (int row = 1; row <= 3; ++row)
      EXPECT_EQ(gr_pixel(page, 470, row * 33 + 10) == kColorGreen, row == c.green_row)
          << (c.title ? "title" : "no title") << ", row " << row;
  }
}

// 40 items on a 720 x 1280 screen (37 text rows, 36 for items under the title): the first
// shown line follows the selection by the menu's own rules.
TEST_F(Views, LongMenusMoveTheFirstShownLine) {
  gr_exit();
  ASSERT_EQ(gr_init_memory(720, 1280, 2), 0);
  ui_start();
  ASSERT_EQ(ui_rows(), 37);
  std::vector<item_t> many;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("item " + std::to_string(i));
  for (int i = 0; i < 40; ++i) many.push_back({i, names[i].c_str(), 0});
  many.push_back({-1, nullptr, 0});
  struct Case {
    std::vector<int> keys;
    int id, menu_from;
  } cases[] = {
      {{kKeyUp}, 39, 4},                      // [1]: last item, 39 + 1 - 36
      {{kKeyUp, kKeyUp}, 38, 3},              // [2]: 39 - 36
      {{kKeyUp, kKeyDown}, 0, 1},             // past the last: back to the first line
      {std::vector<int>(35, kKeyDown), 35, 1},  // [2] gives 0, [3] puts it back to 1
      {std::vector<int>(37, kKeyDown), 37, 2},
  };
  for (const auto& c : cases) {
    ItemView v;
    v.set_title(&kTitle);
    v.set_items(many.data(), 0);
    std::vector<int> keys = c.keys;
    keys.push_back(kKeyPower);
    bool exited = true;
    KeyFeeder feed(keys);
    EXPECT_EQ(v.run(&exited), c.id) << c.keys.size() << " keys";
    EXPECT_EQ(v.menu_from(), c.menu_from) << c.keys.size() << " keys";
    EXPECT_FALSE(exited);
  }
}

// The three key maps of both runs: (flags, keys) to (chosen id, exited flag, text cleared).
TEST_F(Views, KeyMapsTable) {
  struct Case {
    const char* what;
    int auto_test, manual_keys, alt_mapping;
    bool chosen;
    int start;
    std::vector<int> keys;
    int id;
    bool exited, cleared;
  } cases[] = {
      {"manual up wraps to the last", 0, 0, 0, false, 0, {kKeyUp, kKeyPower}, 14, false, false},
      {"manual down wraps to the first", 0, 0, 0, false, 0,
       {kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyPower}, 10, false, false},
      {"manual volume keys move", 0, 0, 0, false, 2, {kKeyVolumeDown, kKeyVolumeUp, kKeyVolumeUp, kKeyPower},
       11, false, false},
      {"manual back leaves", 0, 0, 0, false, 2, {kKeyBack}, -1, true, true},
      {"manual ignores other keys", 0, 0, 0, false, 0, {kKeyMenu, kBtnTouch, kKeyHome, kKeyPower}, 10,
       false, false},
      {"automatic ignores back, power passes and leaves", 1, 0, 0, false, 0,
       {kKeyBack, kKeyDown, kKeyPower}, 11, true, true},
      {"alternate back leaves", 1, 0, 1, false, 0, {kKeyBack}, -1, true, true},
      {"manual keys word wins", 1, 1, 1, false, 0, {kKeyPower}, 10, false, false},
      {"chosen manual", 0, 0, 0, true, 0, {kKeyDown, kKeyPower}, 11, false, false},
      {"chosen automatic", 1, 0, 0, true, 0, {kKeyUp, kKeyPower}, 14, true, true},
      {"chosen alternate: a move chooses", 1, 0, 1, true, 0, {kKeyBack, kKeyDown}, 11, false, false},
      {"chosen alternate: power on an ordinary row stays", 1, 0, 1, true, 1, {kKeyPower}, 11, false,
       false},
      {"chosen alternate: moves onto the verdict rows do not choose", 1, 0, 1, true, 2,
       {kKeyDown, kKeyDown, kKeyPower}, 14, true, true},
      {"chosen alternate: power on Test Fail leaves", 1, 0, 1, true, 4, {kKeyPower}, 14, true, true},
  };
  const text_t text = {"line a\nline b\n", kColorWhite};
  for (const auto& c : cases) {
    g_auto_test = c.auto_test;
    g_manual_keys = c.manual_keys;
    g_alt_key_mapping = c.alt_mapping;
    ItemView v;
    v.set_title(&kTitle);
    v.set_items(kItems, c.start);
    v.set_text(&text);
    bool exited = !c.exited;
    KeyFeeder feed(c.keys);
    int id = c.chosen ? v.chosen_run(&exited) : v.run(&exited);
    EXPECT_EQ(id, c.id) << c.what;
    EXPECT_EQ(exited, c.exited) << c.what;
    EXPECT_EQ(std::string(v.text_line(0)), c.cleared ? "" : "line a") << c.what;
  }
  g_manual_keys = 0;
}

// A held key (its state set again and again) moves the selection without new key presses.
TEST_F(Views, AHeldKeyRepeats) {
  std::vector<item_t> many;
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("item " + std::to_string(i));
  for (int i = 0; i < 20; ++i) many.push_back({i, names[i].c_str(), 0});
  many.push_back({-1, nullptr, 0});
  view_.set_items(many.data(), 0);
  unsigned before = key_queue().waits_begun();
  std::thread holder([&] {
    while (key_queue().waits_begun() == before) std::this_thread::yield();
    key_queue().key_event(kKeyDown, 1, false);
    // The key keeps repeating until the selection is three rows down (or, should this
    // thread fall behind the view's reads, until the view stops taking it as held).
    for (;;) {
      key_queue().set_state(kKeyDown, 2);
      if (key_queue().waits_begun() >= before + 2) break;
      std::lock_guard<std::recursive_mutex> lock(ui_lock());
      if (view_.selected() >= 3) break;
    }
    // Let go; once the view waits for its second key, confirm.
    while (key_queue().waits_begun() < before + 2) std::this_thread::yield();
    ui_push_key(kKeyPower);
  });
  bool exited = true;
  int id = view_.run(&exited);
  holder.join();
  EXPECT_GE(id, 2) << "one press moved the selection more than one row";
}

TEST_F(Views, TextViewCountsOnlyEndedLinesAndStopsOnExit) {
  TextView tv;
  struct Ctx {
    TextView* tv;
    std::vector<int> keys;
  } ctx{&tv, {}};
  tv.init([](int key, void* arg) {
    auto* c = static_cast<Ctx*>(arg);
    c->keys.push_back(key);
    if (key == kKeyBack) c->tv->exit();
    return 0;
  }, &ctx);
  const text_t body = {"first\nsecond\nunfinished", kColorYellow};
  const text_t right = {"返回", kColorWhite};
  tv.set_text(&body);
  tv.set_buttons(nullptr, nullptr, &right);
  EXPECT_EQ(tv.nr_lines(), 2);
  {
    KeyFeeder feed({kKeyUp, kKeyBack});
    tv.run();
  }
  EXPECT_EQ(ctx.keys, (std::vector<int>{kKeyUp, kKeyBack}));
  const GRSurface* page = gr_page(gr_current_page());
  EXPECT_EQ(gr_pixel(page, 2, 800 - 2) >> 8, 0xA0A0A0u) << "button band (white, translucent)";
}

TEST_F(Views, WaitBackKeyIgnoresOtherKeys) {
  KeyFeeder feed({kKeyPower, kKeyDown, kKeyBack});
  EXPECT_EQ(ui_wait_back_key(), kKeyBack);
}

TEST_F(Views, PrintWrapsLongLines) {
  std::string long_line(70, 'x');
  ui_print("%s\n", long_line.c_str());
  const GRSurface* page = gr_page(gr_current_page());
  int lit_row3 = 0;
  for (int x = 0; x < 480; ++x) lit_row3 += (gr_pixel(page, x, ui_row_baseline(3) - 10) >> 8) == 0xFFFF00;
  EXPECT_GT(lit_row3, 0) << "the rest of the line continues on the next row";
}

TEST_F(Views, PaintViewDrawsItsShapesAndShowsTheTitleOnlyAfterARedrawRequest) {
  PaintView pv;
  struct Ctx {
    PaintView* pv;
    int keys = 0;
  } ctx{&pv};
  pv.init([](int key, void* arg) {
    auto* c = static_cast<Ctx*>(arg);
    if (++c->keys == 1) {
      static const text_t title = {"Paint", kColorYellow};
      c->pv->set_title(&title);  // asks for the redraw the run skipped
    }
    if (key == kKeyBack) c->pv->exit();
    return 0;
  }, &ctx);
  static const text_t title = {"Paint", kColorYellow};
  pv.set_title(&title);
  const PaintView::Line line = {10, 400, 200, 400, 3, kColorRed};
  const PaintView::Circle circle = {300, 300, 40, kColorGreen};
  pv.set_lines(&line, 1);
  pv.set_circles(&circle, 1);
  unsigned before = key_queue().waits_begun();
  std::thread probe([&] {
    // The first frame: shapes on black, no title band (the run cleared the redraw flag).
    for (int i = 0; i < 20000 && key_queue().waits_begun() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const GRSurface* page = gr_page(gr_current_page());
    EXPECT_EQ(gr_pixel(page, 100, 400), kColorRed);
    EXPECT_EQ(gr_pixel(page, 340, 300), kColorGreen);
    EXPECT_EQ(gr_pixel(page, 470, 10), 0x000000FFu);
    ui_push_key(kKeyDown);
    for (int i = 0; i < 20000 && key_queue().waits_begun() < before + 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(gr_pixel(gr_page(gr_current_page()), 470, 10), 0x000000FFu) << "title band after redraw";
    ui_push_key(kKeyBack);
  });
  pv.run();
  probe.join();
  EXPECT_EQ(ctx.keys, 2);
}

}  // namespace
