// Formatting of one log message as logcat "threadtime" lines.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_LOG_DIR "/dev/log"
#define BOARD_LOG_MAIN "/dev/log/main"
#define BOARD_LOG_OLD "/dev/log/main.1"  // the part rotated out last
#define BOARD_LOG_MSG_MAX 4068

// Letter of a priority: V D I W E F S, '?' for anything else.
char board_log_prio_char(int prio);

// Writes "MM-DD HH:MM:SS.mmm  PID  TID P TAG: line\n" for every line of text (a text with no
// line gets one empty line) into buf; the text is cut at BOARD_LOG_MSG_MAX bytes. Returns the
// number of bytes written (always < size, buf zero-terminated), 0 when size is too small.
size_t board_log_format(char* buf, size_t size, const struct timespec* when, pid_t pid, pid_t tid,
                        int prio, const char* tag, const char* text);

#ifdef __cplusplus
}
#endif
