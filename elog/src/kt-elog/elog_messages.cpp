// Messages kt-elog takes from outside: a client's text and the restart notice.
#include "elog_messages.h"

#include <string.h>

#include "tavd/notify.h"

// Turns raw bytes from a socket client and from a process notice into a length-bounded text plus a
// small code for the caller's loop to act on, keeping no state between calls.
int elog_client_message(char* buf, ssize_t n, size_t* len) {
  size_t k = n < 0 ? 0 : static_cast<size_t>(n);
  if (k > ELOG_CLIENT_MSG_MAX) k = ELOG_CLIENT_MSG_MAX;
  buf[k] = '\0';
  *len = k;
  return memmem(buf, k, "pc_log_start", 12) != nullptr ? 1 : 0;
}

int elog_notice_event(const uint8_t* dgram, size_t n, std::string* text) {
  text->clear();
  tav_notify_view_st view;
  if (n < TAV_NOTIFY_HEADER_SIZE || tav_process_notify_parse(dgram, n, &view) != 0) return ELOG_NOTICE_NONE;
  // Filled before the prefix test, so the caller can log the text and look at it even when the
  // result is ELOG_NOTICE_NONE.
  text->assign(reinterpret_cast<const char*>(view.payload), view.payload_length < 511 ? view.payload_length : 511);
  if (!tav_process_notify_has_event(&view, TAV_NOTIFY_PREFIX)) return ELOG_NOTICE_NONE;
  if (tav_process_notify_has_event(&view, TAV_NOTIFY_EVENT_PLOG_START)) return ELOG_NOTICE_PLOG_START;
  if (tav_process_notify_has_event(&view, TAV_NOTIFY_EVENT_MODEM_DUMP)) return ELOG_NOTICE_DUMP;
  if (tav_process_notify_has_event(&view, TAV_NOTIFY_EVENT_TAVD_RESTART)) return ELOG_NOTICE_TAVD_RESTART;
  return ELOG_NOTICE_NONE;
}
