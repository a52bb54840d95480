// The OTA responder's handling of one received request: checked as the sender builds it.
#include <string.h>

#include "radiolink/ota_record.h"

namespace {

// True when field (cap bytes) holds a terminating zero.
bool terminated(const char* field, size_t cap) { return memchr(field, '\0', cap) != nullptr; }

// Clearing all cap bytes first zeroes the tail after the text, and copying at most cap - 1 keeps a
// terminator; longer text is cut.
void copy_text(char* dst, size_t cap, const char* src) {
  memset(dst, 0, cap);
  if (src == nullptr) return;
  const size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
}

}  // namespace

// Validates one request and fills the answer only when it is accepted, so on RADIOLINK_OTA_IGNORE
// the caller must not use answer.
extern "C" int radiolink_ota_handle(const void* data, size_t len, const char* own_ip,
                                    const char* build_id, radiolink_ota_record* answer) {
  if (data == nullptr || answer == nullptr || own_ip == nullptr || own_ip[0] == '\0' ||
      len != sizeof(radiolink_ota_record))
    return RADIOLINK_OTA_IGNORE;
  radiolink_ota_record req;
  memcpy(&req, data, sizeof(req));
  // Twelve bytes cover the 11 letters and their zero, so a longer head does not match. The
  // termination checks must precede the strcmp calls below, which would otherwise run past a
  // field.
  if (memcmp(req.head, "InBroadcast", 12) != 0 || req.type != 0 ||
      !terminated(req.sip, sizeof(req.sip)) || !terminated(req.dip, sizeof(req.dip)) ||
      !terminated(req.value, sizeof(req.value)))
    return RADIOLINK_OTA_IGNORE;
  if (strcmp(req.dip, own_ip) != 0) return RADIOLINK_OTA_IGNORE;
  int action;
  if (strcmp(req.value, "OTA_UDP_DAMR") == 0) {
    action = RADIOLINK_OTA_DAMR;
  } else if (strcmp(req.value, "OTA_UDP_RCVR") == 0) {
    action = RADIOLINK_OTA_RCVR;
  } else {
    return RADIOLINK_OTA_IGNORE;
  }
  memset(answer, 0, sizeof(*answer));
  answer->type = 0;
  memcpy(answer->head, "InBroadcast", 12);
  copy_text(answer->sip, sizeof(answer->sip), own_ip);
  // The reply swaps direction: the request's sip becomes dip, and this board's address becomes
  // sip.
  copy_text(answer->dip, sizeof(answer->dip), req.sip);
  copy_text(answer->value, sizeof(answer->value),
            action == RADIOLINK_OTA_DAMR ? (build_id != nullptr ? build_id : "0") : req.value);
  return action;
}
