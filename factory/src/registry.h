// The test item registry of the factory application: item records by id, their per-mode
// results, the name = value properties of the configuration and the built-in item lists.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "views.h"

enum { FTM_TEST_UNKNOWN = 0, FTM_TEST_PASS = 1, FTM_TEST_FAIL = 2 };
enum { FTM_MODE_NONE = 0, FTM_MODE_MMI = 1, FTM_MODE_PCBA = 2 };

constexpr int ITEM_MAX_IDS = 75;
constexpr int ITEM_BACK = 74;
constexpr int kMaxListEntries = 74;

// Handed to an item's entry: the display name of the menu entry that started it.
struct ftm_param {
  const char* name;
};

struct ftm_item;
using ftm_entry_fn = int (*)(ftm_param* param, void* priv);

// An item record; the item's private area follows it directly.
struct ftm_item {
  uint32_t id;
  uint8_t registered;
  int background;  // run on the automatic test's background thread
  void* priv;
  ftm_entry_fn entry;
  // Byte 0 PCBA, byte 1 MMI; read by the menus while an item's thread may set it.
  std::atomic<uint32_t> result;
};

// Clears the registry and runs the item inits.
void ftm_init();
ftm_item* ftm_alloc(int id, size_t priv_size);
int ftm_register(ftm_item* item, ftm_entry_fn entry, void* priv);
int ftm_entry(int id, ftm_param* param);
ftm_item* ftm_find_item(int id);
int ftm_default_entry(ftm_param* param, void* priv);
int ftm_set_result(ftm_item* item, int result);
int ftm_get_result(ftm_item* item);

int get_test_mode();
void set_test_mode(int mode);

int ftm_set_prop(const char* name, const char* value);
const char* ftm_get_prop(const char* name);
void ftm_clear_props();

const item_t* full_item_list();
const item_t* mmi_default_list();
const item_t* pcba_default_list();
const item_t* current_item_list();

// The init functions of the items, in the order ftm_init runs them; items add theirs here.
using ftm_init_fn = int (*)();
void ftm_add_item_init(ftm_init_fn init);
