// The factory application logs to the Android log with tag "FTM"; each text starts with its
// bracketed module word.
#pragma once

#include <android/log.h>

#define FTM_LOG(...) __android_log_print(ANDROID_LOG_INFO, "FTM", __VA_ARGS__)
