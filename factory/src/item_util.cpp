/*
 * Writes integers to sysfs nodes, draws three-button screens and reads keys until a verdict is
 * stored on the item. A ProbeScreen needs setup() first, which ties the view to its text buffer;
 * set() and append() then change that buffer and redraw under the UI lock, so worker threads can
 * report while the item waits in wait_verdict(). Worker threads are collected with join_if().
 */
#include "item_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ftm_log.h"

const char kLcdBacklight[] = "/sys/class/leds/lcd-backlight/brightness";
const char kKeypadBacklight[] = "/sys/class/leds/key-pad/brightness";
const char kVibrator[] = "/sys/class/timed_output/vibrator/enable";

// The verdict buttons kPassButton and kFailButton are the item screen's (item_screen.cpp).

int write_int(const char* path, int value) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved before logging, since the log call may overwrite errno.
    int err = errno;
    FTM_LOG("write_int failed to open %s\n", path);
    return -err;
  }
  char buf[24];
  int n = snprintf(buf, sizeof buf, "%d\n", value);
  int rc = 0;
  if (write(fd, buf, static_cast<size_t>(n)) != n) rc = -errno;
  close(fd);
  return rc;
}

void verdict_screen(ftm_item* item, const char* title_text, bool refuse_menu) {
  static const text_t body = {"按菜单键通过\n按返回键失败\n", kColorYellow};
  static const text_t middle = {"", kColorYellow};
  text_t title = {title_text, kColorYellow};
  TextView tv;
  tv.set_title(&title);
  tv.set_text(&body);
  tv.set_buttons(&kPassButton, &middle, &kFailButton);
  tv.redraw();
  FTM_LOG("[ITEM] %s: waiting for the verdict\n", title_text);
  for (;;) {
    int key = ui_wait_back_key();
    if (key == kKeyMenu && !refuse_menu) {
      ftm_set_result(item, FTM_TEST_PASS);
      return;
    }
    if (key == kKeyBack) {
      ftm_set_result(item, FTM_TEST_FAIL);
      return;
    }
  }
}

void ProbeScreen::setup(const char* title_text, const char* middle_text) {
  title.text = title_text;
  body.text = text;
  middle.text = middle_text;
  view.init(nullptr, nullptr);
  view.set_title(&title);
  view.set_text(&body);
  view.set_buttons(&kPassButton, &middle, &kFailButton);
}

void ProbeScreen::set(const char* fmt, ...) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  redraw();
}

void ProbeScreen::append(const char* fmt, ...) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  // At most 1023, so at least one byte stays free for the terminator; with a full buffer the
  // appended text is dropped.
  size_t used = strnlen(text, sizeof text - 1);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text + used, sizeof text - used, fmt, ap);
  va_end(ap);
  redraw();
}

void ProbeScreen::redraw() {
  if (quiet) return;
  // set() and append() already hold this lock when they call here, which works because the mutex
  // is recursive.
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  view.set_text(&body);
  view.redraw();
}

void join_if(pthread_t thread, bool* started) {
  // Joining the same thread twice is undefined; the cleared flag turns a second call into a no-op.
  if (*started) pthread_join(thread, nullptr);
  *started = false;
}

int wait_verdict(ftm_item* item, const std::function<bool()>& can_pass, const std::function<void(int)>& on_other) {
  for (;;) {
    int key = ui_wait_back_key();
    if (key == kKeyMenu && can_pass()) {
      ftm_set_result(item, FTM_TEST_PASS);
      return FTM_TEST_PASS;
    }
    if (key == kKeyBack) {
      ftm_set_result(item, FTM_TEST_FAIL);
      return FTM_TEST_FAIL;
    }
    // A refused Menu press is not passed on. The handler defaults to empty, and calling an empty
    // std::function would throw.
    if (key != kKeyMenu && on_other) on_other(key);
  }
}
