// The report entries of the report screen and the scrolling of the hardware information.
#include <gtest/gtest.h>

#include <string>

#include "factory_main.h"
#include "files.h"

namespace {

// These tests turn registered test items into report entries, then scroll a text longer than the
// screen. The first registers four items with the shared no-op entry function, gives some of them
// results and reads the array and text buffer that build_report_items fills. The second draws to
// memory, so it needs no display, and sends key codes straight to the view's handler. Test mode
// and graphics are global state, which each test sets up before use and resets at its end.
int entry(ftm_param*, void*) { return 0; }

TEST(ReportItems, MarksColoursSeparatorAndPowerOff) {
  ftm_init();
  set_test_mode(FTM_MODE_MMI);
  ftm_item* items[4];
  int ids[4] = {41, 10, 71, 27};  // touch, display, SD card (background), Wi-Fi (background)
  for (int i = 0; i < 4; ++i) {
    items[i] = ftm_alloc(ids[i], 0);
    ASSERT_EQ(ftm_register(items[i], entry, nullptr), 0);
  }
  items[2]->background = items[3]->background = 1;
  ftm_set_result(items[0], FTM_TEST_PASS);
  ftm_set_result(items[1], FTM_TEST_FAIL);
  ftm_set_result(items[3], 7);  // not a result: shown as untested
  char buf[2048];
  item_t entries[ITEM_MAX_IDS + 1];
  int n = build_report_items(current_item_list(), entries, buf, sizeof buf);
  // Four items, one separator and the closing power-off entry make six.
  ASSERT_EQ(n, 6);
  EXPECT_EQ(entries[0].id, 41);
  EXPECT_STREQ(entries[0].name, "[O] 触摸屏\n");
  EXPECT_EQ(entries[0].color, kColorGreen);
  EXPECT_STREQ(entries[1].name, "[X] 显示屏\n");
  EXPECT_EQ(entries[1].color, kColorRed);
  EXPECT_EQ(entries[2].id, 72) << "the separator comes once, before the first background item";
  EXPECT_EQ(entries[3].id, 71);
  EXPECT_STREQ(entries[3].name, "[ ] SD卡\n");
  EXPECT_EQ(entries[3].color, 0u);
  EXPECT_STREQ(entries[4].name, "[ ] Wi-Fi\n");
  EXPECT_EQ(entries[5].id, 73);
  EXPECT_STREQ(entries[5].name, "关机");

  // A small text buffer: entries stop where the texts no longer fit, power-off stays.
  char small[20];
  // Each text takes 15 bytes with its terminator: 4 for the mark, 9 for three Chinese characters
  // in UTF-8, 1 for the line feed. One fits in 20 bytes, two would need 30, so one item and
  // power-off remain.
  n = build_report_items(current_item_list(), entries, small, sizeof small);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(entries[1].id, 73);
  set_test_mode(FTM_MODE_NONE);
}

TEST(TextViewScroll, MovesOnlyWhileTheTextIsLongerThanTheScreen) {
  ASSERT_EQ(gr_init_memory(480, 800, 1), 0);
  ui_start();
  int avail = ui_avail_lines();
  std::string text;
  // Two lines more than fit leave exactly two scroll steps, so of the five presses below the last
  // three must change nothing.
  for (int i = 0; i < avail + 2; ++i) text += "line " + std::to_string(i) + "\n";
  text_t body = {text.c_str(), kColorYellow};
  TextView tv;
  tv.init(textview_key_handler, &tv);
  tv.set_text(&body);
  EXPECT_EQ(tv.end(), avail);
  EXPECT_EQ(textview_key_handler(kKeyUp, &tv), 0);
  EXPECT_EQ(tv.start(), 0) << "already at the top";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(textview_key_handler(kKeyVolumeDown, &tv), 0);
  EXPECT_EQ(tv.start(), 2);
  EXPECT_EQ(tv.end(), avail + 2) << "stops at the last line";
  EXPECT_EQ(textview_key_handler(kKeyVolumeUp, &tv), 0);
  EXPECT_EQ(tv.start(), 1);
  EXPECT_EQ(textview_key_handler(kKeyPower, &tv), -1);

  text_t short_body = {"a\nb\n", kColorYellow};
  tv.set_text(&short_body);
  textview_key_handler(kKeyDown, &tv);
  EXPECT_EQ(tv.start(), 0);
  gr_exit();
}

}  // namespace
