// Messages kt-elog takes from outside: a client's text on the event-log socket and the
// restart notice.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#define ELOG_CLIENT_MSG_MAX 1024

// A client's read of n bytes (n < 0: the read failed) into buf, which has room for
// ELOG_CLIENT_MSG_MAX + 1 bytes: the text is NUL-terminated in place and its length stored in
// *len. 1 when it asks for the hand-over ("pc_log_start" anywhere in it), else 0.
int elog_client_message(char* buf, ssize_t n, size_t* len);

// Events of a restart notice.
#define ELOG_NOTICE_NONE (-1)      // not a process notice, or another word: keep listening
#define ELOG_NOTICE_DUMP 0         // "MODEM_DUMP"
#define ELOG_NOTICE_PLOG_START 1   // "PLOG_START"
#define ELOG_NOTICE_TAVD_RESTART 2 // "TAVD_RESTART"

// The event of one received datagram; *text gets at most 511 bytes of its payload. A datagram
// shorter than its header is no notice.
int elog_notice_event(const uint8_t* dgram, size_t n, std::string* text);
