// Radio event side of the radio-control library: the reader of the AT pseudo-terminal and the
// matching of unsolicited radio reports to the callback table.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>

#include <memory>
#include <mutex>

#include "board/board_rt.h"
#include "radiolink/radiolink_events.h"

#define RL_LOGI(...) __android_log_print(ANDROID_LOG_INFO, "RADIOLINK", __VA_ARGS__)
#define RL_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "RADIOLINK", __VA_ARGS__)

namespace {

constexpr size_t kLineCap = 512;
constexpr int kErrBadReport = RADIOLINK_ERR_BAD_REPORT;

// Parses count comma-separated decimal integers after the report's colon; false unless the
// whole rest (blanks aside) is consumed.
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

void dispatch_line(const char* line, radiolink_callbacks* t) {
  for (const radiolink_report& r : radiolink_reports) {
    const size_t n = strlen(r.prefix);
    if (strncmp(line, r.prefix, n) != 0) continue;
    if (r.slot == 0) {
      // The exception report's numbers are not used: any text after the name will do.
      radiolink_call_slot(t, 0, 1, 0, t);
      return;
    }
    const char* rest = line + n;
    if (*rest == ':') {
      ++rest;
    } else if (*rest != '\0') {
      continue;  // a longer name (a report of its own)
    }
    int v[2] = {0, 0};
    if (r.numbers > 0 && !parse_ints(rest, v, r.numbers)) {
      radiolink_call_slot(t, 6, kErrBadReport, 0, nullptr);
      return;
    }
    radiolink_call_slot(t, r.slot, v[0], v[1], nullptr);
    return;
  }
}

struct Channel {
  board::UniqueFd fd;
  radiolink_callbacks* table = nullptr;
  board::Worker reader;
};

std::mutex g_lock;  // guards g_channel
std::unique_ptr<Channel> g_channel;

void read_loop(Channel* ch, const board::StopToken& stop) {
  char held[kLineCap];
  size_t held_len = 0;
  char buf[256];
  for (;;) {
    const auto w = stop.wait_fd(ch->fd.get(), POLLIN, -1);
    if (w != board::StopToken::Wait::Ready) return;
    const ssize_t n = read(ch->fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      RL_LOGE("radio channel read ended (%s)", n < 0 ? strerror(errno) : "hang-up");
      return;
    }
    radiolink_feed(held, &held_len, sizeof(held), buf, static_cast<size_t>(n), ch->table);
  }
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

void radiolink_feed(char* held, size_t* held_len, size_t cap, const char* data, size_t len,
                    radiolink_callbacks* table) {
  if (held == nullptr || held_len == nullptr || cap < 2 || (data == nullptr && len > 0)) return;
  for (size_t i = 0; i < len; ++i) {
    const char c = data[i];
    if (c == '\n' || c == '\r') {
      if (*held_len > 0 && *held_len < cap) {
        held[*held_len] = '\0';
        if (table != nullptr) dispatch_line(held, table);
      }
      *held_len = 0;
      continue;
    }
    // A line longer than the buffer is dropped whole: held_len stays at cap until its end.
    if (*held_len < cap - 1) {
      held[(*held_len)++] = c;
    } else {
      *held_len = cap;
    }
  }
}

int radiolink_setup(const char* path, radiolink_callbacks* table) {
  RL_LOGI("enter radiolink_setup.");
  if (path == nullptr || table == nullptr) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_channel != nullptr) return -1;
  const int fd = open_device(path, O_RDWR | O_CLOEXEC | O_NOCTTY, 20);
  if (fd < 0) return -1;
  // The AT channel daemon binds a pseudo-terminal to a phone, and sends it that phone's
  // reports, once the client has sent something: one plain AT (its OK is not a report).
  if (write_device(fd, "AT\r", 3) != 3) RL_LOGE("radiolink_setup: first AT not sent");
  auto ch = std::make_unique<Channel>();
  ch->fd.reset(fd);
  ch->table = table;
  Channel* raw = ch.get();
  if (!ch->reader.start([raw](const board::StopToken& stop) { read_loop(raw, stop); })) {
    RL_LOGE("radiolink_setup: reader thread failed");
    return -1;
  }
  g_channel = std::move(ch);
  RL_LOGI("radiolink_setup success");
  return 0;
}

int radiolink_release(void) {
  std::unique_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> g(g_lock);
    ch = std::move(g_channel);
  }
  if (ch == nullptr) return 0;
  if (!ch->reader.stop(5000)) {
    // The reader is inside a callback that does not return: keep its record alive.
    RL_LOGE("radiolink_release: reader did not end");
    ch.release();
    return -1;
  }
  RL_LOGI("radiolink_release success");
  return 0;
}

int radiolink_release_ex(void) { return radiolink_release(); }

}  // extern "C"
