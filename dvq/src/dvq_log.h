// Logging of the AT relay service: the program's own tag, and the standard failure lines.
#pragma once

#include <android/log.h>
#include <errno.h>

#define DVQ_TAG "kt-qsv-dvq"
#define DVQ_LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, DVQ_TAG, __VA_ARGS__)
#define DVQ_LOGI(...) __android_log_print(ANDROID_LOG_INFO, DVQ_TAG, __VA_ARGS__)
#define DVQ_LOGW(...) __android_log_print(ANDROID_LOG_WARN, DVQ_TAG, __VA_ARGS__)
#define DVQ_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, DVQ_TAG, __VA_ARGS__)

// "FILE-..., LINE-..., FUNC-...(), error_code=..., errno=..." for a failure with its code.
void dvq_log_failure(const char* file, int line, const char* func, int code);
#define DVQ_FAIL(code) dvq_log_failure(__FILE__, __LINE__, __func__, (code))
// "sys call: %s() failed! errno = %d" followed by the failure line with code -1.
#define DVQ_SYSCALL_FAIL(call)                                             \
  do {                                                                     \
    int dvq_err_ = errno;                                                  \
    DVQ_LOGE("sys call: %s() failed! errno = %d", (call), dvq_err_);       \
    dvq_log_failure(__FILE__, __LINE__, __func__, -1);                     \
    errno = dvq_err_;                                                      \
  } while (0)
// "WARNING !" followed by the text.
#define DVQ_WARN(...)                 \
  do {                                \
    DVQ_LOGW("WARNING !");            \
    DVQ_LOGW(__VA_ARGS__);            \
  } while (0)
