// Radio-control operations of the AT relay service: the shared device and AT-channel
// operations plus the service's set-up and release, exported from the program under these
// names.
#pragma once

#include "radiolink/at_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Radio callback table: 8 slots; this build calls only slot 0 (exception report).
typedef void (*radiolink_cb)(int event, void* table);

// Opens the AT channel on path. With a table the unsolicited reports are read and an
// exception report calls slot 0; without one (the service's own use) they are ignored.
int radiolink_setup(const char* path, radiolink_cb* table);
int radiolink_release_ex(void);

#ifdef __cplusplus
}

// Code of an unsolicited report line, or -1.
int dvq_unsolicited_code(const char* line);
// The service's unsolicited handler (exception report -> slot 0 of the table).
int dvq_unsolicited_handler(int code, const char* text, radiolink_cb* table);
#endif
