// The common screen of the test items: a text view with the entry's title, the item's text
// and the pass / middle / fail buttons, drawn but not run (the item reads the keys itself).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include <stdint.h>

#include "registry.h"
#include "views.h"

extern const text_t kPassButton;    // "         通过", green
extern const text_t kMiddleButton;  // empty, yellow
extern const text_t kFailButton;    // "                    失败", red

struct ItemScreen {
  TextView tv;
  text_t title{nullptr, kColorYellow};
  text_t text{nullptr, kColorYellow};

  // Sets title, text and buttons and draws the screen.
  void show(const char* title_text, const char* body);
  void set_body(const char* body);
  void redraw() { tv.redraw(); }
};

// Waits for Back, Home or Menu until a verdict: Menu passes while pass_allowed() says so and
// is ignored otherwise, Back fails, Home is ignored. Stores the verdict and returns it.
int item_verdict(ftm_item* item, const std::function<bool()>& pass_allowed);
// Stores a verdict and logs it.
int item_set_verdict(ftm_item* item, int result);

// The exit flag of an item's threads: set by the item, waited on by its threads so that a
// set flag wakes them at once.
class ExitFlag {
 public:
  void set();
  void clear();
  bool is_set();
  // Waits ms or until the flag is set; true when it is set.
  bool wait_ms(uint32_t ms);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Runs one command line through the shell, as the codec and SD card steps are written
// (tests replace it).
extern std::function<int(const char*)> g_item_shell;
