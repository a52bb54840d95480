// tavd's restart notice, sent once at the end of a successful start-up.
#include "tavd/notify.h"

#include <string.h>

#include "tav/tav_os.h"
#include "tavd_log.h"

// Sends the restart event through the shared sender and turns the status record it fills in into
// log lines. A failure before the send logs its step with the error, where there is one to show,
// and returns -1. Once a send has been tried, the message line is logged whatever the outcome.
extern "C" int32_t tav_send_process_notify(void) {
  tav_notify_send_status_st st{};
  int32_t rc = tav_process_notify_send_event(TAV_NOTIFY_EVENT_TAVD_RESTART, &st);
  switch (st.failed_step) {
    case TAV_NOTIFY_STEP_SOCKET:
      TAVD_LOG("[ATIEXT][FLOW]: tav_send_process_notify call socket error: %d - %s\n", st.error,
               strerror(st.error));
      return -1;
    case TAV_NOTIFY_STEP_SETSOCKOPT:
      TAVD_LOG("[ATIEXT][FLOW]: tav_send_process_notify setsockopt for SO_REUSEADDRerror: %d - %s\n",
               st.error, strerror(st.error));
      return -1;
    case TAV_NOTIFY_STEP_BIND:
      TAVD_LOG("[ATIEXT][FLOW]: tav_send_process_notify call bind error: %d - %s\n", st.error,
               strerror(st.error));
      return -1;
    case TAV_NOTIFY_STEP_ALLOC:
      TAVD_LOG("[ATIEXT][FLOW]: tav_send_process_notifymalloc error!\n");
      return -1;
    default:
      break;
  }
  TAVD_LOG("[ATIEXT][FLOW]: tav_send_process_notify send msg %s . type:%d. return:%d.\n",
           TAV_NOTIFY_PREFIX ":" TAV_NOTIFY_EVENT_TAVD_RESTART, st.type, st.send_result);
  // Tested after the message line, so a failed send leaves two log lines: the result of the call,
  // then the error.
  if (st.failed_step == TAV_NOTIFY_STEP_SENDMSG) {
    TAVD_LOG("[ATIEXT][FLOW]: tav_send_process_notify call sendmsg error: %d - %s\n", st.error,
             strerror(st.error));
    return -1;
  }
  return rc;
}
