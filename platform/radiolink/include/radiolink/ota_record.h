// The OTA broadcast record exchanged on UDP port 5566 between the AT relay service (sender)
// and the radio-control library's responder, and the responder's handling of one request.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RADIOLINK_OTA_PORT 5566

struct radiolink_ota_record {
  int32_t type;       // 0 for the requests
  char head[12];      // "InBroadcast"
  char sip[32];       // sender's bridge address
  char dip[32];       // target address
  char value[1024];   // "OTA_UDP_RCVR", "OTA_UDP_DAMR", or the answer text
};

enum radiolink_ota_action {
  RADIOLINK_OTA_IGNORE = 0,  // not a request for this board: no answer
  RADIOLINK_OTA_DAMR = 1,    // answer carries the build id
  RADIOLINK_OTA_RCVR = 2,    // start the package installer; answer confirms
};

// Checks one received datagram as the sender builds it (1104 bytes, head "InBroadcast",
// type 0, terminated fields, a known value) and addressed to own_ip. For a request it fills
// *answer (sip own_ip, dip the requester's address, value build_id for DAMR or the request's
// value for RCVR) and gives the action; else RADIOLINK_OTA_IGNORE.
int radiolink_ota_handle(const void* data, size_t len, const char* own_ip, const char* build_id,
                         struct radiolink_ota_record* answer);

#ifdef __cplusplus
}

static_assert(sizeof(radiolink_ota_record) == 1104, "OTA record is 1104 bytes");
#endif
