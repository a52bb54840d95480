// Device access and the synchronous AT channel of the radio-control library. The same source
// is compiled into the library and into the AT relay service (which exports it under these
// names); a build may fix the path the channel reconnects to (AT_CHANNEL_RECONNECT_PATH),
// otherwise it reconnects to the path it was opened on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Unsolicited report handler: code (0..6), text after the report's prefix and colon, record.
typedef void (*at_unsolicited_cb)(int code, const char* text, void* record);

int open_device(const char* path, int flags, int tries);
int close_device(int fd);
int write_device(int fd, const char* data, int size);
int read_device(int fd, char* buffer, int size, int timeout_s);
// Opens the channel. With a callback a reader thread reads the device all the time and hands
// the unsolicited reports to it. Without one the device is read only by send_at_sync, under
// an exclusive lock file, so several processes can share one device and each gets its own
// answers (unsolicited reports are then dropped).
int at_init(const char* path, at_unsolicited_cb callback);
// Wakes and joins the reader, fails the waits in progress, closes the channel.
void at_deinit(void);
// 0 a final response arrived, 1 time-out (2 s without a line), -1 not initialised, bad
// arguments, a failed write, a hang-up of the device or at_deinit during the wait.
int send_at_sync(const char* command, int capacity, char* response);
// Called with the descriptor after each open of the channel (at_init and every reconnect);
// process-wide, none by default.
typedef void (*at_connect_cb)(int fd);
void at_set_connect_hook(at_connect_cb hook);
int send_at_sync_ok(const char* command, int* ok);
int power_off(void);
int32_t get_file_size(const char* path);

#ifdef __cplusplus
}

#include <string>

// Code of an unsolicited report line (its prefix, leading CR LF included), or -1.
int at_unsolicited_code(const char* line, size_t len);
// Text of an unsolicited report after its prefix and one more character (the colon); empty
// when the line is no longer than that.
std::string at_unsolicited_text(const std::string& line, int code);
// Line splitter of the channel: in buf[0..*held) finds the first CR LF and the next one after
// it; *line gets the text from the first pair (included) up to the second, the bytes after
// the second pair move to the front and *held shrinks. False (buffer unchanged) when no
// complete line is there.
bool at_split_line(char* buf, size_t* held, std::string* line);
#endif
