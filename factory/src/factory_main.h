// The main program of the factory application: start-up, the top menu, the mode menus, the
// automatic and single-item tests, the report screen and power-off.
#pragma once

#include <atomic>

#include "registry.h"

extern std::atomic<int> g_background_done;
// Background status words shown while the automatic test waits for its background items.
extern std::atomic<unsigned> g_bg_gps, g_bg_wifi, g_bg_bt, g_bg_sim, g_bg_sd;
// SIM-mode text read at start-up ("persist.sys.kt.msms").
extern char g_sim_mode[92];

// Whether the Bluetooth or Wi-Fi item still runs (the Wi-Fi and Bluetooth items set it).
extern bool (*g_background_items_running)();

int factory_main();
int test_mode_menu();
int report_menu(const item_t* list, char* buf);
int build_report_items(const item_t* list, item_t* entries, char* buf, size_t buf_size);
void update_status_text();
const char* status_text();
int textview_key_handler(int key, void* view);
