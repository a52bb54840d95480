// Set-up and release of the AT relay service's AT channel, and its unsolicited handler.
#include "radiolink_ops.h"

#include <string.h>

#include <android/log.h>

#include <atomic>

#define AT_LOGI(...) __android_log_print(ANDROID_LOG_INFO, "DVQATCMD", __VA_ARGS__)

namespace {

// Read by the channel's reader thread.
std::atomic<radiolink_cb*> g_table{nullptr};

void channel_unsolicited(int code, const char* text, void*) {
  dvq_unsolicited_handler(code, text, g_table.load());
}

}  // namespace

int dvq_unsolicited_code(const char* line) {
  return line == nullptr ? -1 : at_unsolicited_code(line, strlen(line));
}

int dvq_unsolicited_handler(int code, const char* text, radiolink_cb* table) {
  if (table == nullptr) return -1;
  AT_LOGI("unsolicited_handler: cmd:%d, data:%s", code, text ? text : "");
  if (code == 6 && table[0] != nullptr) table[0](1, table);
  return 0;
}

extern "C" {

int radiolink_setup(const char* path, radiolink_cb* table) {
  AT_LOGI("enter radiolink_setup.");
  g_table = table;
  if (at_init(path, table != nullptr ? channel_unsolicited : nullptr) != 0) {
    g_table = nullptr;
    return -1;
  }
  return 0;
}

int radiolink_release_ex(void) {
  at_deinit();
  g_table = nullptr;
  return 0;
}

}  // extern "C"
