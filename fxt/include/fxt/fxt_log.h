// Logging of the production-test service: the program name as tag.
#pragma once

#include <android/log.h>

#define FXT_LOG_TAG "kt-qsv-fxt"
#define FXT_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, FXT_LOG_TAG, __VA_ARGS__)
#define FXT_LOGI(...) __android_log_print(ANDROID_LOG_INFO, FXT_LOG_TAG, __VA_ARGS__)
#define FXT_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, FXT_LOG_TAG, __VA_ARGS__)
// A warning: a line "WARNING !" and then the text.
#define FXT_WARN(...)                                                 \
  do {                                                                \
    __android_log_print(ANDROID_LOG_WARN, FXT_LOG_TAG, "WARNING !");  \
    __android_log_print(ANDROID_LOG_WARN, FXT_LOG_TAG, __VA_ARGS__);  \
  } while (0)
