// Pieces the hardware test items share: the sysfs value writer, the verdict screen and the
// common three-button text screen of the items that show what their workers find.
#pragma once

#include <atomic>
#include <functional>

#include "registry.h"
#include "views.h"

// Writes "%d\n" to a sysfs node opened for reading and writing; 0 or the negated errno.
int write_int(const char* path, int value);

extern const char kLcdBacklight[];
extern const char kKeypadBacklight[];
extern const char kVibrator[];

// Caption texts of the common buttons.
// The verdict buttons, shared with the item screen.
extern const text_t kPassButton;    // "         通过", green
extern const text_t kFailButton;    // "                    失败", red

// The verdict screen: title, "press Menu to pass / Back to fail" and the buttons, drawn once;
// Menu passes (unless refused), Back fails, Home and Menu-when-refused are ignored.
void verdict_screen(ftm_item* item, const char* title_text, bool refuse_menu = false);

// The common item screen: a text view with a title, a changing body and three buttons.
struct ProbeScreen {
  text_t title{nullptr, kColorYellow};
  text_t body{nullptr, kColorYellow};
  text_t middle{"", kColorYellow};
  TextView view;
  char text[1024] = {};
  void setup(const char* title_text, const char* middle_text);
  // Replaces the body text (bounded) and redraws unless the automatic test runs.
  void set(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void append(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void redraw();
  bool quiet = false;  // no screen changes (background run of the automatic test)
};

// Reads keys until a verdict: Menu passes when can_pass() holds (else it is ignored), Back
// fails; other keys go to on_other (Home included). The result is recorded on the item.
int wait_verdict(ftm_item* item, const std::function<bool()>& can_pass,
                 const std::function<void(int)>& on_other = nullptr);

// Joins a thread that was started (started flag cleared afterwards).
void join_if(pthread_t thread, bool* started);
