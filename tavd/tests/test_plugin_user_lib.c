/* User plug-in library for the plug-in tests; compiled by the tests into shared objects.
 * USER_REGISTER_RESULT sets what the registration function returns; USER_NO_REGISTER leaves
 * the function out. On init it registers one command table through the record. */
#include <stdint.h>
#include <string.h>

#include "tavd/plugin.h"

#ifndef USER_REGISTER_RESULT
#define USER_REGISTER_RESULT 0
#endif

static plugin_user_register_st* g_record;
static int32_t g_init_calls;
static int32_t g_init_phone = -1;
static int32_t g_table_slot = -2;

/* One command table: "AT+USERX" answered by the library. */
typedef struct {
  const char* name;
  void* set;
  void* read;
  void* test;
} user_cmd_row;
static const user_cmd_row g_table[] = {{"AT+USERX", 0, 0, 0}, {0, 0, 0, 0}};

static int32_t user_init(uint32_t phone_id) {
  ++g_init_calls;
  g_init_phone = (int32_t)phone_id;
  if (g_record != 0 && g_record->register_ext_cmd != 0) {
    g_table_slot = g_record->register_ext_cmd(g_table, phone_id);
  }
  return 0;
}

static int32_t user_release(uint32_t phone_id) {
  (void)phone_id;
  return 0;
}

#ifndef USER_NO_REGISTER
int32_t plugin_user_register_func(plugin_user_register_st* record) {
  g_record = record;
  strcpy(record->user_name, "test-user");
  record->init = user_init;
  record->release = user_release;
  return USER_REGISTER_RESULT;
}
#endif

int32_t user_test_init_calls(void) { return g_init_calls; }
int32_t user_test_init_phone(void) { return g_init_phone; }
int32_t user_test_table_slot(void) { return g_table_slot; }
int32_t user_test_entries_given(void) {
  return g_record != 0 && g_record->register_ext_cmd != 0 && g_record->unregister_ext_cmd != 0;
}
