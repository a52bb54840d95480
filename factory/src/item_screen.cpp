#include "item_screen.h"

#include "ftm_log.h"
#include "keys.h"

const text_t kPassButton = {"         通过", kColorGreen};
const text_t kMiddleButton = {"", kColorYellow};
const text_t kFailButton = {"                    失败", kColorRed};

void ItemScreen::show(const char* title_text, const char* body) {
  title.text = title_text;
  text.text = body;
  tv.set_title(&title);
  tv.set_text(&text);
  tv.set_buttons(&kPassButton, &kMiddleButton, &kFailButton);
  tv.redraw();
}

void ItemScreen::set_body(const char* body) {
  text.text = body;
  tv.set_text(&text);
}

int item_verdict(ftm_item* item, const std::function<bool()>& pass_allowed) {
  for (;;) {
    FTM_LOG("[FTM] item %u waits for the verdict\n", item->id);
    int key = ui_wait_back_key();
    if (key == kKeyMenu && pass_allowed()) {
      ftm_set_result(item, FTM_TEST_PASS);
      return FTM_TEST_PASS;
    }
    if (key == kKeyBack) {
      ftm_set_result(item, FTM_TEST_FAIL);
      return FTM_TEST_FAIL;
    }
  }
}
