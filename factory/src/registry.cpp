/*
 * Keeps a table with one slot per item id, through which items are found and started. Item inits
 * are collected first; ftm_init then empties the table and runs them, and an item enters it
 * through ftm_alloc and ftm_register. The verdicts of an item share one word with a byte per test
 * mode, so the mode has to be set before a result is stored or read. The configuration properties
 * are a separate list under their own mutex.
 */
#include "registry.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "ftm_log.h"

namespace {

ftm_item* g_slots[ITEM_MAX_IDS] = {};
std::atomic<int> g_mode{FTM_MODE_NONE};

struct Prop {
  std::string name;
  std::string value;
  bool has_value;
};
std::mutex g_props_mu;
// A list, because ftm_get_prop hands out pointers into its entries: adding another property must
// not move the strings already stored.
std::list<Prop> g_props;

std::vector<ftm_init_fn>& inits() {
  // Built on first use, so an init can be added even before the globals of this file are
  // constructed.
  static std::vector<ftm_init_fn> v;
  return v;
}

// No comma follows ACCEL_CAL, so its argument must bring its own or be empty. The entry with the
// null name ends the list.
#define FULL_ITEMS(ACCEL_CAL)                                                               \
  {57, "版本信息", 0}, {41, "触摸屏", 0}, {10, "显示屏", 0}, {43, "振动器/背光", 0},        \
      {28, "按键", 0}, {29, "扬声器", 0}, {44, "听筒", 0}, {21, "回路(主麦克-扬声器)", 0},  \
      {22, "回路(次麦克-扬声器)", 0}, {23, "Voice回路(次麦克-扬声器)", 0},                  \
      {18, "回路(主麦克-听筒(吹气))", 0}, {20, "回路(耳机麦克-耳机)", 0},                   \
      {5, "FM收音机", 0}, {0, "主照相机", 0}, {1, "副照相机", 0},                           \
      {34, "光传感器/距离传感器", 0}, ACCEL_CAL{31, "加速度传感器", 0},                      \
      {9, "实时时钟", 0}, {40, "电池和充电", 0}, {71, "SD卡", 0}, {42, "SIM卡探测", 0},     \
      {26, "蓝牙", 0}, {27, "Wi-Fi", 0}, {ITEM_BACK, "BACK", 0}, {ITEM_MAX_IDS, nullptr, 0}

#define WITH_CAL {32, "加速度传感器校准", 0},
#define WITHOUT_CAL

const item_t kFullList[] = {FULL_ITEMS(WITH_CAL)};
const item_t kMmiList[] = {FULL_ITEMS(WITH_CAL)};
const item_t kPcbaList[] = {FULL_ITEMS(WITHOUT_CAL)};

// Per-mode custom lists: nothing fills them yet, so the default lists apply.
const item_t kNoList[] = {{ITEM_MAX_IDS, nullptr, 0}};
const item_t* g_mmi_custom = kNoList;
const item_t* g_pcba_custom = kNoList;

}  // namespace

void ftm_add_item_init(ftm_init_fn init) { inits().push_back(init); }

void ftm_init() {
  for (auto& s : g_slots) s = nullptr;
  // Runs in the order of adding; the return codes are ignored, so a failing init does not keep the
  // later ones from running.
  for (ftm_init_fn init : inits()) init();
}

ftm_item* ftm_alloc(int id, size_t priv_size) {
  if (id < 0 || id >= ITEM_MAX_IDS) return nullptr;
  // One zeroed block holds the record and, from item + 1, the private area, which the caller
  // constructs itself.
  void* mem = calloc(1, sizeof(ftm_item) + priv_size);
  if (mem == nullptr) return nullptr;
  auto* item = new (mem) ftm_item();
  item->id = static_cast<uint32_t>(id);
  item->entry = ftm_default_entry;
  // ftm_default_entry takes its argument for the item, so priv points to the record until
  // ftm_register sets the real one.
  item->priv = item;
  return item;
}

int ftm_register(ftm_item* item, ftm_entry_fn entry, void* priv) {
  // The id is unsigned, so the upper bound is the only range check needed. Registering an id again
  // replaces its slot, and the new record starts with no verdict.
  if (item == nullptr || entry == nullptr || item->id >= ITEM_MAX_IDS) return -EINVAL;
  item->priv = priv;
  item->result = 0;
  item->registered = 1;
  item->entry = entry;
  g_slots[item->id] = item;
  return 0;
}

int ftm_entry(int id, ftm_param* param) {
  if (id < 0 || id >= ITEM_MAX_IDS) return -EINVAL;
  ftm_item* item = g_slots[id];
  if (item == nullptr || item->entry == nullptr) return -ENOENT;
  return item->entry(param, item->priv);
}

ftm_item* ftm_find_item(int id) {
  for (ftm_item* item : g_slots)
    if (item != nullptr && static_cast<int>(item->id) == id) return item;
  return nullptr;
}

int ftm_default_entry(ftm_param*, void* priv) {
  FTM_LOG("[FTM] id = %d is not handled\n", static_cast<ftm_item*>(priv)->id);
  return 0;
}

int ftm_set_result(ftm_item* item, int result) {
  int mode = g_mode.load();
  uint32_t shift;
  if (mode == FTM_MODE_MMI) shift = 8;
  else if (mode == FTM_MODE_PCBA) shift = 0;
  else {
    FTM_LOG("[FTM] <%s>unknown mode : %d\n", "ftm_set_result", mode);
    return -1;
  }
  uint32_t old = item->result.load();
  uint32_t word;
  // Swapped in a loop so that a change made to the word meanwhile is not lost; a failed exchange
  // reloads old. Storing 1 in MMI mode over 0x0002 gives 0x0102, which leaves the PCBA byte as it
  // was.
  do {
    word = (old & ~(0xFFu << shift)) | ((static_cast<uint32_t>(result) & 0xFF) << shift);
  } while (!item->result.compare_exchange_weak(old, word));
  return 0;
}

int ftm_get_result(ftm_item* item) {
  int mode = g_mode.load();
  if (mode == FTM_MODE_MMI) return (item->result >> 8) & 0xFF;
  if (mode == FTM_MODE_PCBA) return item->result & 0xFF;
  FTM_LOG("[FTM] <%s>unknown mode : %d, return FTM_TEST_UNKNOWN\n", "ftm_get_result", mode);
  return FTM_TEST_UNKNOWN;
}

int get_test_mode() { return g_mode.load(); }
void set_test_mode(int mode) { g_mode.store(mode); }

int ftm_set_prop(const char* name, const char* value) {
  if (name == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> lock(g_props_mu);
  for (const Prop& p : g_props)
    if (p.name == name) {
      FTM_LOG("[FTM] %s: EXIST(%s)\n", "ftm_set_prop", name);
      return -EEXIST;
    }
  // The first value of a name wins. A null value is stored as such, so the name counts as taken
  // but reads back as null, unlike an empty text.
  g_props.push_back(Prop{name, value ? value : "", value != nullptr});
  return 0;
}

const char* ftm_get_prop(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_props_mu);
  for (const Prop& p : g_props)
    if (p.name == name) return p.has_value ? p.value.c_str() : nullptr;
  return nullptr;
}

void ftm_clear_props() {
  std::lock_guard<std::mutex> lock(g_props_mu);
  g_props.clear();
}

const item_t* full_item_list() { return kFullList; }
const item_t* mmi_default_list() { return kMmiList; }
const item_t* pcba_default_list() { return kPcbaList; }

const item_t* current_item_list() {
  switch (g_mode.load()) {
    // A custom list applies only when its first entry has a name; kNoList starts with the end
    // entry and so selects the default.
    case FTM_MODE_MMI: return g_mmi_custom[0].name != nullptr ? g_mmi_custom : kMmiList;
    case FTM_MODE_PCBA: return g_pcba_custom[0].name != nullptr ? g_pcba_custom : kPcbaList;
    default: return kFullList;
  }
}
