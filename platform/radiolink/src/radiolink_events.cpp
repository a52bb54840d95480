// Radio event side of the radio-control library: registration of a callback table on the
// shared AT channel and the matching of its radio reports to the table's slots.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>
#include <mutex>

#include "radiolink/at_channel.h"
#include "radiolink/radiolink_events.h"

#define RL_LOGI(...) __android_log_print(ANDROID_LOG_INFO, "RADIOLINK", __VA_ARGS__)
#define RL_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "RADIOLINK", __VA_ARGS__)

namespace {

// Parses count comma-separated decimal integers; false unless the whole text (blanks aside)
// is consumed.
bool parse_ints(const char* p, int* out, int count) {
  for (int i = 0; i < count; ++i) {
    while (*p == ' ') ++p;
    if (i > 0) {
      if (*p != ',') return false;
      ++p;
      while (*p == ' ') ++p;
    }
    if (*p != '-' && (*p < '0' || *p > '9')) return false;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(p, &end, 10);
    if (errno != 0 || end == p || v < INT_MIN || v > INT_MAX) return false;
    out[i] = static_cast<int>(v);
    p = end;
  }
  while (*p == ' ') ++p;
  return *p == '\0';
}

std::mutex g_lock;  // serialises set-up and release
std::atomic<radiolink_callbacks*> g_table{nullptr};

void on_report(int code, const char* text, void*) {
  radiolink_callbacks* t = g_table.load();
  if (t != nullptr) radiolink_dispatch(code, text, t);
}

// The AT channel daemon binds a pseudo-terminal to a phone, and sends it that phone's radio
// reports, once the client has sent something: one plain AT after each (re)connect.
void greet(int fd) {
  if (write_device(fd, "AT\r", 3) != 3) RL_LOGE("radiolink: first AT not sent");
}

}  // namespace

extern "C" {

void radiolink_call_slot(radiolink_callbacks* table, int slot, int a0, int a1, void* data) {
  if (table == nullptr || slot < 0 || slot >= RADIOLINK_SLOTS) return;
  radiolink_callback slots[RADIOLINK_SLOTS] = {
      table->onExceptInfo,    table->onAccessState,    table->onSyncState, table->onDataBearState,
      table->onMaxPowerState, table->onRadioParameter, table->onError,     table->onDevicetype};
  if (slots[slot] != nullptr) slots[slot](a0, a1, data);
}

void radiolink_dispatch(int code, const char* text, radiolink_callbacks* table) {
  if (table == nullptr) return;
  for (const radiolink_report& r : radiolink_reports) {
    if (r.code != code) continue;
    if (r.slot == 0) {
      // The exception report's numbers are not used.
      radiolink_call_slot(table, 0, 1, 0, table);
      return;
    }
    int v[2] = {0, 0};
    if (r.numbers > 0 && (text == nullptr || !parse_ints(text, v, r.numbers))) {
      radiolink_call_slot(table, 6, RADIOLINK_ERR_BAD_REPORT, 0, nullptr);
      return;
    }
    radiolink_call_slot(table, r.slot, v[0], v[1], nullptr);
    return;
  }
}

int radiolink_setup(const char* path, radiolink_callbacks* table) {
  RL_LOGI("enter radiolink_setup.");
  if (path == nullptr || table == nullptr) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_table.load() != nullptr) return -1;
  g_table = table;
  at_set_connect_hook(greet);
  if (at_init(path, on_report) != 0) {
    g_table = nullptr;
    return -1;
  }
  RL_LOGI("radiolink_setup success");
  return 0;
}

int radiolink_release(void) {
  std::lock_guard<std::mutex> g(g_lock);
  at_deinit();
  g_table = nullptr;
  RL_LOGI("radiolink_release success");
  return 0;
}

int radiolink_release_ex(void) { return radiolink_release(); }

}  // extern "C"
