// Setting and reading the system time with its time zone: the one call every program uses.
#pragma once

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

// The host board may not set the clock (and glibc refuses a time with a zone): each request
// is recorded in /data/board/clock, one line "settimeofday SEC USEC MINUTESWEST DSTTIME
// BOOTNS" (BOOTNS: the boot-time clock when it was asked). 0, or -1 with errno set.
int board_settimeofday(const struct timeval* tv, const struct timezone* tz);
// The time last set plus the time since, with the zone last set; the system time and a zero
// zone when none was set. 0, or -1 with errno set.
int board_gettimeofday(struct timeval* tv, struct timezone* tz);

#ifdef __cplusplus
}
#endif
