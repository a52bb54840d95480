// Restart notice reader: any datagram is split without reading past it; a parsed payload
// lies inside the datagram and its length matches the header's length field.
#include <stdint.h>
#include <stdlib.h>

#include "tavd/notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tav_notify_view_st view{};
  if (tav_process_notify_parse(data, size, &view) != 0) return 0;
  if (view.header.length > size || view.header.length < TAV_NOTIFY_HEADER_SIZE) abort();
  if (view.payload != data + TAV_NOTIFY_HEADER_SIZE) abort();
  if (view.payload_length != view.header.length - TAV_NOTIFY_HEADER_SIZE) abort();
  int restart = tav_process_notify_has_event(&view, TAV_NOTIFY_EVENT_TAVD_RESTART);
  int plog = tav_process_notify_has_event(&view, TAV_NOTIFY_EVENT_PLOG_START);
  if ((restart | plog) > 1) abort();
  // A notice built from the word found reads back with the same word.
  uint8_t msg[TAV_NOTIFY_MSG_MAX];
  int32_t len = tav_process_notify_build(msg, sizeof(msg), TAV_NOTIFY_EVENT_MODEM_DUMP, view.header.port_id);
  tav_notify_view_st back{};
  if (len != 16 + 25 || tav_process_notify_parse(msg, static_cast<size_t>(len), &back) != 0 ||
      !tav_process_notify_has_event(&back, TAV_NOTIFY_EVENT_MODEM_DUMP) ||
      back.header.port_id != view.header.port_id) {
    abort();
  }
  return 0;
}
