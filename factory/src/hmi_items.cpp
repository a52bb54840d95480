// The human-interface items: display colours (id 10), hardware keys (id 28), touch screen
// grid (id 41) and vibrator with backlight steps (id 43).
#include "hmi_items.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "board/board_rt.h"
#include "ftm_log.h"
#include "item_util.h"

namespace {

using namespace std::chrono_literals;

// ---- Display ------------------------------------------------------------------------------

struct DisplayItem {
  // The item header that this struct directly follows in one allocation; verdict_screen needs it.
  ftm_item* self;
};

// The lock spans colour, fill and flip, because the current colour and the memory surface are
// shared with other drawing threads.
void show_colour(int r, int g, int b) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  gr_color(static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b), 255);
  gr_fill(0, 0, gr_fb_width(), gr_fb_height());
  gr_flip();
}

// Shows white, red, green and blue in turn. The home key moves on; another key draws the same
// colour again.
int display_entry(ftm_param* param, void* priv) {
  auto* d = static_cast<DisplayItem*>(priv);
  write_int(kKeypadBacklight, 255);
  static const int kColours[4][3] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (const auto& c : kColours) {
    for (;;) {
      show_colour(c[0], c[1], c[2]);
      FTM_LOG("[DISPLAY] colour %02X%02X%02X shown\n", c[0], c[1], c[2]);
      if (ui_wait_key() == kKeyHome) break;
    }
    // The pause and the clearing keep leftover events of one press from skipping the next colour.
    std::this_thread::sleep_for(300ms);
    ui_clear_key();
  }
  verdict_screen(d->self, param->name);
  return 0;
}

// Asks for room for DisplayItem behind the item header, which is why the private data start at
// item + 1.
int display_init() {
  write_int(kLcdBacklight, 255);
  ftm_item* item = ftm_alloc(10, sizeof(DisplayItem));
  if (item == nullptr) return -ENOMEM;
  auto* d = reinterpret_cast<DisplayItem*>(item + 1);
  d->self = item;
  int rc = ftm_register(item, display_entry, d);
  if (rc != 0) FTM_LOG("[DISPLAY] register display failed (%d)\n", rc);
  return rc;
}

// ---- Keys ---------------------------------------------------------------------------------

struct KeyDef {
  const char* text;
  int code;
};
// The labels read volume +, volume -, power, menu, home and back, and the numbers are the Linux
// input codes of these keys.
const KeyDef kKeys[] = {{"音量+", 115}, {"音量-", 114}, {"电源键", 116},
                        {"菜单键", 139}, {"主页键", 102}, {"返回键", 158}};
// Must match the number of rows in kKeys, since loops and arrays rely on it.
constexpr int kKeyCount = 6;
constexpr uint32_t kMarked = 0x000000FF;

// Two index ranges meet here: labels go by position on the page, marked by index in kKeys, and
// first + position leads from one to the other. pressed restarts with each page, while remaining
// runs through the whole test.
struct KeysItem {
  ftm_item* self;
  int first;       // first shown key index
  int shown;       // keys shown on this page
  int pressed;     // keys pressed on this page
  int remaining;   // keys still to press
  int power_index;
  int power_repeat;
  text_t title;
  TextView view;
  TextView::Label labels[kKeyCount];
  bool marked[kKeyCount];
  int verdict;
};

// Three labels fit in a row, and two text rows are left free. With a line height of 33 and a
// height of 120, (120 - 66) / 33 gives one row and so 3 labels, making two pages. The lower limit
// of 1 ensures that paging advances.
int labels_per_page() {
  int lh = gr_font_height();
  int per = lh > 0 ? 3 * ((ui_height() - 2 * lh) / lh) : 0;
  if (per > kKeyCount) per = kKeyCount;
  if (per < 1) per = 1;
  return per;
}

// Lays out the labels of the page starting at `first`.
void layout_page(KeysItem* k, int first) {
  int per = labels_per_page();
  int lh = gr_font_height(), w = ui_width();
  k->first = first;
  k->shown = std::min(per, kKeyCount - first);
  k->pressed = 0;
  for (int i = 0; i < k->shown; ++i) {
    TextView::Label& l = k->labels[i];
    l.text = kKeys[first + i].text;
    l.color = kColorYellow;
    // On a width of 1080 with line height 33, label 4 falls in column 1 of the second row: x =
    // 360, y = 66.
    l.x = (i % 3) * w / 3;
    l.y = lh * (1 + i / 3);
  }
  k->view.set_labels(k->labels, k->shown);
}

// Runs for the key events of the view. Once the power key is marked, three more presses of it with
// no other key between them end the test as failed, which offers a way out when some key does not
// respond.
int keys_handler(int key, void* arg) {
  auto* k = static_cast<KeysItem*>(arg);
  if (key == kKeyPower && k->marked[k->power_index]) {
    if (++k->power_repeat >= 3) {
      FTM_LOG("[KEYS] power key pressed again %d times: fail\n", k->power_repeat);
      k->verdict = FTM_TEST_FAIL;
      k->view.exit();
    }
    return 0;
  }
  if (key != kKeyPower) k->power_repeat = 0;
  for (int i = 0; i < k->shown; ++i) {
    int index = k->first + i;
    // A key that is already marked is skipped, so repeated presses do not lower remaining twice.
    if (kKeys[index].code != key || k->marked[index]) continue;
    k->marked[index] = true;
    k->labels[i].color = kMarked;
    k->view.mark_redraw();
    ++k->pressed;
    --k->remaining;
    FTM_LOG("[KEYS] key %d marked, %d left\n", key, k->remaining);
  }
  // The check on remaining stops the layout from starting past the last key.
  if (k->remaining > 0 && k->pressed == k->shown) layout_page(k, k->first + k->shown);
  if (k->remaining == 0) {
    k->verdict = FTM_TEST_PASS;
    k->view.exit();
    write_int(kKeypadBacklight, 0);
  }
  return 0;
}

// The item's data survive between runs, so counters, marks and verdict are reset before the first
// page is laid out.
int keys_entry(ftm_param* param, void* priv) {
  auto* k = static_cast<KeysItem*>(priv);
  write_int(kKeypadBacklight, 255);
  k->title = {param->name, kColorYellow};
  k->view.init(keys_handler, k);
  k->view.set_title(&k->title);
  k->remaining = kKeyCount;
  k->power_repeat = 0;
  for (bool& m : k->marked) m = false;
  // Failure is the starting value; the handler has to reach the last key to change it to a pass.
  k->verdict = FTM_TEST_FAIL;
  layout_page(k, 0);
  k->view.run();
  ftm_set_result(k->self, k->verdict);
  // Repeats until no key arrives for 100 ms, so that late presses do not answer the verdict
  // screen.
  do {
    ui_clear_key();
    std::this_thread::sleep_for(100ms);
  } while (ui_key_count() != 0);
  // In an automatic run the result set above stands without asking the operator.
  if (g_auto_test.load() != 0) return 0;
  verdict_screen(k->self, param->name);
  return 0;
}

int keys_init() {
  ftm_item* item = ftm_alloc(28, sizeof(KeysItem));
  if (item == nullptr) return -ENOMEM;
  // Placement new constructs the TextView inside raw memory and zeroes the plain fields.
  auto* k = new (item + 1) KeysItem{};
  k->self = item;
  for (int i = 0; i < kKeyCount; ++i)
    if (kKeys[i].code == kKeyPower) k->power_index = i;
  int rc = ftm_register(item, keys_entry, k);
  if (rc != 0) FTM_LOG("[KEYS] register keys failed (%d)\n", rc);
  return rc;
}

// ---- Touch screen -------------------------------------------------------------------------

constexpr int kCols = 5, kRows = 10, kCells = kCols * kRows;
// Distance from one cell to the next, gaps included; draw_cell and touch_cell both build on it.
constexpr int kCellW = 159, kCellH = 134;

struct TouchItem {
  ftm_item* self;
  pthread_t worker;
  // Ends both loops: the worker sets it when the last cell is touched, the entry function when the
  // power key is pressed.
  std::atomic<int> exit_flag;
  int width, height;
  TextView view;
  text_t title;
};

uint8_t g_cells[kCells];  // 1 to be touched, 2 touched
int g_cells_left = 0;
std::atomic<int> g_aborted{0};

// A bar drawn as one thick line: its 74 pixel dots cover rows 0 to 73 of the cell. They also reach
// sideways past the line's ends, so column 1 is painted from x = 122 to 278.
void draw_cell(int index) {
  int c = index % kCols, r = index / kCols;
  gr_line(kCellW * c, 37 + kCellH * r, kCellW * c + 83, 37 + kCellH * r, 74);
}

// Clearing first removes the yellow trail; touched cells stay black because only those with value
// 1 are drawn. The caller has to flip.
void repaint_grid() {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  gr_color(0, 0, 0, 255);
  gr_fill(0, 0, gr_fb_width(), gr_fb_height());
  gr_color(0, 0, 255, 255);
  for (int i = 0; i < kCells; ++i)
    if (g_cells[i] == 1) draw_cell(i);
}

void paint_point(TouchItem* t, int x, int y) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  // 65535 stands for an axis that has not reported yet, so no cell is looked up.
  if (x != 65535 && y != 65535) {
    int c = touch_cell(x, y);
    if (c >= 0 && g_cells[c] == 1) {
      gr_color(0, 0, 0, 255);
      draw_cell(c);
      // Marking the cell before counting makes it count once, however often the finger returns.
      g_cells[c] = 2;
      gr_flip();
      --g_cells_left;
      FTM_LOG("[Touch] cell %d touched, %d left\n", c, g_cells_left);
      if (g_cells_left == 0) {
        ftm_set_result(t->self, FTM_TEST_PASS);
        t->exit_flag = 1;
      }
    }
  }
  gr_color(255, 255, 0, 255);
  gr_line(x, y, x + 1, y, 1);
}

// Collects axis values and acts on them at the sync event. An axis may be absent from a report
// when it has not changed, so x and y keep their last values.
void* touch_worker(void* arg) {
  auto* t = static_cast<TouchItem*>(arg);
  input_event ev;
  // Drops events queued before the test, so that old touches do not count.
  while (touch_event_take(&ev)) {
  }
  for (auto& c : g_cells) c = 1;
  repaint_grid();
  ui_flip();
  std::this_thread::sleep_for(1ms);
  g_cells_left = kCells;
  int x = 65535, y = 65535, down = 0, reports = 0;
  bool begins = true;
  while (t->exit_flag.load() == 0) {
    if (!touch_event_take(&ev)) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (ev.type == EV_ABS) {
      if (ev.code == ABS_X || ev.code == ABS_MT_POSITION_X) x = ev.value;
      else if (ev.code == ABS_Y || ev.code == ABS_MT_POSITION_Y) y = ev.value;
    } else if (ev.type == EV_KEY && ev.code == BTN_TOUCH) {
      down = ev.value;
    } else if (ev.type == EV_SYN) {
      if (down) {
        // The first report of a stroke repaints the grid, which wipes the trail of the stroke
        // before.
        if (begins) {
          repaint_grid();
          begins = false;
        }
        paint_point(t, x, y);
        // During a stroke the trail reaches the screen on every tenth report, which limits the
        // full-surface copies; a newly touched cell is flipped at once in paint_point.
        if (++reports % 10 == 0) ui_flip();
      } else {
        // Release paints the last point too. With a panel that sends no BTN_TOUCH, down stays 0
        // and reports arrive here, still counting cells.
        paint_point(t, x, y);
        ui_flip();
        begins = true;
      }
    }
  }
  return nullptr;
}

// The result starts as failed and the worker replaces it with a pass. If the thread cannot be
// started, the loop is skipped and the failure stands.
int touch_entry(ftm_param* param, void* priv) {
  auto* t = static_cast<TouchItem*>(priv);
  FTM_LOG("[Touch] %s\n", "touch_entry");
  ftm_set_result(t->self, FTM_TEST_FAIL);
  // Must be cleared before the thread starts, or a worker of a second run would stop at once.
  t->exit_flag = 0;
  bool started = board::create_thread(&t->worker, touch_worker, t) == 0;
  g_aborted = 0;
  while (started && t->exit_flag.load() == 0) {
    // Asking for the count first keeps ui_wait_key from blocking, so the end of the worker is
    // noticed within about 100 ms.
    if (ui_key_count() > 0) {
      if (ui_wait_key() == kKeyPower) {
        g_aborted = 1;
        t->exit_flag = 1;
        break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  // The worker is joined before the verdict screen, so both do not draw at the same time.
  join_if(t->worker, &started);
  verdict_screen(t->self, param->name, g_aborted.load() != 0);
  return 0;
}

int touch_init() {
  // The result is ignored: the item is registered even when there is no calibration to copy.
  copy_touch_calibration("/sys/module/tpd_setting/parameters/tpd_def_calmat",
                         "/data/misc/touchpanel/calibration",
                         "/sys/module/tpd_setting/parameters/tpd_calmat");
  ftm_item* item = ftm_alloc(41, sizeof(TouchItem));
  if (item == nullptr) return -ENOMEM;
  auto* t = new (item + 1) TouchItem{};
  t->self = item;
  t->width = ui_width();
  t->height = ui_height();
  int rc = ftm_register(item, touch_entry, t);
  if (rc != 0) FTM_LOG("[Touch] register touch failed (%d)\n", rc);
  return rc;
}

// ---- Vibrator and backlight ---------------------------------------------------------------

int vibrator_entry(ftm_param* param, void* priv) {
  // This item has no private struct, so the header itself was registered as priv.
  auto* item = static_cast<ftm_item*>(priv);
  FTM_LOG("%s\n", "vibrator_entry");
  ui_clear_key();
  show_colour(255, 255, 255);
  // Switched on before the three brightness steps and off after them, so one pass checks vibration
  // and backlight together.
  write_int(kVibrator, 10000);
  for (int level : {10, 130, 250}) {
    write_int(kLcdBacklight, level);
    board::sleep_scaled_ms(1000);
  }
  // Presses made during the steps must not answer the verdict screen.
  ui_clear_key();
  write_int(kVibrator, 0);
  show_colour(0, 0, 0);
  write_int(kLcdBacklight, 255);
  verdict_screen(item, param->name);
  return 0;
}

int vibrator_init() {
  ftm_item* item = ftm_alloc(43, 0);
  if (item == nullptr) return -ENOMEM;
  int rc = ftm_register(item, vibrator_entry, item);
  if (rc != 0) FTM_LOG("[VIB] register vibrator failed (%d)\n", rc);
  return rc;
}

}  // namespace

// Maps a touch to its cell index, or to -1 in a gap or outside the grid. For (400, 300), column 2
// leaves 82 and row 2 leaves 32, which is cell 2 + 5 * 2 = 12; x = 410 leaves 92, beyond 84, and
// misses.
int touch_cell(int x, int y) {
  // Needed because integer division rounds towards zero: x = -5 would otherwise land in column 0.
  if (x < 0 || y < 0) return -1;
  int c = x / kCellW, r = y / kCellH;
  if (c >= kCols || r >= kRows || x % kCellW > 84 || y % kCellH > 74) return -1;
  return c + kCols * r;
}

// Reads up to eight comma-separated numbers and writes eight to both targets, with zeros for
// missing ones. The input "1,2,3," is therefore still written out, but returns -1. If the first
// target cannot be opened, the second is not tried.
int copy_touch_calibration(const char* from, const char* to1, const char* to2) {
  FILE* in = fopen(from, "re");
  if (in == nullptr) {
    printf("tpd_calibrator: cannot open %s\n", from);
    return -1;
  }
  int v[8] = {};
  int n = 0;
  while (n < 8 && fscanf(in, "%d,", &v[n]) == 1) ++n;
  fclose(in);
  for (const char* path : {to1, to2}) {
    FILE* out = fopen(path, "we");
    if (out == nullptr) {
      printf("tpd_calibrator: cannot open %s\n", path);
      return -1;
    }
    for (int i = 0; i < 8; ++i) fprintf(out, "%d,", v[i]);
    fclose(out);
  }
  for (int i = 0; i < 8; ++i) printf("%d, ", v[i]);
  printf("\n");
  return n == 8 ? 0 : -1;
}

int display_item_init() { return display_init(); }
int keys_item_init() { return keys_init(); }
int touch_item_init() { return touch_init(); }
int vibrator_item_init() { return vibrator_init(); }
