// Host build of the low-level property calls.
#pragma once

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Returns the value's length; value gets "" when unset.
int __system_property_get(const char* name, char* value);
// 0 on success, -1 when refused.
int __system_property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
