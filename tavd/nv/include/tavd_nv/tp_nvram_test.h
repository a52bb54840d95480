// Test-only settings of the NV manager. Service code never calls these; with none set the
// manager uses the board's real paths, property service and allocator.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Prefix for every NV path (e.g. a temporary folder holding fxt/ and data/); NULL or "" = none.
void tp_nvram_test_set_root(const char* root);
// Property calls used by the manager (NULL = the platform's property_get / property_set).
typedef int (*tp_nvram_prop_get_fn)(const char* key, char* value, const char* default_value);
typedef int (*tp_nvram_prop_set_fn)(const char* key, const char* value);
void tp_nvram_test_set_props(tp_nvram_prop_get_fn get, tp_nvram_prop_set_fn set);
// Makes the manager's n-th buffer allocation from now on fail (1 = the next one; 0 = never).
void tp_nvram_test_fail_alloc(uint32_t nth);
// Receives every NV log text (after formatting, before the OS log); NULL = none.
typedef void (*tp_nvram_log_hook_fn)(uint32_t level, const char* text);
void tp_nvram_test_set_log_hook(tp_nvram_log_hook_fn hook);
// Uses base (size bytes, at least 0x1C0000 + user_size) as the modem NV cache instead of the
// modem-access library's mapping; base NULL = the library's mapping.
void tp_nvram_test_set_cache(uint8_t* base, uint32_t size, uint32_t user_size);
// Pauses the writer thread before it stores the next change it took (1) or lets it go on (0).
void tp_nvram_test_hold_writer(int32_t hold);

#ifdef __cplusplus
}
#endif
