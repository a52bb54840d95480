// Restart notice: a netlink datagram multicast to group 1 (protocol 16), a 16-byte header
// (little-endian: length, type 0, flags 0, sequence 0, sender port id = pid) followed by
// "PROCESS_NOTIFY:<event word>" without a terminating zero.
//
// The builder and reader (tav_process_notify_build / _parse / _has_event) are the library
// tavd_notify, shared with the services that read or send the notice.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TAV_NOTIFY_NETLINK_FAMILY 16     // AF_NETLINK
#define TAV_NOTIFY_NETLINK_PROTOCOL 16
#define TAV_NOTIFY_GROUP 1
#define TAV_NOTIFY_HEADER_SIZE 16
#define TAV_NOTIFY_TEXT_MAX 512          // payload buffer
#define TAV_NOTIFY_MSG_MAX (TAV_NOTIFY_HEADER_SIZE + TAV_NOTIFY_TEXT_MAX)  // 528
#define TAV_NOTIFY_PREFIX "PROCESS_NOTIFY"
#define TAV_NOTIFY_EVENT_TAVD_RESTART "TAVD_RESTART"
#define TAV_NOTIFY_EVENT_PLOG_START "PLOG_START"
#define TAV_NOTIFY_EVENT_MODEM_DUMP "MODEM_DUMP"

#ifdef __cplusplus
extern "C" {
#endif

// Header as it lies in the datagram (little-endian host).
typedef struct tav_notify_header_st {
  uint32_t length;   // 16 + payload length
  uint16_t type;     // 0
  uint16_t flags;    // 0
  uint32_t seq;      // 0
  uint32_t port_id;  // process id of the sender
} tav_notify_header_st;

#ifdef __cplusplus
static_assert(sizeof(tav_notify_header_st) == TAV_NOTIFY_HEADER_SIZE, "notice header layout");
#endif

// Reader's view of one datagram.
typedef struct tav_notify_view_st {
  tav_notify_header_st header;
  const uint8_t* payload;  // inside the datagram, not zero-terminated
  uint32_t payload_length;
} tav_notify_view_st;

// Builds the datagram for event_word into out (capacity bytes). -> datagram length, or -1
// (no word, payload above TAV_NOTIFY_TEXT_MAX - 1, capacity too small).
int32_t tav_process_notify_build(uint8_t* out, size_t capacity, const char* event_word,
                                 uint32_t sender_pid);
// Checks and splits a received datagram. -> 0, or -1 when shorter than the header, or the
// length field is below 16 or above the received size.
int32_t tav_process_notify_parse(const uint8_t* datagram, size_t size,
                                 tav_notify_view_st* view);
// 1 when the payload holds word (substring search, bounded by the payload), else 0.
int32_t tav_process_notify_has_event(const tav_notify_view_st* view, const char* word);

// Outcome of tav_process_notify_send_event, for the caller's own log lines.
#define TAV_NOTIFY_STEP_OK 0
#define TAV_NOTIFY_STEP_SOCKET 1
#define TAV_NOTIFY_STEP_SETSOCKOPT 2
#define TAV_NOTIFY_STEP_BIND 3
#define TAV_NOTIFY_STEP_ALLOC 4
#define TAV_NOTIFY_STEP_SENDMSG 5
typedef struct tav_notify_send_status_st {
  int32_t failed_step;  // TAV_NOTIFY_STEP_*
  int32_t error;        // errno of the failed step
  int32_t send_result;  // result of sendmsg (when reached)
  uint16_t type;        // header type sent
} tav_notify_send_status_st;

// Opens a netlink socket (protocol 16) with SO_REUSEADDR, bound to {pid, group 1}, builds the
// notice for event_word and sends it with one sendmsg to {port 0, group 1}; the socket is
// closed on every path. status may be NULL. -> 0 or -1. No log.
int32_t tav_process_notify_send_event(const char* event_word,
                                      tav_notify_send_status_st* status);
// The same, the socket bound to local_port instead of the pid (0: the kernel picks one, for a
// sender whose process already listens on the pid's port); the header still names the pid.
int32_t tav_process_notify_send_event_from(const char* event_word, uint32_t local_port,
                                           tav_notify_send_status_st* status);

// tavd's sender: the "TAVD_RESTART" notice with its log lines. -> 0 or -1.
int32_t tav_send_process_notify(void);

#ifdef __cplusplus
}
#endif
