// The OTA responder's request handling over arbitrary datagrams.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "radiolink/ota_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  radiolink_ota_record answer;
  const int action = radiolink_ota_handle(data, size, "192.168.1.1", "BUILD123", &answer);
  if (action == RADIOLINK_OTA_IGNORE) return 0;
  // An answer always has terminated fields and names this board.
  if (memchr(answer.sip, '\0', sizeof(answer.sip)) == nullptr ||
      memchr(answer.dip, '\0', sizeof(answer.dip)) == nullptr ||
      memchr(answer.value, '\0', sizeof(answer.value)) == nullptr ||
      strcmp(answer.sip, "192.168.1.1") != 0 || memcmp(answer.head, "InBroadcast", 12) != 0)
    abort();
  if (action == RADIOLINK_OTA_DAMR && strcmp(answer.value, "BUILD123") != 0) abort();
  return 0;
}
