// Silent platform log for fuzz targets.
#include <android/log.h>

extern "C" {
// Returning 0 discards each message, and C linkage matches the platform header's declarations, so
// callers link without changes.
int __android_log_write(int, const char*, const char*) { return 0; }
int __android_log_print(int, const char*, const char*, ...) { return 0; }
int __android_log_vprint(int, const char*, const char*, va_list) { return 0; }
int __android_log_buf_print(int, int, const char*, const char*, ...) { return 0; }
}
