/*
 * Draws the shared item screen, collects the tester's verdict and gives item threads a wait that
 * can be cut short. ItemScreen keeps pointers to the caller's strings, so a body buffer must
 * outlive the screen's use of it. ExitFlag stays set until clear(), which has to come before a
 * thread is started again.
 */
#include "item_screen.h"

#include <stdlib.h>

#include <chrono>

#include "ftm_log.h"
#include "keys.h"

std::function<int(const char*)> g_item_shell = [](const char* cmd) { return system(cmd); };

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
    // pass_allowed() is asked afresh at each Menu press, so a refused press can succeed later,
    // once the item's thread has made progress.
    if (key == kKeyMenu && pass_allowed()) return item_set_verdict(item, FTM_TEST_PASS);
    if (key == kKeyBack) return item_set_verdict(item, FTM_TEST_FAIL);
  }
}

int item_set_verdict(ftm_item* item, int result) {
  ftm_set_result(item, result);
  FTM_LOG("[FTM] item %u result %d\n", item->id, result);
  return result;
}

void ExitFlag::set() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = true;
  cv_.notify_all();
}

void ExitFlag::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = false;
}

bool ExitFlag::is_set() {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool ExitFlag::wait_ms(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // With the predicate, a flag set before the call returns at once and a spurious wakeup does not
  // end the wait.
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
}
