// Device access and synchronous AT channel of the AT relay service: the service's own build
// of the radio-control operations, exported from the program under these names.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Unsolicited report handler: code (0..6), text after the report's prefix and colon, record.
typedef void (*at_unsolicited_cb)(int code, const char* text, void* record);
// Radio callback table: 8 slots; this build calls only slot 0 (exception report).
typedef void (*radiolink_cb)(int event, void* table);

int open_device(const char* path, int flags, int tries);
int close_device(int fd);
int write_device(int fd, const char* data, int size);
int read_device(int fd, char* buffer, int size, int timeout_s);
int at_init(const char* path, at_unsolicited_cb callback);
void at_deinit(void);
int send_at_sync(const char* command, int capacity, char* response);
int send_at_sync_ok(const char* command, int* ok);
int radiolink_setup(const char* path, radiolink_cb* table);
int radiolink_release_ex(void);
int power_off(void);
int32_t get_file_size(const char* path);

#ifdef __cplusplus
}

// Code of an unsolicited report line, or -1.
int dvq_unsolicited_code(const char* line);
// The service's unsolicited handler (exception report -> slot 0 of the table).
int dvq_unsolicited_handler(int code, const char* text, radiolink_cb* table);
#endif
