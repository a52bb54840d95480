/*
 * Implements the battery and SD card items. The battery item refreshes its text from the
 * power-supply nodes on a thread every 100 ms and lets Menu pass once charging has been seen. The
 * SD card item mounts and measures the card and tries a write and read on a worker, either behind
 * a screen that waits for the tester or without one in the automatic test. Workers share atomics
 * with the entry functions, change the screen text under the UI lock, and are joined before the
 * entry returns.
 */
#include "power_items.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "board/board_rt.h"
#include "factory_main.h"
#include "ftm_log.h"
#include "item_screen.h"

namespace {

constexpr int kBatteryId = 40;
constexpr int kSdId = 71;

// Reads a node once, at most max bytes, NUL-terminated; false when it cannot be read.
bool read_node(const std::string& path, char* buf, size_t max) {
  // The buffer must hold max + 1 bytes, because a full read puts the terminator at index max; the
  // battery readers pass at most 20 for a 32-byte buffer.
  buf[0] = '\0';
  board::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  ssize_t n = read(fd.get(), buf, max);
  if (n < 0) return false;
  buf[n] = '\0';
  return true;
}

// An unreadable node yields an invalid Reading without calling the parser. The capacity argument
// selects the log text and nothing else.
Reading read_battery(const char* node, size_t max, Reading (*parse)(const char*), bool capacity) {
  std::string path = power_paths().battery + node;
  char buf[32];
  if (!read_node(path, buf, max)) {
    FTM_LOG(capacity ? "failed to read %s\n" : "write_int failed to write %s\n", path.c_str());
    return Reading{};
  }
  return parse(buf);
}

Reading parse_voltage(const char* t) {
  // The node is in microvolts and the range in millivolts: "3850000" becomes 3850, and a reading
  // outside 3400 to 4350 is invalid.
  Reading r = parse_battery_number(t, 3400, 4350, 1000);
  if (!r.valid) FTM_LOG("get_battery_voltage:<3400,>4350\n");
  return r;
}
Reading parse_capacity(const char* t) {
  Reading r = parse_battery_number(t, 0, 100, 1);
  if (!r.valid) FTM_LOG("get_battery_capacity ERR\n");
  return r;
}
Reading parse_temperature(const char* t) {
  // Values are tenths of a degree, so the limits are -20 and 70 °C.
  Reading r = parse_battery_number(t, -200, 700, 1);
  if (!r.valid) FTM_LOG("get_battery_temperature ERR\n");
  return r;
}

// ---- Battery item --------------------------------------------------------------------------

struct BatteryItem {
  ftm_item* self;
  char text[1024];
  std::atomic<bool> charging{false};
  std::atomic<bool> charge_passed{false};
  ExitFlag exit;
  ItemScreen screen;
};

void refresh_battery(BatteryItem* b) {
  bool charging = false;
  std::string t = battery_text(&charging, b->charge_passed);
  b->charging = charging;
  // charge_passed latches: unplugging the charger later does not take the pass away until the item
  // is entered again. The text is built a second time so that the pass line appears in this same
  // refresh.
  if (charging && !b->charge_passed) {
    b->charge_passed = true;
    FTM_LOG("[Batt&Charging] charge test passed\n");
    t = battery_text(&charging, true);
  }
  // The nodes are read before the lock is taken, so slow file access does not hold up other
  // drawing.
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  snprintf(b->text, sizeof b->text, "%s", t.c_str());
  b->screen.redraw();
}

void* battery_refresh_thread(void* arg) {
  auto* b = static_cast<BatteryItem*>(arg);
  FTM_LOG("[Batt&Charging] %s: Start\n", "battery_update_iv_thread");
  do {
    refresh_battery(b);
  } while (!b->exit.wait_ms(100));
  FTM_LOG("[Batt&Charging] %s: Exit\n", "battery_update_iv_thread");
  return nullptr;
}

int battery_entry(ftm_param* param, void* priv) {
  auto* b = static_cast<BatteryItem*>(priv);
  FTM_LOG("[Batt&Charging] %s\n", "battery_entry");
  b->text[0] = '\0';
  b->screen.show(param->name, b->text);
  b->charging = false;
  b->charge_passed = false;
  // Must precede the thread start: the flag is still set from the previous run and would end the
  // new thread after one refresh.
  b->exit.clear();
  // Shows real values before the thread exists; if the thread cannot be created, this reading
  // stays on the screen.
  refresh_battery(b);
  pthread_t thread;
  bool started = board::create_thread(&thread, battery_refresh_thread, b) == 0;
  // Sampled once, so the mapping switched on here is switched off again even if g_auto_test
  // changes during the wait.
  bool alt = g_auto_test.load() != 0;
  if (alt) g_alt_key_mapping = 1;
  item_verdict(b->self, [b] { return b->charge_passed.load(); });
  // Has to come before the join, since the refresh thread loops until this flag is set.
  b->exit.set();
  if (alt) g_alt_key_mapping = 0;
  if (started) pthread_join(thread, nullptr);
  return 0;
}

// ---- SD card item --------------------------------------------------------------------------

std::atomic<bool> g_sd_present{false};

// Menu passes when both check_finished and card are true, so a missing card leaves Back as the way
// out.
struct SdItem {
  ftm_item* self;
  char text[1024];
  ItemScreen screen;
  std::atomic<bool> check_finished{false};
  std::atomic<bool> card{false};
};

void sd_show(SdItem* s, const std::string& text, bool redraw) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  snprintf(s->text, sizeof s->text, "%s", text.c_str());
  if (redraw) s->screen.redraw();
}

void* sd_worker(void* arg) {
  auto* s = static_cast<SdItem*>(arg);
  bool automatic = g_auto_test.load() != 0;
  // Cleared before card can become true. The entry resets card but not this flag, so the order
  // keeps a finished flag from an earlier run from allowing a pass too soon.
  s->check_finished = false;
  g_bg_sd = 0x100;
  if (!sd_card_present()) {
    sd_show(s, "SD卡: 已移除\n\n", !automatic);
    if (automatic) g_sd_present = false;
    s->card = false;
    g_bg_sd = 0x103;
    s->check_finished = true;
    return nullptr;
  }
  s->card = true;
  std::string text = "SD卡: 已插入\n";
  std::string mount = power_paths().sd_mount;
  std::string mount_cmd = "mount -t vfat " + power_paths().block + "mmcblk1p1 " + mount;
  // The commands run in this order, clearing old mounts and the old folder before the new mount.
  // Their exit codes are not looked at, so a failing umount does not stop the steps after it.
  for (const char* cmd : {"umount /mnt/sdcard/external_sdcard", "umount /data/sdcard_test", "rm -r sdcard_test",
                          "mkdir /data/sdcard_test", mount_cmd.c_str()})
    g_item_shell(cmd);
  g_bg_sd = 0x101;
  // Both stay 0 when statfs fails or reports no blocks, and the screen then shows "0K".
  uint64_t total = 0, used = 0;
  struct statfs st;
  if (statfs(mount.c_str(), &st) != 0) {
    FTM_LOG("statsf fail\n");
  } else if (st.f_blocks == 0) {
    FTM_LOG("sdcard size =0\n");
  } else {
    FTM_LOG("st.f_bsize =%d\n", static_cast<int>(st.f_bsize));
    // Widened before multiplying: 2000000 blocks of 4096 bytes are 8192000000 bytes, which does
    // not fit in 32 bits.
    total = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    FTM_LOG("resize n=%d !\n", static_cast<int>(total >> 20));
    FTM_LOG("resize n=%d !\n", static_cast<int>(used >> 20));
  }
  g_bg_sd = 0x102;
  text += "SD卡总容量  : " + sd_size_text(total) + "\n";
  text += "SD卡可用容量: " + sd_size_text(total - used) + "\n";
  // Shown before the write and read check, so the sizes are already visible while that check runs.
  sd_show(s, text, !automatic);
  text += sd_write_read_check(mount + "/test.bin") ? "读写测试成功\n" : "读写测试失败\n";
  sd_show(s, text, !automatic);
  if (automatic) g_sd_present = true;
  // Set last, after card and the final text, so a pass is not possible while the worker is still
  // busy.
  s->check_finished = true;
  FTM_LOG("[SDCARD] check finished\n");
  return nullptr;
}

// With a tester, the verdict comes from the keys. In the automatic test nothing is drawn and the
// verdict follows from what the worker found.
int sdcard_entry(ftm_param* param, void* priv) {
  auto* s = static_cast<SdItem*>(priv);
  FTM_LOG("[SDCARD] %s\n", "sdcard_entry");
  g_bg_sd = 0x10;
  bool automatic = g_auto_test.load() != 0;
  s->card = false;
  s->text[0] = '\0';
  if (!automatic) s->screen.show(param->name, s->text);
  pthread_t worker;
  bool started = board::create_thread(&worker, sd_worker, s) == 0;
  if (!automatic) {
    item_verdict(s->self, [s] { return s->check_finished.load() && s->card.load(); });
    // Back may be pressed while the worker is still running; the join keeps the item from being
    // left while the worker uses it.
    if (started) pthread_join(worker, nullptr);
    return 0;
  }
  // Fail is stored first, so a worker that cannot be started, or that finds no card, leaves that
  // result in place.
  ftm_set_result(s->self, FTM_TEST_FAIL);
  g_bg_sd = 0x20;
  if (started) pthread_join(worker, nullptr);
  g_bg_sd = 0xFF;
  // Read after the join, when the worker has written its final value for this run.
  if (started && g_sd_present) item_set_verdict(s->self, FTM_TEST_PASS);
  return 0;
}

}  // namespace

// Returns the one shared instance by reference, so a change made through it affects all later node
// and card accesses here.
PowerPaths& power_paths() {
  static PowerPaths p;
  return p;
}





Reading battery_status() { return read_battery("status", 20, parse_battery_status, false); }
Reading battery_voltage() { return read_battery("voltage_now", 10, parse_voltage, false); }
// 20 bytes: "Over voltage" does not fit in 10.
Reading battery_health() { return read_battery("health", 20, parse_battery_health, false); }
Reading battery_capacity() { return read_battery("capacity", 10, parse_capacity, true); }
Reading battery_temperature() { return read_battery("temp", 10, parse_temperature, false); }
Reading battery_technology() { return read_battery("technology", 20, parse_battery_technology, false); }

// Takes one snapshot of all nodes and formats it. A status of full or of an unknown word counts as
// charging too; discharging or an unreadable status does not. Unreadable numbers are printed as 0.
std::string battery_text(bool* charging, bool charge_passed) {
  Reading st = battery_status();
  const char* status = "NONE";
  *charging = false;
  if (!st.valid) {
    FTM_LOG("get_bettery_status NONE\n");
  } else if (st.value == 1) {
    status = "充电中";
    *charging = true;
    FTM_LOG("get_bettery_status CHARGING\n");
  } else if (st.value == 2) {
    status = "未充电";
    FTM_LOG("get_bettery_status DISCHARGING\n");
  } else if (st.value == 4) {
    status = "充满";
    *charging = true;
    FTM_LOG("get_bettery_status FULL\n");
  } else {
    status = "未充满";
    *charging = true;
    FTM_LOG("get_bettery_status NO FULL\n");
  }
  Reading volt = battery_voltage();
  if (volt.valid) FTM_LOG("get_battery_voltage %d\n", volt.value);
  else FTM_LOG("get_battery_voltage ERR\n");
  Reading health = battery_health();
  // Indexed directly by the health code, 0 to 6. The parser never yields 5, but its slot must stay
  // so that 6 still selects the cold text; a new code needs an entry in both tables.
  static const char* kHealthText[] = {"不可知", "良好", "过热", "坏了", "过压", "不可知", "过冷"};
  static const char* kHealthLog[] = {"UNKNOW", "GOOD", "OVERHEAT", "DEAD", "OVERVOLTAGE", "UNKNOW", "COLD"};
  const char* health_text = "不可知";
  if (!health.valid) {
    FTM_LOG("get_battery_health ERR\n");
  } else {
    health_text = kHealthText[health.value];
    FTM_LOG("get_battery_health %s\n", kHealthLog[health.value]);
  }
  Reading cap = battery_capacity();
  if (cap.valid) FTM_LOG("get_battery_capacity %d\n", cap.value);
  Reading temp = battery_temperature();
  if (temp.valid) FTM_LOG("get_battery_temperature %d\n", temp.value);
  Reading tech = battery_technology();
  const char* tech_text = "NONE";
  if (tech.valid) {
    tech_text = tech.value == 2 ? "LI-ION" : tech.value == 3 ? "LI-POLY" : "不可知";
    FTM_LOG("get_battery_technology %s\n", tech.value == 2 ? "LI-ION" : tech.value == 3 ? "LI-POLY" : "UNKNOW");
  }
  char buf[1024];
  int n = snprintf(buf, sizeof buf,
                   "%s: %s\n%s: %s\n%s: %d %s \n%s: %d %s \n%s: %d %%\n%s: %s \n%s: %s \n", "充电状态",
                   *charging ? "是" : "未充电,请连上充电器", "电池状态", status, "充电电压",
                   volt.valid ? volt.value : 0, "毫伏", "电池温度", temp.valid ? temp.value / 10 : 0, "摄氏度",
                   "电池容量", cap.valid ? cap.value : 0, "健康状态", health_text, "电池技术", tech_text);
  // snprintf returns the length it wanted, or a negative value on error; clamping to 0 to 1023
  // keeps the copy inside the buffer in both cases.
  std::string text(buf, static_cast<size_t>(std::max(0, std::min(n, static_cast<int>(sizeof buf) - 1))));
  if (charge_passed) text += "充电测试通过\n";
  return text;
}

bool sd_card_present() {
  // The unique_ptr closes the directory on each return path, including the early one when the
  // partition is found.
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(power_paths().block.c_str()), closedir);
  if (!d) {
    FTM_LOG("opendir failed\n");
    return false;
  }
  while (dirent* e = readdir(d.get())) {
    // Looks for the same partition name that the worker mounts, so a card without a first
    // partition counts as removed.
    if (strstr(e->d_name, "mmcblk1p1") != nullptr) {
      FTM_LOG("dirp->d_name=%s\n", e->d_name);
      return true;
    }
  }
  FTM_LOG("sdcard removed !\n");
  return false;
}

std::string sd_size_text(uint64_t bytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // Both units round down: 524288 bytes give "512K" and 1572864 bytes give "1M".
  if (bytes < kMiB) return std::to_string(bytes / 1024) + "K";
  return std::to_string(bytes / kMiB) + "M";
}

// Writes two blocks of 32768 words, 131072 bytes each, the first filled with 0 and the second with
// 1, then reads both back. The differing fill reveals blocks that were swapped or written to the
// same place.
bool sd_write_read_check(const std::string& path) {
  constexpr size_t kWords = 32768;
  board::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    FTM_LOG("file create fail !\n");
    return false;
  }
  std::vector<uint32_t> block(kWords);
  const ssize_t bytes = static_cast<ssize_t>(kWords * sizeof(uint32_t));
  for (uint32_t k = 0; k < 2; ++k) {
    std::fill(block.begin(), block.end(), k);
    ssize_t n = write(fd.get(), block.data(), static_cast<size_t>(bytes));
    if (n != bytes) {
      FTM_LOG("file write fail ! size=%d\n", static_cast<int>(n));
      return false;
    }
  }
  // Pushes the data towards the card before reading it back; the result is not examined.
  fsync(fd.get());
  for (uint32_t k = 0; k < 2; ++k) {
    // pread takes its own offset, 0 and then 131072, so the file position left by the writes does
    // not matter.
    ssize_t n = pread(fd.get(), block.data(), static_cast<size_t>(bytes), static_cast<off_t>(k) * bytes);
    if (n != bytes) {
      FTM_LOG("file write fail ! size=%d\n", static_cast<int>(n));
      return false;
    }
    for (uint32_t w : block)
      if (w != k) {
        FTM_LOG("file check fail ! \n");
        return false;
      }
  }
  FTM_LOG("check pass !\n");
  return true;
}

int battery_init() {
  ftm_item* item = ftm_alloc(kBatteryId, sizeof(BatteryItem));
  if (item == nullptr) return -12;
  // Built in place in the bytes requested behind the item header, so the object has no separate
  // allocation to free.
  auto* b = new (item + 1) BatteryItem();
  b->self = item;
  int r = ftm_register(item, battery_entry, b);
  if (r != 0) FTM_LOG("[Batt&Charging] register battery failed (%d)\n", r);
  return r;
}

int sdcard_init() {
  ftm_item* item = ftm_alloc(kSdId, sizeof(SdItem));
  if (item == nullptr) return -12;
  auto* s = new (item + 1) SdItem();
  s->self = item;
  // Set before registering, so the item is already marked when the registry receives it.
  item->background = 1;
  int r = ftm_register(item, sdcard_entry, s);
  if (r != 0) FTM_LOG("[SDCARD] register sdcard failed (%d)\n", r);
  return r;
}
