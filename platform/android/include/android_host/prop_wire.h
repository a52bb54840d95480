// Wire record of the property service on /dev/socket/property_service and the places where
// values are published and kept. Shared by the property calls and board-init.
#pragma once

#include <stdint.h>

#include <sys/system_properties.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_SERVICE_SOCKET "/dev/socket/property_service"
#define PROP_PUBLISH_DIR "/dev/__properties__"
#define PROP_PERSIST_DIR "/data/property"

#define PROP_MSG_SETPROP 1

// Client -> board-init; board-init answers with one int32_t (0 or -1).
struct prop_msg {
  uint32_t cmd;
  char name[PROP_NAME_MAX];
  char value[PROP_VALUE_MAX];
};

// A name is 1..31 bytes of [A-Za-z0-9._-:@], not starting with '.'; value at most 91 bytes.
int prop_name_valid(const char* name);
int prop_value_valid(const char* value);

#ifdef __cplusplus
}

static_assert(sizeof(prop_msg) == 4 + PROP_NAME_MAX + PROP_VALUE_MAX, "prop_msg layout");
#endif
