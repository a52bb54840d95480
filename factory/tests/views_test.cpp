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

TEST_F(Views, LongMenusScrollToKeepTheSelectionShown) {
  std::vector<item_t> many;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("item " + std::to_string(i));
  for (int i = 0; i < 40; ++i) many.push_back({i, names[i].c_str(), 0});
  many.push_back({-1, nullptr, 0});
  view_.set_items(many.data(), 0);
  bool exited;
  EXPECT_EQ(run({kKeyUp, kKeyPower}, &exited), 39);
  int rows = ui_rows();
  EXPECT_LT(1 + 39 - view_.menu_from() + 1, rows) << "the last item is on screen";
  EXPECT_EQ(run({kKeyDown, kKeyPower}, &exited), 0);
  EXPECT_EQ(view_.menu_from(), 1);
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
