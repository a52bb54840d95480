/*
 * Draws the text screen, menus, text pages and shapes of a full-screen interface on a 33-pixel row
 * grid, and runs the key loops of its views. ui_start measures the screen into g_rows, which the
 * text layout and menu scrolling depend on, so it has to run before a view is shown. A view keeps
 * pointers to the caller's records, lays them out when run or redraw is called, then alternates
 * between waiting for a key and painting. Painting changes one shared drawing colour and one frame
 * buffer, so it is done under ui_lock, while waits for keys and calls to handlers happen without
 * it.
 */
#include "views.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "ftm_log.h"

// These three flags are read again for each key in run_common, so a change made while a menu is
// open applies from the next key.
std::atomic<int> g_auto_test{0};
std::atomic<int> g_manual_keys{0};
std::atomic<int> g_alt_key_mapping{0};

namespace {

// Zero until ui_start has run; code that divides by the row count replaces zero with 1.
int g_rows = 0;

// The text screen of the print functions.
struct TextScreen {
  // A ring of lines: after the last row, writing continues at row 0. 63 columns of text leave the
  // 64th byte for the terminator.
  char lines[kMaxRows][kLineBytes] = {};
  char title[kLineBytes] = {};
  // The two print functions share the lines but advance separate cursors.
  int row1 = 0, col1 = 0, top1 = 1;  // ui_print
  int row2 = 0, col2 = 0;            // ui_clear_print
};
TextScreen g_screen;

// Unpacks 0xRRGGBBAA from the top byte down: 0xFFFF00FF becomes red 255, green 255, blue 0, alpha
// 255.
void set_color(uint32_t c) {
  gr_color(static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
           static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c));
}

// Darkens what is already drawn, so it belongs after the background and before text. It leaves
// black as the current colour; callers set their own before drawing on.
void translucent_black() {
  gr_color(0, 0, 0, 160);
  gr_fill(0, 0, gr_fb_width(), gr_fb_height());
}

// The caller holds the UI lock and flips afterwards.
void draw_text_screen() {
  ui_draw_background(nullptr);
  translucent_black();
  gr_color(51, 52, 255, 160);
  gr_fill(0, 0, gr_fb_width(), 33);
  gr_color(255, 255, 0, 255);
  gr_text(0, ui_row_baseline(0), g_screen.title);
  gr_color(64, 96, 255, 160);
  gr_fill(0, 0, gr_fb_width(), 34);
  gr_fill(0, 48, gr_fb_width(), 50);
  gr_color(255, 255, 0, 255);
  for (int k = 0; k + 2 < g_rows; ++k) gr_text(0, ui_row_baseline(k + 2), g_screen.lines[k]);
}

// Appends text to the text screen at a cursor: a line feed or column 63 ends the line;
// wraps after the last row. With split_wide, a byte of 128 or more never starts in the last
// column (so a multi-byte character is not cut).
void append(const char* s, int* row, int* col, bool split_wide) {
  // Before ui_start the row count is zero, which would make the modulo below divide by zero.
  int rows = g_rows > 0 ? g_rows : 1;
  for (; *s != '\0'; ++s) {
    // Plain char may be signed, and then bytes of 128 or more would compare as negative.
    unsigned char c = static_cast<unsigned char>(*s);
    bool end_line = c == '\n' || *col >= kTextCols ||
                    (split_wide && c >= 128 && *col >= kTextCols - 1);
    if (end_line) {
      g_screen.lines[*row][*col] = '\0';
      *col = 0;
      *row = (*row + 1) % std::min(rows, kMaxRows);
      // Empties the row being entered, so text left from the previous pass round the ring
      // disappears.
      g_screen.lines[*row][0] = '\0';
      // A line feed is used up by the line change; another byte that caused it is still written,
      // as the first of the new row.
      if (c == '\n') continue;
    }
    g_screen.lines[*row][(*col)++] = static_cast<char>(c);
    // Terminating after each byte keeps the row drawable at any moment. The column is at most 62
    // before the write, so the terminator lands at 63 at the latest.
    g_screen.lines[*row][*col] = '\0';
  }
}

// Button captions on the bottom band: centred at 1/6, 4/6 and 5/6 of the width, each
// starting half its byte length of wide glyphs before its centre.
void draw_captions(const text_t* left, const text_t* middle, const text_t* right) {
  int w = gr_fb_width(), h = gr_fb_height();
  const text_t* buttons[3] = {left, middle, right};
  // On a width of 480 the centres are 80, 320 and 400. A four-byte caption then starts 25 * 2 = 50
  // pixels left of its centre; the halving rounds down, so five bytes also give 50.
  const int centres[3] = {w / 6, 4 * w / 6, 5 * w / 6};
  for (int i = 0; i < 3; ++i) {
    if (buttons[i] == nullptr || buttons[i]->text == nullptr) continue;
    set_color(buttons[i]->color);
    int len = static_cast<int>(strlen(buttons[i]->text));
    gr_text(centres[i] - 25 * (len / 2), h - 1 - 16, buttons[i]->text);
  }
}

// The common frame of the text and paint views: background, translucent black, the title
// band over the first two text rows and the title on baseline 48.
void draw_titled_screen(const text_t* title) {
  ui_draw_background(nullptr);
  translucent_black();
  gr_color(51, 52, 255, 160);
  gr_fill(0, 0, gr_fb_width(), 66);
  if (title != nullptr && title->text != nullptr) {
    set_color(title->color);
    gr_text(0, 48, title->text);
  }
}

// Copies at most max bytes of a text into a line of 64 and terminates it.
void copy_line(char* dst, const char* src, size_t max) {
  // A null source gives an empty line. The length is the smallest of the text, max and 63, so the
  // terminator fits even when max is larger than the line.
  size_t n = src ? strnlen(src, std::min(max, static_cast<size_t>(kLineBytes - 1))) : 0;
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

}  // namespace

// Created on first use, so it is ready even for static initialisers elsewhere. Being recursive, it
// lets a thread that already holds it call the locking functions without blocking itself.
std::recursive_mutex& ui_lock() {
  static std::recursive_mutex mu;
  return mu;
}

// The screen comes first because ui_start reads its height. The later steps run even when gr_init
// reports an error, and only its result is returned.
int ui_init() {
  int rc = gr_init();
  ev_init();
  ui_start();
  return rc;
}

void ui_start() {
  g_screen.row1 = g_screen.col1 = 0;
  g_screen.top1 = 1;
  int h = gr_fb_height();
  g_rows = h / 33;
  // A height that is no multiple of 33 gives up one more row: 800 pixels hold 24 whole rows but
  // count as 23, while 792 count as 24.
  if (h % 33 != 0) --g_rows;
  // The line buffers have kMaxRows rows, so a taller screen must not yield more.
  if (g_rows > kMaxRows) g_rows = kMaxRows;
  if (g_rows < 0) g_rows = 0;
  FTM_LOG("[VRSK] CUST_LCD_AVAIL_HEIGHT=%d, CUST_LCD_AVAIL_WIDTH=%d\n", h, gr_fb_width());
  FTM_LOG("[VRSK] CUST_KEY_CONFIRM=%d, CUST_KEY_BACK=%d\n", kKeyPower, kKeyBack);
  FTM_LOG("[VRSK] TEXT_ROWS=%d, TEXT_COLS=%d\n", g_rows, kTextCols);
  start_key_thread();
}

int ui_rows() { return g_rows; }
// Negative on a screen of fewer than six rows; TextView::set_text raises that to zero.
int ui_avail_lines() { return g_rows - 6; }

void ui_print(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 255 bytes, both on stdout and on the screen.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fputs(buf, stdout);
  // One lock spans append, drawing and flip, so messages from two threads cannot mix within a line
  // or a frame.
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  append(buf, &g_screen.row1, &g_screen.col1, false);
  draw_text_screen();
  gr_flip();
}

void ui_clear_print(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fputs(buf, stdout);
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  // Erases what both print functions have written, since they share these lines.
  memset(g_screen.lines, 0, sizeof g_screen.lines);
  append(buf, &g_screen.row2, &g_screen.col2, true);
  draw_text_screen();
  gr_flip();
}

// Takes no lock, so the caller must hold it. It erases the whole frame, so anything drawn earlier
// is lost; a null picture leaves plain black.
void ui_draw_background(const GRSurface* picture) {
  gr_color(0, 0, 0, 255);
  gr_fill(0, 0, gr_fb_width(), gr_fb_height());
  if (picture != nullptr) {
    int w = static_cast<int>(gr_get_width(picture)), h = static_cast<int>(gr_get_height(picture));
    // Centres the picture: one 200 pixels wide on a 480-pixel screen starts at x = 140.
    gr_blit(picture, 0, 0, w, h, (gr_fb_width() - w) / 2, (gr_fb_height() - h) / 2);
  }
}

// Only the low eight bits of each component count, so 256 becomes 0. The colour stays set for
// later drawing by any thread; a caller that needs it to hold for its next shapes takes ui_lock
// around the whole sequence.
void ui_color(int r, int g, int b, int a) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  gr_color(static_cast<unsigned char>(r & 255), static_cast<unsigned char>(g & 255),
           static_cast<unsigned char>(b & 255), static_cast<unsigned char>(a & 255));
}
void ui_fill(int x1, int y1, int x2, int y2) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  gr_fill(x1, y1, x2, y2);
}
void ui_draw_line(int x1, int y1, int x2, int y2, int width) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  gr_line(x1, y1, x2, y2, width);
}
void ui_flip() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  gr_flip();
}
int ui_width() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  return gr_fb_width();
}
int ui_height() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  return gr_fb_height();
}

// ---- Item view --------------------------------------------------------------------------

void ItemView::init() {
  memset(lines_, 0, sizeof lines_);
  memset(text_, 0, sizeof text_);
  text_col_ = text_row_ = 0;
  first_item_line_ = menu_from_ = count_ = menu_sel_ = 0;
  title_ = nullptr;
  items_ = nullptr;
  text_rec_ = nullptr;
  remembered_ = 0;
}

int ItemView::set_title(const text_t* title) {
  // Only the pointer is kept, so the record must outlive its use; build_lines copies the title
  // text at the start of a run.
  title_ = title;
  FTM_LOG("[VRSK] %s\n", "itemview_set_title");
  return 0;
}

int ItemView::set_text(const text_t* text) {
  // The text is laid out at the next run or redraw, not here.
  text_rec_ = text;
  FTM_LOG("[VRSK] %s\n", "itemview_set_text");
  return 0;
}

int ItemView::set_items(const item_t* items, int selected) {
  items_ = items;
  // Checked against the length of the list only in build_lines. The item array itself is read
  // throughout the run for ids, names and colours, so it must stay valid.
  remembered_ = selected;
  FTM_LOG("[VRSK] %s\n", "itemview_set_items");
  return 0;
}

// Empties the laid-out text but keeps the text record, so the next redraw or run fills it again.
void ItemView::clear_text() {
  memset(text_, 0, sizeof text_);
  text_col_ = text_row_ = 0;
}

// Called under the UI lock.
void ItemView::build_lines() {
  int n = 0;
  first_item_line_ = 0;
  if (title_ != nullptr && title_->text != nullptr) {
    copy_line(lines_[0], title_->text, (kTextCols - 1) * 3);
    first_item_line_ = n = 1;
  }
  for (int i = 0; items_ != nullptr && items_[i].name != nullptr && n < kMaxRows; ++i)
    copy_line(lines_[n++], items_[i].name, kLineBytes - 1);
  count_ = n - first_item_line_;
  // A remembered row that the current list does not have falls back to the first item.
  menu_sel_ = (remembered_ >= 0 && remembered_ < count_) ? remembered_ : 0;
  // Zero means that no scroll position is set yet; with a title it becomes 1, so that the title is
  // not drawn as an item. A position from an earlier run is kept.
  if (menu_from_ == 0) menu_from_ = first_item_line_;
}

// Called under the UI lock.
void ItemView::rebuild_text() {
  clear_text();
  // At least one row, so the modulo below is valid before ui_start too.
  int rows = std::max(1, std::min(g_rows, kMaxRows));
  const char* s = text_rec_ != nullptr ? text_rec_->text : nullptr;
  for (; s != nullptr && *s != '\0'; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    // A line is full at 63 bytes; a two-byte piece that would not fit starts the next line.
    bool wide = c >= 128 && s[1] != '\0';
    // At column 62 a single byte still fits, as 63 is not above 63, but a pair would need 64 and
    // moves to the next line.
    if (c == '\n' || text_col_ + (wide ? 2 : 1) > kTextCols) {
      text_col_ = 0;
      text_row_ = (text_row_ + 1) % rows;
      // After the last row the text wraps to row 0 and overwrites its oldest lines, so the row is
      // emptied first.
      memset(text_[text_row_], 0, kLineBytes);
      if (c == '\n') continue;
    }
    text_[text_row_][text_col_++] = static_cast<char>(c);
    // Takes the second byte of the pair here and the loop steps past it. No terminator is written:
    // the row was zeroed and columns stop at 63, so the last byte remains zero.
    if (wide) text_[text_row_][text_col_++] = *++s;
  }
  draw();
}

// Lays the text out again from the record, so a caller that has changed the string behind it needs
// only this call. The item lines are not rebuilt.
int ItemView::redraw() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  rebuild_text();
  return 0;
}

// Called under the UI lock.
void ItemView::draw() {
  ui_draw_background(nullptr);
  translucent_black();
  gr_color(51, 52, 255, 160);
  gr_fill(0, 0, gr_fb_width(), 33);
  int row = 0;
  if (first_item_line_ == 1) {
    gr_color(255, 255, 0, 255);
    gr_text(0, ui_row_baseline(0), lines_[0]);
  }
  row = 1;
  if (count_ > 0) {
    gr_color(64, 96, 255, 160);
    int y = ((first_item_line_ - menu_from_) + menu_sel_) * 33 + 33;
    gr_fill(0, y, gr_fb_width(), y + 34);
    // Rows past the screen's last text row are cut by the drawing itself.
    for (int r = menu_from_; r < first_item_line_ + count_; ++r, ++row) {
      int index = r - first_item_line_;
      if (index == menu_sel_) {
        gr_color(255, 255, 0, 255);
      } else {
        // The row's band: one row higher than its text when the view has no title.
        int band = (first_item_line_ - menu_from_ + r) * 33;
        // The item's own colour fills its band; the name is then drawn in a fixed blue.
        set_color(items_[index].color);
        gr_fill(0, band, gr_fb_width(), band + 34);
        gr_color(120, 120, 255, 160);
      }
      gr_text(0, ui_row_baseline(row), lines_[r]);
    }
    gr_color(64, 96, 255, 160);
    gr_fill(0, 33 * row + 15, gr_fb_width(), 33 * row + 17);
  }
  gr_color(255, 255, 0, 255);
  // The text area begins on the row after title and items: with a title, 3 items and 23 rows, it
  // covers rows 4 to 22. A list that fills the screen leaves no text rows.
  for (int t = first_item_line_ + count_, k = 0; t < g_rows && k < kMaxRows; ++t, ++k)
    gr_text(0, ui_row_baseline(t), text_[k]);
  gr_flip();
}

// Expects a non-empty list and s from -1 to count_: -1 wraps to the last item and count_ to the
// first.
int ItemView::move_to(int s) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  int old_sel = menu_sel_;
  int maxrows = g_rows - first_item_line_;
  if (s < 0) {
    menu_sel_ = count_ + s;
    if (maxrows <= count_) {
      // Scrolls to the end of the list: with a title, 40 items and maxrows 22, item 39 gives 39 +
      // 1 - 22 = 18.
      int from = menu_sel_ + first_item_line_ - maxrows;
      FTM_LOG("[VRSK] [1]update menu_from: %d --> %d\n", menu_from_, from);
      menu_from_ = from;
    }
  } else if (s < count_) {
    menu_sel_ = s;
    int r = first_item_line_ + s;
    if (r < menu_from_) {
      menu_from_ = r;
    } else if (maxrows <= r - menu_from_ + 1) {
      int from = r - maxrows;
      FTM_LOG("[VRSK] [2]update menu_from: %d --> %d\n", menu_from_, from);
      menu_from_ = from;
    }
  } else {
    menu_sel_ = 0;
    menu_from_ = first_item_line_;
  }
  // Keeps the title line out of the scrolled part, whichever case set the position.
  if (menu_from_ < first_item_line_) {
    FTM_LOG("[VRSK] [3]update menu_from: %d --> %d\n", menu_from_, first_item_line_);
    menu_from_ = first_item_line_;
  }
  FTM_LOG("[VRSK] sel=%d, maxrows=%d, menu_from=%d, menu_sel=%d\n", s, maxrows, menu_from_,
          menu_sel_);
  // In a list of one item both directions select the same item again, and nothing is repainted.
  if (menu_sel_ != old_sel) draw();
  return menu_sel_;
}

namespace {

bool is_verdict(const char* name) {
  // The match is exact and case-sensitive, so renaming such a row changes how chosen_run treats
  // it.
  return name != nullptr && (strcmp(name, "Test Pass") == 0 || strcmp(name, "Test Fail") == 0);
}

// Whether a key is held: its state stays set over `reads` reads 10 ms apart.
bool key_held(int key, int reads) {
  // The touch code never counts as held, so it does not repeat.
  if (key == kBtnTouch || ui_key_pressed(key) == 0) return false;
  // The first read was made above, so 10 reads span about 90 ms and 2 reads about 10 ms.
  for (int i = 1; i < reads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ui_key_pressed(key) == 0) return false;
  }
  return true;
}

}  // namespace

int ItemView::run(bool* exited) {
  // Keys pressed before the view is shown are not for it.
  ui_clear_key();
  FTM_LOG("[VRSK] %s %p\n", "itemview_run", static_cast<void*>(this));
  return run_common(exited, false);
}

// Differs from run only under the alternate key map: moving onto a row that is not a verdict
// returns its id at once. The caller can call again to go on, as the selection is remembered
// between calls.
int ItemView::chosen_run(bool* exited) {
  ui_clear_key();
  FTM_LOG("[VRSK] %s %p\n", "itemview_chosen_run", static_cast<void*>(this));
  return run_common(exited, true);
}

int ItemView::run_common(bool* exited, bool chosen) {
  {
    // The lock is confined to this block, so other threads can draw while the loop waits for a
    // key.
    std::lock_guard<std::recursive_mutex> lock(ui_lock());
    build_lines();
    rebuild_text();
  }
  enum class Map { Manual, Auto, Alternate };
  bool left = false;
  int chosen_id = -1;
  bool done = false;
  bool held = false;
  int key = ui_wait_key();
  while (!done) {
    // The manual map applies outside the automatic test or when an item asks for it; the other two
    // divide the automatic test.
    Map map = (g_auto_test.load() == 0 || g_manual_keys.load() != 0) ? Map::Manual
              : g_alt_key_mapping.load() == 0                         ? Map::Auto
                                                                      : Map::Alternate;
    const char* sel_name = count_ > 0 ? items_[menu_sel_].name : nullptr;
    if (key == kKeyUp || key == kKeyVolumeUp || key == kKeyDown || key == kKeyVolumeDown) {
      bool up = key == kKeyUp || key == kKeyVolumeUp;
      FTM_LOG(up ? "[VRSK] KEY:UP\n" : "[VRSK] KEY:DOWN\n");
      if (count_ > 0) {
        move_to(menu_sel_ + (up ? -1 : 1));
        const char* name = items_[menu_sel_].name;
        if (chosen && map == Map::Alternate && !is_verdict(name)) {
          FTM_LOG(up ? "KEY:UP, %s\n" : "KEY:DOWN, %s\n", name);
          chosen_id = items_[menu_sel_].id;
          done = true;
        }
      }
    } else if (key == kKeyPower) {
      // Power confirms the selected row without leaving in the manual map; in the other maps it
      // normally leaves as well. An empty menu gives -1.
      if (map == Map::Manual) {
        FTM_LOG("[VRSK] KEY:CONFIRM\n");
        if (count_ > 0) chosen_id = items_[menu_sel_].id;
        done = true;
      } else {
        FTM_LOG("[VRSK] KEY:PASS\n");
        if (count_ > 0) chosen_id = items_[menu_sel_].id;
        done = true;
        // Only chosen_run under the alternate map can stay in the view here: Power on an ordinary
        // row returns its id with *exited false, and on a verdict row with *exited true.
        left = !chosen || map != Map::Alternate || is_verdict(sel_name);
      }
    } else if (key == kKeyBack && (map == Map::Manual || (map == Map::Alternate && !chosen))) {
      FTM_LOG("[VRSK] KEY:BACK\n");
      // The id stays -1. In the automatic map, and for chosen_run under the alternate map, Back
      // does not reach this branch and is only logged.
      left = true;
      done = true;
    } else {
      FTM_LOG("[VRSK] KEY: %d\n", key);
    }
    if (done) break;
    // Auto-repeat: a key must stay down for about 90 ms before its first repeat and about 10 ms
    // for each further one. While it is held, the same code is handled again without waiting for a
    // new key.
    held = key_held(key, held ? 2 : 10);
    if (!held) key = ui_wait_key();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(ui_lock());
    // build_lines starts the next run from this row.
    remembered_ = menu_sel_;
    // Drawn before the text is cleared, so the final frame still shows it.
    draw();
    if (left) clear_text();
  }
  if (exited != nullptr) *exited = left;
  return chosen_id;
}

// ---- Text view --------------------------------------------------------------------------

void TextView::init(Handler handler, void* arg) {
  redraw_flag_ = false;
  exit_flag_ = false;
  handler_ = handler;
  // Handed back unchanged to the handler with each key.
  arg_ = arg;
  title_ = text_ = left_ = middle_ = right_ = nullptr;
  labels_ = nullptr;
  label_count_ = nr_lines_ = start_ = end_ = 0;
}

int TextView::set_title(const text_t* title) {
  title_ = title;
  return 0;
}

int TextView::set_text(const text_t* text) {
  text_ = text;
  nr_lines_ = 0;
  // Counts line feeds, so a last line without one is neither counted nor drawn.
  for (const char* s = text && text->text ? text->text : ""; *s; ++s) nr_lines_ += *s == '\n';
  start_ = 0;
  // With 40 lines and 17 available rows the window is [0, 17); a shorter text ends the window at
  // its own last line.
  end_ = std::min(nr_lines_, std::max(0, ui_avail_lines()));
  redraw_flag_ = true;
  return 0;
}

// Moves both ends equally, so the window keeps its height. Nothing is clamped here: the caller
// compares start, end and nr_lines first.
void TextView::scroll(int by) {
  start_ += by;
  end_ += by;
  redraw_flag_ = true;
}

int TextView::set_labels(const Label* labels, int count) {
  labels_ = labels;
  label_count_ = count;
  redraw_flag_ = true;
  return 0;
}

int TextView::set_buttons(const text_t* left, const text_t* middle, const text_t* right) {
  left_ = left;
  middle_ = middle;
  right_ = right;
  redraw_flag_ = true;
  return 0;
}

int TextView::exit() {
  // run looks at this flag only after a key has been handled, so a call from another thread takes
  // effect with the next key.
  exit_flag_ = true;
  return 0;
}

int TextView::redraw() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  int w = gr_fb_width(), h = gr_fb_height();
  draw_titled_screen(title_);
  if (text_ != nullptr && text_->text != nullptr) {
    set_color(text_->color);
    const char* s = text_->text;
    // Row 3 lies clear of the 66-pixel title band, which covers rows 0 and 1. Skipped lines
    // advance line but not row, so the window is always drawn from the same place.
    int line = 0, row = 3;
    while (const char* nl = strchr(s, '\n')) {
      // An end of zero means no upper limit; the screen height still bounds the rows.
      if (line >= start_ && (end_ == 0 || line < end_) && row < g_rows) {
        char buf[512];
        // The line ends in a line feed, not a terminator, so it is copied out for gr_text and cut
        // to 511 bytes.
        size_t n = std::min(static_cast<size_t>(nl - s), sizeof buf - 1);
        memcpy(buf, s, n);
        buf[n] = '\0';
        gr_text(0, ui_row_baseline(row++), buf);
      }
      ++line;
      s = nl + 1;
    }
  }
  for (int i = 0; labels_ != nullptr && i < label_count_; ++i) {
    set_color(labels_[i].color);
    // Label positions count from below the title band: y = 10 is drawn at 76.
    gr_text(labels_[i].x, labels_[i].y + 66, labels_[i].text);
  }
  if (left_ || middle_ || right_) {
    gr_color(255, 255, 255, 160);
    gr_fill(0, h - 66, w, h);
    draw_captions(left_, middle_, right_);
  }
  gr_flip();
  redraw_flag_ = false;
  return 0;
}

int TextView::run() {
  ui_clear_key();
  FTM_LOG("[VRSK] %s start\n", "textview_run");
  // Forces a first frame even if nothing has changed since the last redraw.
  redraw_flag_ = true;
  do {
    if (redraw_flag_) redraw();
    int key = ui_wait_key();
    FTM_LOG("[VRSK] KEY: %d\n", key);
    // Called without the lock, on the thread of run; the handler ends the view through exit and
    // asks for a new frame by the setters or mark_redraw.
    if (handler_ != nullptr) handler_(key, arg_);
  } while (!exit_flag_);
  // Cleared so that the same object can be run again.
  exit_flag_ = false;
  return 0;
}

// ---- Button bar and paint view ----------------------------------------------------------

void ui_draw_buttons(ButtonBar* bar) {
  if (bar->left == nullptr && bar->middle == nullptr && bar->right == nullptr) {
    // Nothing is painted for an empty bar, so the lock is not needed.
    bar->redraw = false;
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  int w = gr_fb_width(), h = gr_fb_height();
  gr_color(51, 52, 255, 160);
  gr_fill(0, h - 66, w, h);
  draw_captions(bar->left, bar->middle, bar->right);
}

void PaintView::init(Handler handler, void* arg) {
  redraw_flag_ = false;
  exit_flag_ = false;
  arg_ = arg;
  handler_ = handler;
  title_ = left_ = middle_ = right_ = nullptr;
  points_ = nullptr;
  lines_ = nullptr;
  circles_ = nullptr;
  nr_points_ = nr_lines_ = nr_circles_ = 0;
  image_ = nullptr;
}

// Stores the new values under the lock, so a pointer and its count change together for the drawing
// methods, then marks a redraw and returns 0 from the calling setter. The assignments are
// separated by semicolons because a bare comma would split the macro argument.
#define PAINT_SET(body)                                          \
  do {                                                           \
    std::lock_guard<std::recursive_mutex> lock(ui_lock());       \
    body;                                                        \
    redraw_flag_ = true;                                         \
    return 0;                                                    \
  } while (0)

int PaintView::set_title(const text_t* title) { PAINT_SET(title_ = title); }
int PaintView::set_buttons(const text_t* l, const text_t* m, const text_t* r) {
  PAINT_SET(left_ = l; middle_ = m; right_ = r);
}
// The array is not copied: it must stay valid while the view draws, with at least n elements. The
// same goes for lines and circles.
int PaintView::set_points(const Point* p, int n) { PAINT_SET(points_ = p; nr_points_ = n); }
int PaintView::set_lines(const Line* l, int n) { PAINT_SET(lines_ = l; nr_lines_ = n); }
int PaintView::set_circles(const Circle* c, int n) { PAINT_SET(circles_ = c; nr_circles_ = n); }
int PaintView::set_image(const Image* image) { PAINT_SET(image_ = image); }
#undef PAINT_SET

int PaintView::exit() {
  exit_flag_ = true;
  return 0;
}

// Paints the frame without flipping and without the shapes, which run adds before it flips.
int PaintView::redraw() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  int w = gr_fb_width(), h = gr_fb_height();
  draw_titled_screen(title_);
  if (left_ || middle_ || right_) {
    gr_color(51, 52, 255, 160);
    gr_fill(0, h - 66, w, h);
    const text_t* buttons[3] = {left_, middle_, right_};
    // Unlike draw_captions, the middle caption sits at half the width and each is centred by its
    // measured width: on 480 pixels the centres are 80, 240 and 400.
    const int centres[3] = {w / 6, 3 * w / 6, 5 * w / 6};
    for (int i = 0; i < 3; ++i) {
      if (buttons[i] == nullptr || buttons[i]->text == nullptr) continue;
      set_color(buttons[i]->color);
      gr_text(centres[i] - gr_measure(buttons[i]->text) / 2, h - 1 - 16, buttons[i]->text);
    }
  }
  redraw_flag_ = false;
  return 0;
}

// Paints without flipping, like the line and circle methods, so several can be combined into one
// frame.
int PaintView::drawpoint() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  for (int i = 0; points_ != nullptr && i < nr_points_; ++i) {
    set_color(points_[i].color);
    gr_point(points_[i].x, points_[i].y, points_[i].size);
  }
  return 0;
}

int PaintView::drawline() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  FTM_LOG("[VRSK] %s start\n", "paintview_drawline");
  FTM_LOG("[VRSK] pv->m_nr_lines = %d\n", nr_lines_);
  for (int i = 0; lines_ != nullptr && i < nr_lines_; ++i) {
    set_color(lines_[i].color);
    gr_line(lines_[i].x1, lines_[i].y1, lines_[i].x2, lines_[i].y2, lines_[i].width);
  }
  FTM_LOG("[VRSK] %s end\n", "paintview_drawline");
  return 0;
}

int PaintView::drawcircle() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  for (int i = 0; circles_ != nullptr && i < nr_circles_; ++i) {
    set_color(circles_[i].color);
    gr_circle(circles_[i].cx, circles_[i].cy, circles_[i].r);
  }
  return 0;
}

int PaintView::drawimage() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  if (image_ == nullptr || image_->surface == nullptr) return 0;
  int sw = gr_fb_width(), sh = gr_fb_height();
  // Only the part right of sx and below sy is shown: a picture 300 wide with sx 100 leaves 200
  // pixels, which start at x = 140 on a 480-pixel screen.
  int w = static_cast<int>(gr_get_width(image_->surface)) - image_->sx;
  int h = static_cast<int>(gr_get_height(image_->surface)) - image_->sy;
  // An offset at or beyond the picture's edge leaves nothing to show.
  if (w <= 0 || h <= 0) return 0;
  int x = w > sw ? 0 : (sw - w) / 2;
  int y = h > sh ? 0 : (sh - h) / 2;
  // A part larger than the screen starts at 0 and is cut to the screen size.
  gr_blit(image_->surface, image_->sx, image_->sy, std::min(w, sw), std::min(h, sh), x, y);
  gr_flip();
  return 0;
}

int PaintView::flip() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  gr_flip();
  return 0;
}

int PaintView::run() {
  ui_clear_key();
  FTM_LOG("[VRSK] %s start\n", "paintview_run");
  // Drops a pending redraw, so the first pass paints the shapes over what is already there. Title
  // and buttons are repainted on a later pass, once a setter has marked a redraw.
  redraw_flag_ = false;
  do {
    // Comes before the shapes because its background would erase them.
    if (redraw_flag_) redraw();
    drawpoint();
    drawline();
    drawcircle();
    drawimage();
    flip();
    int key = ui_wait_key();
    FTM_LOG("[VRSK] KEY: %d\n", key);
    if (handler_ != nullptr) handler_(key, arg_);
  } while (!exit_flag_);
  exit_flag_ = false;
  return 0;
}
