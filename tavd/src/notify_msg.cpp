// Restart notice format: builder, reader and a plain sender, shared with other services.
#include "tavd/notify.h"

#include <errno.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Stores the least significant octet first whatever the host's byte order: 0x12345678 becomes 78
// 56 34 12. The get functions below read the same order back.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get_u32(const uint8_t* p) {
  // Each octet is widened to uint32_t before the shift; as a plain int, a top octet of 0x80 or
  // more would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t get_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The status is optional for callers, so the null test is kept here in one place.
void set_status(tav_notify_send_status_st* status, int32_t step, int32_t error) {
  if (status != nullptr) {
    status->failed_step = step;
    status->error = error;
  }
}

}  // namespace

extern "C" int32_t tav_process_notify_build(uint8_t* out, size_t capacity,
                                            const char* event_word, uint32_t sender_pid) {
  if (out == nullptr || event_word == nullptr) return -1;
  // Payload: "PROCESS_NOTIFY" ":" word, assembled in a zero-filled text buffer.
  char text[TAV_NOTIFY_TEXT_MAX] = {};
  size_t prefix_len = strlen(TAV_NOTIFY_PREFIX);
  // The bounded length stops the scan of an overlong word at the text size, and the next test then
  // rejects it.
  size_t word_len = strnlen(event_word, TAV_NOTIFY_TEXT_MAX);
  if (prefix_len + 1 + word_len >= sizeof(text)) return -1;
  memcpy(text, TAV_NOTIFY_PREFIX, prefix_len);
  text[prefix_len] = ':';
  memcpy(text + prefix_len + 1, event_word, word_len);
  // The terminator is not part of the payload. With the 14-character prefix, a 4-letter word gives
  // 14 + 1 + 4 = 19 octets behind the header.
  size_t payload_len = prefix_len + 1 + word_len;
  size_t total = TAV_NOTIFY_HEADER_SIZE + payload_len;
  // Comes before the first store, so a result of -1 leaves out untouched.
  if (capacity < total) return -1;
  // The header follows the netlink layout: length, type, flags, sequence and port id at offsets 0,
  // 4, 6, 8 and 12. The parser reads the same offsets, so the two must change together.
  put_u32(out + 0, static_cast<uint32_t>(total));
  put_u16(out + 4, 0);
  put_u16(out + 6, 0);
  put_u32(out + 8, 0);
  put_u32(out + 12, sender_pid);
  memcpy(out + TAV_NOTIFY_HEADER_SIZE, text, payload_len);
  return static_cast<int32_t>(total);
}

extern "C" int32_t tav_process_notify_parse(const uint8_t* datagram, size_t size,
                                            tav_notify_view_st* view) {
  if (datagram == nullptr || view == nullptr || size < TAV_NOTIFY_HEADER_SIZE) return -1;
  uint32_t length = get_u32(datagram);
  // The stated length may be shorter than the datagram, in which case the rest is ignored. The
  // lower bound keeps the payload length subtraction below from wrapping.
  if (length < TAV_NOTIFY_HEADER_SIZE || length > size) return -1;
  view->header.length = length;
  view->header.type = get_u16(datagram + 4);
  view->header.flags = get_u16(datagram + 6);
  view->header.seq = get_u32(datagram + 8);
  view->header.port_id = get_u32(datagram + 12);
  // Points into the caller's datagram without copying, so the view is usable just as long as that
  // buffer. The payload has no terminator.
  view->payload = datagram + TAV_NOTIFY_HEADER_SIZE;
  view->payload_length = length - TAV_NOTIFY_HEADER_SIZE;
  return 0;
}

extern "C" int32_t tav_process_notify_has_event(const tav_notify_view_st* view,
                                                const char* word) {
  if (view == nullptr || word == nullptr || view->payload == nullptr) return 0;
  size_t word_len = strlen(word);
  if (word_len == 0 || word_len > view->payload_length) return 0;
  // Searches the payload by length, as it is not a C string. The match may lie anywhere, prefix
  // included, and a word found inside a longer one counts.
  return memmem(view->payload, view->payload_length, word, word_len) != nullptr ? 1 : 0;
}

extern "C" int32_t tav_process_notify_send_event(const char* event_word,
                                                 tav_notify_send_status_st* status) {
  return tav_process_notify_send_event_from(event_word, static_cast<uint32_t>(getpid()), status);
}

extern "C" int32_t tav_process_notify_send_event_from(const char* event_word, uint32_t local_port,
                                                      tav_notify_send_status_st* status) {
  // Cleared first, so a reused record cannot show the outcome of an earlier send.
  if (status != nullptr) *status = tav_notify_send_status_st{};
  int fd = socket(TAV_NOTIFY_NETLINK_FAMILY, SOCK_RAW, TAV_NOTIFY_NETLINK_PROTOCOL);
  if (fd < 0) {
    set_status(status, TAV_NOTIFY_STEP_SOCKET, errno);
    return -1;
  }
  int32_t result = -1;
  uint8_t* msg = nullptr;
  // The loop runs once and serves as a common exit: a break at any step reaches the free and close
  // below. msg starts as null, which free accepts.
  do {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      set_status(status, TAV_NOTIFY_STEP_SETSOCKOPT, errno);
      break;
    }
    sockaddr_nl local{};
    local.nl_family = TAV_NOTIFY_NETLINK_FAMILY;
    // A netlink port id can be bound once per protocol, so a process already using its pid there
    // can pass another number. The message header still carries the real pid.
    local.nl_pid = local_port;
    local.nl_groups = TAV_NOTIFY_GROUP;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      set_status(status, TAV_NOTIFY_STEP_BIND, errno);
      break;
    }
    msg = static_cast<uint8_t*>(calloc(1, TAV_NOTIFY_MSG_MAX));
    if (msg == nullptr) {
      set_status(status, TAV_NOTIFY_STEP_ALLOC, ENOMEM);
      break;
    }
    int32_t len = tav_process_notify_build(msg, TAV_NOTIFY_MSG_MAX, event_word,
                                           static_cast<uint32_t>(getpid()));
    if (len < 0) {
      // A word that cannot be built is reported under the allocation step too; EINVAL tells it
      // from ENOMEM.
      set_status(status, TAV_NOTIFY_STEP_ALLOC, EINVAL);
      break;
    }
    sockaddr_nl dest{};
    dest.nl_family = TAV_NOTIFY_NETLINK_FAMILY;
    dest.nl_pid = 0;
    dest.nl_groups = TAV_NOTIFY_GROUP;
    iovec iov{msg, static_cast<size_t>(len)};
    msghdr mh{};
    mh.msg_name = &dest;
    mh.msg_namelen = sizeof(dest);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t sent = sendmsg(fd, &mh, 0);
    // Recorded before the error test, so a failed send also leaves its -1 in send_result.
    if (status != nullptr) {
      status->send_result = static_cast<int32_t>(sent);
      status->type = 0;
    }
    if (sent == -1) {
      set_status(status, TAV_NOTIFY_STEP_SENDMSG, errno);
      break;
    }
    result = 0;
  } while (false);
  free(msg);
  close(fd);
  return result;
}
