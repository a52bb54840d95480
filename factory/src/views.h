// Screen objects of the factory application: the UI start-up, the text screen for status
// messages, the item view (a titled menu with a text area), the text view (title, body,
// labels, soft buttons, key handler), the background and locked drawing wrappers.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "graphics.h"
#include "keys.h"

constexpr int kMaxRows = 128;
constexpr int kLineBytes = 64;
constexpr int kTextCols = 63;

constexpr uint32_t kColorYellow = 0xFFFF00FF;
constexpr uint32_t kColorGreen = 0x00FF00FF;
constexpr uint32_t kColorRed = 0xFF0000FF;
constexpr uint32_t kColorWhite = 0xFFFFFFFF;

// A coloured text: {text, 0xRRGGBBAA}.
struct text_t {
  const char* text;
  uint32_t color;
};

// One menu row; a list ends with a row whose name is null.
struct item_t {
  int id;
  const char* name;
  uint32_t color;
};

// Flags that choose the item view's key map (see ItemView::run).
extern std::atomic<int> g_auto_test;       // the automatic test walks the items
extern std::atomic<int> g_manual_keys;     // an item wants the manual map regardless
extern std::atomic<int> g_alt_key_mapping; // an item wants Back to leave during the automatic test

// The one lock of all drawing and flipping.
std::recursive_mutex& ui_lock();

// Sets up the screen and the input devices, then ui_start; the result of the screen set-up.
int ui_init();
// Text geometry, start-up log lines and the key thread, on the screen already set up.
void ui_start();
// Text rows of the screen (at most 128) and columns (63).
int ui_rows();
int ui_avail_lines();
void ui_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ui_clear_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ui_draw_background(const GRSurface* picture);

void ui_color(int r, int g, int b, int a);
void ui_fill(int x1, int y1, int x2, int y2);
void ui_draw_line(int x1, int y1, int x2, int y2, int width);
void ui_flip();
int ui_width();
int ui_height();

// Baseline of text row n.
inline int ui_row_baseline(int n) { return 33 * (n + 1) - 1; }

class ItemView {
 public:
  ItemView() { init(); }
  void init();
  int set_title(const text_t* title);
  int set_text(const text_t* text);
  int set_items(const item_t* items, int selected);
  // Shows the menu and handles keys until a row is chosen or the view is left; the chosen
  // row's id or -1; *exited tells whether the view was left.
  int run(bool* exited);
  int chosen_run(bool* exited);
  int redraw();
  void clear_text();

  // Seen by tests.
  int selected() const { return menu_sel_; }
  int menu_from() const { return menu_from_; }
  int count() const { return count_; }
  const char* text_line(int i) const { return text_[i]; }

 private:
  int run_common(bool* exited, bool chosen);
  void build_lines();
  void rebuild_text();
  void draw();
  int move_to(int s);

  char lines_[kMaxRows][kLineBytes];
  char text_[kMaxRows][kLineBytes];
  int text_col_ = 0, text_row_ = 0;
  int first_item_line_ = 0, menu_from_ = 0, count_ = 0, menu_sel_ = 0;
  const text_t* title_ = nullptr;
  const item_t* items_ = nullptr;
  const text_t* text_rec_ = nullptr;
  int remembered_ = 0;
};

class TextView {
 public:
  using Handler = int (*)(int key, void* arg);
  struct Label {
    const char* text;
    uint32_t color;
    int x, y;
  };
  TextView() { init(nullptr, nullptr); }
  void init(Handler handler, void* arg);
  int set_title(const text_t* title);
  int set_text(const text_t* text);
  int set_labels(const Label* labels, int count);
  int set_buttons(const text_t* left, const text_t* middle, const text_t* right);
  int run();
  int redraw();
  int exit();
  void mark_redraw() { redraw_flag_ = true; }

  // Body lines (those ended by a line feed) and the shown window [start, end).
  int nr_lines() const { return nr_lines_; }
  int start() const { return start_; }
  int end() const { return end_; }
  void scroll(int by);

 private:
  std::atomic<bool> redraw_flag_{false};
  std::atomic<bool> exit_flag_{false};
  void* arg_ = nullptr;
  Handler handler_ = nullptr;
  const text_t* title_ = nullptr;
  const text_t* text_ = nullptr;
  const text_t* left_ = nullptr;
  const text_t* middle_ = nullptr;
  const text_t* right_ = nullptr;
  const Label* labels_ = nullptr;
  int label_count_ = 0;
  int nr_lines_ = 0, start_ = 0, end_ = 0;
};

// Object with left, middle and right button captions, for ui_draw_buttons.
struct ButtonBar {
  const text_t* left;
  const text_t* middle;
  const text_t* right;
  bool redraw;
};
// Paints the bottom band and the captions (no flip); with no button only clears redraw.
void ui_draw_buttons(ButtonBar* bar);

class PaintView {
 public:
  using Handler = int (*)(int key, void* arg);
  struct Point { int x, y, size; uint32_t color; };
  struct Line { int x1, y1, x2, y2, width; uint32_t color; };
  struct Circle { int cx, cy, r; uint32_t color; };
  struct Image { const GRSurface* surface; int sx, sy; };

  PaintView() { init(nullptr, nullptr); }
  void init(Handler handler, void* arg);
  int set_title(const text_t* title);
  int set_buttons(const text_t* left, const text_t* middle, const text_t* right);
  int set_points(const Point* points, int count);
  int set_lines(const Line* lines, int count);
  int set_circles(const Circle* circles, int count);
  int set_image(const Image* image);
  int run();
  int redraw();
  int drawpoint();
  int drawline();
  int drawcircle();
  int drawimage();
  int flip();
  int exit();
  bool redraw_pending() const { return redraw_flag_; }

 private:
  std::atomic<bool> redraw_flag_{false};
  std::atomic<bool> exit_flag_{false};
  void* arg_ = nullptr;
  const text_t* title_ = nullptr;
  Handler handler_ = nullptr;
  const text_t* left_ = nullptr;
  const text_t* middle_ = nullptr;
  const text_t* right_ = nullptr;
  const Point* points_ = nullptr;
  const Line* lines_ = nullptr;
  const Circle* circles_ = nullptr;
  int nr_points_ = 0, nr_lines_ = 0, nr_circles_ = 0;
  const Image* image_ = nullptr;
};
