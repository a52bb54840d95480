// Asks the system-assistant service to stop: SIGUSR2 to the pid in its pid file.
#include <android/log.h>
#include <errno.h>
#include <signal.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "board/board_rt.h"
#include "support/pub_errno.h"

#define LOG_TAG "kill-kq"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define LOG_FAILURE(code, err) \
  LOGE("FILE-%s, LINE-%d, FUNC-%s(), error_code=%d, errno=%d", "kill_kq.cpp", __LINE__, __func__, (code), (err))

int main() {
  board::keep_std_fds_open();
  LOGI("%s()", "main");
  const char path[] = "/tmp/kt-qsv-kq.pid";
  FILE* f = fopen(path, "r");
  if (!f) {
    int err = errno;
    LOG_FAILURE(ERR_SYSCALL_FAILED, err);
    LOGE("Open file %s failed: %d - %s", path, err, strerror(err));
    return 0;
  }
  long pid = 0;
  errno = 0;
  long got = fscanf(f, "%ld", &pid);
  if (got != 1) {
    int err = errno;
    LOG_FAILURE(ERR_SYSCALL_FAILED, err);
    LOGE("fscanf() return:%ld; %d - %s", got, err, strerror(err));
  } else if (pid > 0 && pid <= INT_MAX) {
    // Only a real process id: 0 or a negative number would signal a whole group.
    kill(static_cast<pid_t>(pid), SIGUSR2);
  }
  fclose(f);
  return 0;
}
