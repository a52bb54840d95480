// Host build of the board's property calls. Values are served by board-init and published as
// files under /dev/__properties__/, so a read needs no round trip.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value (or default_value when unset) into value; returns its length.
int property_get(const char* key, char* value, const char* default_value);
// 0 on success, -1 when refused (name or value too long, no property service).
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
