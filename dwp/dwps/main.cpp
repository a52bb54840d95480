// dwps: the telephony daemon. Serves the telephony interface socket and bridges its requests
// to the RIL daemon.
#include <android/log.h>
#include <board/board_rt.h>
#include <signal.h>
#include <unistd.h>

#include "dwps.h"

int main(int argc, char** argv) {
  board::keep_std_fds_open();
  // A client that went away must not end the daemon when it is written to.
  signal(SIGPIPE, SIG_IGN);
  __android_log_print(ANDROID_LOG_INFO, dwps::kLogTag, "[dwps main]: argc = %d", argc);
  for (int i = 0; i < argc; ++i)
    __android_log_print(ANDROID_LOG_INFO, dwps::kLogTag, "[dwps main]: argv[%d] = %s", i, argv[i]);
  __android_log_print(ANDROID_LOG_INFO, dwps::kLogTag, "[ Dwp Daemon V0.00.01 Multichannel ]rils0");
  int rc = dwps::startDetachedThread(dwps::rilcReaderLoop, nullptr);
  if (rc != 0)
    __android_log_print(ANDROID_LOG_ERROR, dwps::kLogTag, "dwpc_init() dwpcReaderLoop create fail:%d\n", rc);
  dwps::dwps_main_loop();
  for (;;) pause();
}
