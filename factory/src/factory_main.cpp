/*
 * Runs the factory tests from on-screen menus. factory_main prepares the screen, the items and the
 * configuration, then loops on a top menu that selects a test mode, and test_mode_menu leads from
 * there to the automatic run, the single tests or the report. The mode must be set before that
 * menu opens, because its title, the status text and the report file depend on it. In the
 * automatic run a second thread handles the background items while the main thread runs the
 * others, and g_background_done tells when that thread has finished. Results go to report files,
 * from which update_status_text rebuilds the shared status text.
 */
#include "factory_main.h"

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cutils/properties.h>

#include "board/board_rt.h"
#include "board/power.h"
#include "audio_items.h"
#include "files.h"
#include "ftm_log.h"
#include "power_items.h"
#include "rtc_item.h"
#include "version_item.h"

extern char** environ;

// Set to 1 by the controller thread once its background work has ended, and put back to 0 by
// auto_test after joining that thread, so the next run waits again.
std::atomic<int> g_background_done{0};
std::atomic<unsigned> g_bg_gps{0}, g_bg_wifi{0}, g_bg_bt{0}, g_bg_sim{0}, g_bg_sd{0};
// property_get is given no buffer size, so this array must hold PROPERTY_VALUE_MAX bytes, which is
// 92.
char g_sim_mode[92] = "111";

namespace {

bool none_running() { return false; }

// Size that the report and device-info code assume for a work buffer. A buffer passed to
// auto_test, item_test or report_menu must have at least this many bytes, since the size is not
// passed along with it.
constexpr size_t kWorkBuf = 2048;
char g_status[1024];
std::mutex g_status_mu;

const text_t kReturn = {"返回", kColorWhite};

// Does not return: the process ends in the power-off or in exit. The report must be written before
// report_results_to_modem, which reads the pass flags back from the report files. Both view and
// work may be null; a non-null work must come from malloc, as it is freed here.
void power_off(ItemView* view, char* work, bool save_report) {
  TextView tv;
  char msg[] = "正在保存测试结果,请不要关机...\n";
  text_t body = {msg, kColorYellow};
  tv.set_text(&body);
  tv.redraw();
  if (save_report) write_report(current_item_list());
  report_results_to_modem();
  if (view != nullptr) view->clear_text();
  free(work);
  ui_print("正在关机...\n");
  // Flushes cached file data to storage first, because the power-off may follow at once.
  sync();
  board_power_off();
  // Only reached when the power-off call is refused.
  FTM_LOG("[MAIN] power off failed: %s\n", strerror(errno));
  exit(1);
}

void show_devinfo(TextView* tv, char* buf) {
  static const text_t title = {"硬件设备信息", kColorYellow};
  static text_t body = {nullptr, kColorYellow};
  // Without a buffer the screen still opens, with an empty body.
  if (buf != nullptr) create_devinfo(buf, static_cast<int>(kWorkBuf));
  body.text = buf != nullptr ? buf : "";
  tv->set_title(&title);
  tv->set_text(&body);
  tv->set_buttons(nullptr, nullptr, &kReturn);
  tv->run();
}

// The parameter block lives on this stack frame, so it is valid only until ftm_entry returns.
void run_entry(const item_t* entry) {
  ftm_param param{entry->name};
  ftm_entry(entry->id, &param);
}

void* background_test_timeout(void*) {
  FTM_LOG("[MAIN] %s: thread enter\n", "background_test_timeout");
  FTM_LOG("[MAIN] %s: thread exit\n", "background_test_timeout");
  return nullptr;
}

// Starts the items marked background == 1 in list order, then polls once a second (scaled) until
// g_background_items_running reports false. Returning from here is what lets the controller thread
// announce the end, so an item that keeps running holds the automatic test in its waiting screen.
void* background_test(void*) {
  FTM_LOG("[MAIN] %s: thread enter\n", "background_test");
  board::sleep_scaled_ms(5000);
  for (const item_t* it = current_item_list(); it->name != nullptr; ++it) {
    ftm_item* item = ftm_find_item(it->id);
    if (item == nullptr || item->background != 1) continue;
    FTM_LOG("[MAIN] %s: start background test:%s\n", "background_test", it->name);
    run_entry(it);
  }
  FTM_LOG("[MAIN] %s: all backgournd test done\n", "background_test");
  while (g_background_items_running()) board::sleep_scaled_ms(1000);
  return nullptr;
}

void* init_full_test_new_mode(void*) {
  FTM_LOG("[MAIN] %s: thread enter\n", "init_full_test_new_mode");
  // Starts the positioning self-test and waits for it; a fixed command line, no shell needed.
  const char* argv[] = {"/system/bin/lbsstelp", "NAF", "LBSSTARTPF", "1", "0", "1000", "10", nullptr};
  pid_t pid;
  // posix_spawn returns an error number, and 0 means a child exists. If the start fails there is
  // nothing to wait for and the background items still run. The wait is repeated on EINTR, so a
  // signal does not end it early.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pthread_t timeout_thread, bg_thread;
  // The two results are kept because pthread_join may only be given a thread that was really
  // created.
  bool t1 = board::create_thread(&timeout_thread, background_test_timeout, nullptr) == 0;
  bool t2 = board::create_thread(&bg_thread, background_test, nullptr) == 0;
  if (t2) pthread_join(bg_thread, nullptr);
  if (t1) pthread_join(timeout_thread, nullptr);
  // Set after both joins, and also when neither thread could be created, so auto_test cannot wait
  // forever on a failed start.
  g_background_done = 1;
  FTM_LOG("[MAIN] %s: thread exit\n", "init_full_test_new_mode");
  return nullptr;
}

// Runs the foreground items on the calling thread in list order while the controller thread
// handles the background ones, then waits for the controller and shows the report. An entry with
// id 59 inside the list opens the report at that point.
void auto_test(char* buf) {
  const char* fs = ftm_get_prop("FTM.FailStop");
  // Only the first three characters count, in either case, so "YES" and "yes1" both turn the
  // option on; an unset property leaves it off.
  bool fail_stop = fs != nullptr && strncasecmp(fs, "yes", 3) == 0;
  FTM_LOG("[MAIN] full_test_mode: %d", fail_stop ? 1 : 0);
  const item_t* list = current_item_list();
  g_auto_test = 1;
  pthread_t controller;
  bool started = board::create_thread(&controller, init_full_test_new_mode, nullptr) == 0;
  for (const item_t* it = list; it->name != nullptr;) {
    FTM_LOG("[MAIN] %s:%d", it->name, it->id);
    if (it->id == 59) {
      report_menu(list, buf);
      ++it;
      continue;
    }
    ftm_item* item = ftm_find_item(it->id);
    // Background items are left to the controller thread; running them here too would start them
    // twice.
    if (it->id == 46 || item == nullptr || item->background == 1) {
      ++it;
      continue;
    }
    run_entry(it);
    // With fail-stop on, the iterator is not advanced, so the same item runs again until it
    // passes. Without it, a failed item is left behind like a passed one.
    if (fail_stop && ftm_get_result(item) != FTM_TEST_PASS) continue;
    ++it;
  }
  TextView tv;
  char wait_text[256];
  char shown[256] = "";
  text_t body = {wait_text, kColorYellow};
  // If the controller thread was not created, nobody would set the flag, so the wait and the join
  // are both skipped.
  while (started && g_background_done.load() == 0) {
    unsigned gps = g_bg_gps.load(), wifi = g_bg_wifi.load(), bt = g_bg_bt.load(), sim = g_bg_sim.load(),
             sd = g_bg_sd.load();
    snprintf(wait_text, sizeof wait_text, "等待后台测试完成...\ngps:%d\nwifi:0x%x\nbt:0x%x\nsim:0x%x\nsd:0x%x\n",
             static_cast<int>(gps), wifi, bt, sim, sd);
    tv.set_text(&body);
    tv.redraw();
    // Each new set of status words once in the log, for whoever follows the run there.
    if (strcmp(shown, wait_text) != 0) {
      snprintf(shown, sizeof shown, "%s", wait_text);
      FTM_LOG("[MAIN] background wait: gps:%d wifi:0x%x bt:0x%x sim:0x%x sd:0x%x\n", static_cast<int>(gps), wifi, bt,
              sim, sd);
    }
    board::sleep_scaled_ms(1000);
  }
  if (started) pthread_join(controller, nullptr);
  // Cleared only after the join, when the controller can no longer set it to 1.
  g_background_done = 0;
  g_auto_test = 0;
  report_menu(list, buf);
}

// Shows the item list until the user leaves, running one chosen item per pass. The report file is
// written on the way out, so results are not saved here after each single item.
void item_test(char* buf) {
  FTM_LOG("[MAIN] item_test_mode");
  static const text_t title = {"单项测试", kColorYellow};
  ItemView view;
  const item_t* list = current_item_list();
  view.set_title(&title);
  view.set_items(list, 0);
  for (;;) {
    bool exited = false;
    int id = view.run(&exited);
    if (exited || id == ITEM_BACK) {
      if (id == ITEM_BACK) FTM_LOG("[MAIN] item_test_mode return back");
      write_report(list);
      return;
    }
    if (id == 59) {
      report_menu(list, buf);
      continue;
    }
    for (const item_t* it = list; it->name != nullptr; ++it)
      if (it->id == id) {
        run_entry(it);
        break;
      }
  }
}

// Returns the first entry with this id, or null when the list has none; the list must end with an
// entry whose name is null.
const item_t* find_entry(const item_t* list, int id) {
  for (const item_t* it = list; it->name != nullptr; ++it)
    if (it->id == id) return it;
  return nullptr;
}

}  // namespace

// Starts with a function that returns false, because background_test calls through this pointer
// without a null check. A replacement must not be null either.
bool (*g_background_items_running)() = none_running;

const char* status_text() { return g_status; }

// Rereads both report files, then the battery, and rewrites g_status in place. The menus hold the
// address of that buffer, so they need no new pointer. With no mode set, an all-pass MMI report,
// no PCBA report and 80 percent charge, the lines are "MMI test: PASS", "PCBA test: FAIL" and
// "Battery level is 80 %".
void update_status_text() {
  mmi_pcba_test_result(FTM_MODE_MMI);
  mmi_pcba_test_result(FTM_MODE_PCBA);
  int cap = -1;
  // Counts from 5 down to 0, so there are up to six tries and about 60 ms of waiting when all
  // fail. The capacity then stays -1 and is shown as 0.
  for (int tries = 5; tries >= 0; --tries) {
    Reading r = battery_capacity();
    if (r.valid) {
      cap = r.value;
      FTM_LOG("get_battery_capacity %d%%\n", cap);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FTM_LOG("get_battery_capacity ERR, retry:%d\n", tries);
  }
  char mmi[32], pcba[32];
  snprintf(mmi, sizeof mmi, "MMI test: %s", mmi_pass_flag() ? "PASS" : "FAIL");
  snprintf(pcba, sizeof pcba, "PCBA test: %s", pcba_pass_flag() ? "PASS" : "FAIL");
  // Taken only after the battery retries, so the lock is not held while sleeping.
  std::lock_guard<std::mutex> lock(g_status_mu);
  switch (get_test_mode()) {
    case FTM_MODE_MMI: snprintf(g_status, sizeof g_status, "%s\n", mmi); break;
    case FTM_MODE_PCBA: snprintf(g_status, sizeof g_status, "%s\n", pcba); break;
    default:
      snprintf(g_status, sizeof g_status, "%s\n%s\n%s%d %%\n", mmi, pcba, "Battery level is ",
               cap < 0 ? 0 : cap);
  }
  FTM_LOG("fxt_info:%s\n", g_status);
}

// Fills entries with one row per known item and returns the row count without the terminator. Row
// texts are packed one after another in buf and entries points into it, so buf must live as long
// as the rows. A passed item named "LCD" becomes "[O] LCD" plus a line end, 8 characters, and
// takes 9 bytes with its terminating zero.
int build_report_items(const item_t* list, item_t* entries, char* buf, size_t buf_size) {
  static const char kSeparator[] = "= = = = = = = = = = = = = = = =\n";
  int n = 0;
  size_t used = 0;
  bool separated = false;
  auto add_text = [&](const char* text) -> const char* {
    size_t len = strlen(text) + 1;
    // The text is refused whole rather than cut, so a row never points at a partial string.
    if (used + len > buf_size) return nullptr;
    char* p = buf + used;
    memcpy(p, text, len);
    used += len;
    return p;
  };
  for (const item_t* it = list; it->name != nullptr && n < ITEM_MAX_IDS - 1 && used < buf_size; ++it) {
    ftm_item* item = ftm_find_item(it->id);
    if (item == nullptr) continue;
    // The separator goes in once, before the first background item; id 72 marks it so that
    // report_menu can ignore a selection of it.
    if (item->background == 1 && !separated) {
      separated = true;
      if (const char* t = add_text(kSeparator)) entries[n++] = {72, t, 0};
    }
    int r = ftm_get_result(item);
    char mark = r == FTM_TEST_PASS ? 'O' : r == FTM_TEST_FAIL ? 'X' : ' ';
    uint32_t color = r == FTM_TEST_PASS ? kColorGreen : r == FTM_TEST_FAIL ? kColorRed : 0;
    char line[128];
    snprintf(line, sizeof line, "[%c] %s\n", mark, it->name);
    const char* t = add_text(line);
    if (t == nullptr) break;
    entries[n++] = {it->id, t, color};
  }
  // Even an empty list gets this row, so the returned count is at least 1 and n - 1 in report_menu
  // is a valid index.
  if (n < kMaxListEntries) entries[n++] = {73, "关机", 0};
  entries[n] = {-1, nullptr, 0};
  return n;
}

// Shows the results and lets the user run an item again from its row. Leaving by exit or id 75
// writes the report file. A null buf is replaced by a static buffer, so the report works even if
// the caller's allocation failed.
int report_menu(const item_t* list, char* buf) {
  static const text_t title = {"测试报告", kColorYellow};
  static char fallback[kWorkBuf];
  if (buf == nullptr) buf = fallback;
  item_t entries[ITEM_MAX_IDS + 1];
  int n = build_report_items(list, entries, buf, kWorkBuf);
  ItemView view;
  view.set_title(&title);
  view.set_items(entries, n - 1);
  for (;;) {
    bool exited = false;
    int id = view.run(&exited);
    if (exited || id == 75) {
      write_report(list);
      return 0;
    }
    if (id == 73) {
      FTM_LOG("[MAIN] prepare to power off...\n");
      // Passes null for work because buf belongs to the caller or is the static fallback, neither
      // of which may be freed here.
      power_off(&view, nullptr, true);
    }
    if (id == 72) continue;
    // Searches the original list, not the rows, because run_entry hands on the name and the row
    // texts carry a result mark. The rows are then rebuilt in the same array and buffer, so their
    // addresses do not change.
    if (const item_t* e = find_entry(list, id)) run_entry(e);
    n = build_report_items(list, entries, buf, kWorkBuf);
  }
}

// Needs the TextView itself as arg, as given to init. It returns 0 for the keys it handles, even
// if nothing moves, and -1 for others. With 30 lines, room for 20, start 0 and end 20, up does
// nothing and down scrolls one line.
int textview_key_handler(int key, void* arg) {
  auto* tv = static_cast<TextView*>(arg);
  int avail = ui_avail_lines();
  auto counters = [&] {
    FTM_LOG("textview_key_handler: avail_lines=%d, tv->m_nr_lines=%d, tv->m_start=%d, tv->m_end=%d,",
            avail, tv->nr_lines(), tv->start(), tv->end());
  };
  switch (key) {
    case kKeyUp:
    case kKeyVolumeUp:
      FTM_LOG("textview_key_handler: key up\n");
      counters();
      if (tv->nr_lines() > avail && tv->start() > 0) {
        tv->scroll(-1);
        FTM_LOG("textview_key_handler: key up redraw\n");
      }
      return 0;
    case kKeyDown:
    case kKeyVolumeDown:
      FTM_LOG("textview_key_handler: key down\n");
      counters();
      if (tv->nr_lines() > avail && tv->end() < tv->nr_lines()) {
        tv->scroll(1);
        FTM_LOG("textview_key_handler: key down redraw\n");
      }
      return 0;
    case kKeyBack:
      tv->exit();
      return 0;
    default:
      return -1;
  }
}

int test_mode_menu() {
  // A failed allocation is not fatal: the report falls back to its own buffer and the device-info
  // screen shows an empty body.
  char* buf = static_cast<char*>(malloc(kWorkBuf));
  if (buf == nullptr) ui_print("Fail to get memory!\n");
  else buf[0] = '\0';
  update_status_text();
  bool mmi = get_test_mode() == FTM_MODE_MMI;
  static const text_t mmi_title = {"整机测试", kColorYellow};
  static const text_t pcba_title = {"pcba测试", kColorYellow};
  static const item_t mmi_items[] = {{55, "自动测试(整机)", 0}, {56, "单项测试(整机)", 0},
                                     {59, "测试报告(整机)", 0}, {-1, nullptr, 0}};
  static const item_t pcba_items[] = {{55, "自动测试(pcba)", 0}, {56, "单项测试(pcba)", 0},
                                      {59, "测试报告(pcba)", 0}, {-1, nullptr, 0}};
  const item_t* items = mmi ? mmi_items : pcba_items;
  text_t status = {g_status, kColorYellow};
  ItemView view;
  view.set_title(mmi ? &mmi_title : &pcba_title);
  view.set_items(items, 0);
  view.set_text(&status);
  TextView info;
  info.init(textview_key_handler, &info);
  bool exited = false;
  while (!exited) {
    int id = view.run(&exited);
    FTM_LOG("[MAIN] main select [full || item]test c=%d\n", id);
    if (!exited) {
      switch (id) {
        case 55: auto_test(buf); break;
        case 56: item_test(buf); break;
        case 58: show_devinfo(&info, buf); break;
        case 59:
          // Stored results are loaded into the items first, so the report also shows what an
          // earlier run saved.
          read_report();
          report_menu(current_item_list(), buf);
          view.redraw();
          break;
        default:
          if (const item_t* e = find_entry(items, id)) run_entry(e);
      }
    }
    update_status_text();
  }
  free(buf);
  return 0;
}

int factory_main() {
  if (ui_init() != 0) FTM_LOG("[MAIN] screen set-up failed\n");
  char* work = static_cast<char*>(malloc(kWorkBuf));
  if (work == nullptr) ui_print("Fail to get memory!\n");
  ftm_init();
  update_status_text();
  property_get("persist.sys.kt.msms", g_sim_mode, "111");
  FTM_LOG("sim_mode = %s\n", g_sim_mode);
  // The result is the number of menu items accepted, so the second file is read when the first is
  // missing or names no known item. Properties from the first file have been set by then and are
  // not undone.
  if (read_factory_ini("/sdcard/factory.chn.ini") == 0) read_factory_ini("/fxt/factory.chn.ini");

  static const text_t title = {"工厂模式", kColorYellow};
  static const item_t top[] = {{53, "整机测试", 0}, {54, "pcba测试", 0}, {58, "硬件设备信息", 0},
                               {73, "关机", 0}, {-1, nullptr, 0}};
  text_t status = {g_status, kColorWhite};
  ItemView view;
  view.set_title(&title);
  view.set_items(top, 0);
  view.set_text(&status);
  TextView info;
  info.init(textview_key_handler, &info);

  const char* backlight = "/sys/class/leds/key-pad/brightness";
  if (FILE* f = fopen(backlight, "we")) {
    if (fputs("255\n", f) < 0) FTM_LOG("write_int failed to write %s\n", backlight);
    fclose(f);
  } else {
    // A missing backlight is only logged; start-up goes on without it.
    FTM_LOG("write_int failed to open %s\n", backlight);
  }

  for (;;) {
    // No exit flag is passed, so this menu has no way back and the loop goes on until the process
    // ends.
    int id = view.run(nullptr);
    FTM_LOG("[MAIN] top select [mmi || pcba]test c=%d\n", id);
    switch (id) {
      case 53:
        set_test_mode(FTM_MODE_MMI);
        test_mode_menu();
        // Back to no mode, so the top menu's status shows both results and the battery level
        // instead of one mode's line.
        set_test_mode(FTM_MODE_NONE);
        break;
      case 54:
        set_test_mode(FTM_MODE_PCBA);
        test_mode_menu();
        set_test_mode(FTM_MODE_NONE);
        break;
      case 58: show_devinfo(&info, work); break;
      // No report is saved here because no mode is set at this level and write_report would
      // refuse; the mode menus have written theirs on leaving.
      case 73: power_off(&view, work, false); break;
      default:
        if (const item_t* e = find_entry(top, id)) run_entry(e);
    }
    update_status_text();
  }
}
