// Device access and the synchronous AT channel on the AT channel daemon's pseudo-terminal.
#include "radiolink_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "board/board_rt.h"

#define DEV_LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, "DVQDEVICE", __VA_ARGS__)
#define DEV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "DVQDEVICE", __VA_ARGS__)
#define AT_LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, "DVQATCMD", __VA_ARGS__)
#define AT_LOGI(...) __android_log_print(ANDROID_LOG_INFO, "DVQATCMD", __VA_ARGS__)
#define AT_LOGW(...) __android_log_print(ANDROID_LOG_WARN, "DVQATCMD", __VA_ARGS__)
#define AT_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "DVQATCMD", __VA_ARGS__)

namespace {

const char* const kChannelPath = "/dev/TTYTAV20";
constexpr size_t kRecvSize = 512;
constexpr size_t kSlotSize = 256;
constexpr int kResponseWaitMs = 2000;

const char* const kUnsolicited[] = {"\r\n^DACSI",   "\r\n^DSYSI",   "\r\n^DPDBSI",
                                    "\r\n^DMPRI",   "\r\n^DRPRI",   "\r\n^DAOCNDI",
                                    "\r\n^DEXCEPTINFO"};

// The AT channel record. The reader thread is joinable and stopped through stop_fd before the
// record is released, so the record is never freed under it.
struct AtChannel {
  int fd = -1;
  at_unsolicited_cb callback = nullptr;
  char recv[kRecvSize] = {};
  size_t held = 0;
  std::mutex lock;
  std::condition_variable response;
  std::deque<std::string> lines;  // response lines not yet taken by the caller
  bool reader_ended = false;
  pthread_t reader{};
  int stop_fd = -1;
};

std::mutex g_channel_lock;  // guards g_channel
AtChannel* g_channel = nullptr;
// Read by the reader thread without the channel lock (a caller may hold it while waiting).
std::atomic<radiolink_cb*> g_table{nullptr};

// Finds the first CRLF and the next one after it: the line runs from the first pair to the
// character before the second. Bytes after the second pair stay in the buffer.
bool split_line(AtChannel* ch, std::string* line) {
  if (ch->held < 5) return false;
  const char* buf = ch->recv;
  const char* first = static_cast<const char*>(memmem(buf, ch->held, "\r\n", 2));
  if (first == nullptr) return false;
  const size_t from = static_cast<size_t>(first - buf);
  if (from + 2 >= ch->held) return false;
  const char* second = static_cast<const char*>(memmem(first + 2, ch->held - from - 2, "\r\n", 2));
  if (second == nullptr) return false;
  const size_t to = static_cast<size_t>(second - buf);
  line->assign(first, to - from);
  const size_t rest = ch->held - to - 2;
  memmove(ch->recv, second + 2, rest);
  ch->held = rest;
  return true;
}

// Reads into the free part of the buffer; wakes on the stop descriptor. >0 bytes, 0 stopped,
// -1 read failure.
int read_chunk(AtChannel* ch) {
  const size_t free_space = kRecvSize - ch->held;
  if (free_space <= 1) return -1;
  pollfd fds[2] = {{ch->fd, POLLIN, 0}, {ch->stop_fd, POLLIN, 0}};
  for (;;) {
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    break;
  }
  if (fds[1].revents != 0) return 0;
  const ssize_t n = read(ch->fd, ch->recv + ch->held, free_space - 1);
  if (n <= 0) return -1;
  AT_LOGV("read %d bytes: %.*s", static_cast<int>(n), static_cast<int>(n), ch->recv + ch->held);
  ch->held += static_cast<size_t>(n);
  return static_cast<int>(n);
}

bool stop_requested(AtChannel* ch) {
  pollfd p = {ch->stop_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void* reader_loop(void* arg) {
  AtChannel* ch = static_cast<AtChannel*>(arg);
  for (;;) {
    std::string line;
    while (!split_line(ch, &line)) {
      const int n = read_chunk(ch);
      if (n > 0) continue;
      if (n == 0 || stop_requested(ch)) {
        std::lock_guard<std::mutex> g(ch->lock);
        ch->reader_ended = true;
        ch->response.notify_all();
        return nullptr;
      }
      AT_LOGW("read_device ret_val < 0");
      {
        std::lock_guard<std::mutex> g(ch->lock);
        ch->response.notify_all();
      }
      AT_LOGI("readerLoop exiting...");
      // Restart the channel in place: reopen the pseudo-terminal, without a callback.
      close_device(ch->fd);
      ch->fd = -1;
      ch->held = 0;
      ch->callback = nullptr;
      for (;;) {
        if (stop_requested(ch)) {
          std::lock_guard<std::mutex> g(ch->lock);
          ch->reader_ended = true;
          ch->response.notify_all();
          return nullptr;
        }
        const int fd = open_device(kChannelPath, O_RDWR | O_CLOEXEC | O_NOCTTY, 20);
        if (fd > 0) {
          ch->fd = fd;
          AT_LOGI("at_init success");
          break;
        }
      }
    }
    AT_LOGV("Got AT: %s", line.c_str());
    AT_LOGV("is_unsolicited p=%s ", line.c_str());
    const int code = dvq_unsolicited_code(line.c_str());
    if (code >= 0) {
      if (ch->callback != nullptr) {
        const size_t skip = strlen(kUnsolicited[code]) + 1;
        ch->callback(code, line.size() >= skip ? line.c_str() + skip : "", ch);
      }
      continue;
    }
    std::lock_guard<std::mutex> g(ch->lock);
    if (line.size() > kSlotSize - 1) line.resize(kSlotSize - 1);
    ch->lines.push_back(line);
    ch->response.notify_one();
  }
}

void channel_unsolicited(int code, const char* text, void*) {
  dvq_unsolicited_handler(code, text, g_table.load());
}

}  // namespace

int dvq_unsolicited_code(const char* line) {
  if (line == nullptr) return -1;
  for (int i = 0; i < 7; ++i)
    if (strncmp(line, kUnsolicited[i], strlen(kUnsolicited[i])) == 0) return i;
  return -1;
}

int dvq_unsolicited_handler(int code, const char* text, radiolink_cb* table) {
  if (table == nullptr) return -1;
  AT_LOGI("unsolicited_handler: cmd:%d, data:%s", code, text ? text : "");
  if (code == 6 && table[0] != nullptr) table[0](1, table);
  return 0;
}

extern "C" {

int open_device(const char* path, int flags, int tries) {
  if (path == nullptr) return -1;
  if (tries < 1) tries = 1;
  int result = -1;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (access(path, F_OK) != 0) {
      DEV_LOGE("access device %s failed, tried %d (%s)", path, attempt, strerror(errno));
    } else {
      result = open(path, flags);
      if (result > 0) return result;
      DEV_LOGE("open device %s failed, tried %d (%s)", path, attempt, strerror(errno));
    }
    board::sleep_scaled_ms(1000);
  }
  return result;
}

int close_device(int fd) {
  if (fd < 1) return fd;
  return close(fd);
}

int write_device(int fd, const char* data, int size) {
  if (fd <= 0 || data == nullptr) return -1;
  DEV_LOGV("write %d bytes: %.*s", size, size, data);
  int done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      DEV_LOGE("write device failed (%s)", strerror(errno));
      return static_cast<int>(n);
    }
    done += static_cast<int>(n);
  }
  return size;
}

int read_device(int fd, char* buffer, int size, int timeout_s) {
  if (fd <= 0 || buffer == nullptr || size <= 0) return -1;
  DEV_LOGV("select ...");
  pollfd p = {fd, POLLIN, 0};
  const int r = poll(&p, 1, timeout_s < 1 ? -1 : timeout_s * 1000);
  if (r < 0) {
    DEV_LOGE("select failed (%s)", strerror(errno));
    return -1;
  }
  if (r == 0) {
    DEV_LOGV("select timeout");
    return 0;
  }
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    DEV_LOGE("select OK, but fd is not ready");
    return -1;
  }
  memset(buffer, 0, static_cast<size_t>(size));
  const ssize_t n = read(fd, buffer, static_cast<size_t>(size - 1));
  if (n > 0) {
    DEV_LOGV("read %d bytes: %s", static_cast<int>(n), buffer);
    return static_cast<int>(n);
  }
  DEV_LOGE("read failed (%s)", strerror(errno));
  return -1;
}

int at_init(const char* path, at_unsolicited_cb callback) {
  std::lock_guard<std::mutex> g(g_channel_lock);
  if (g_channel != nullptr) {
    AT_LOGI("at already inited ");
    return 0;
  }
  const int fd = open_device(path, O_RDWR | O_CLOEXEC | O_NOCTTY, 20);
  if (fd < 0) return -1;
  AtChannel* ch = new (std::nothrow) AtChannel;
  if (ch == nullptr) {
    AT_LOGE("no memory error");
    close_device(fd);
    return -1;
  }
  ch->fd = fd;
  ch->callback = callback;
  ch->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (ch->stop_fd < 0 || board::create_thread(&ch->reader, reader_loop, ch) != 0) {
    AT_LOGE("create thread failed");
    if (ch->stop_fd >= 0) close(ch->stop_fd);
    close_device(fd);
    delete ch;
    return -1;
  }
  g_channel = ch;
  AT_LOGI("at_init success");
  return 0;
}

void at_deinit(void) {
  AtChannel* ch;
  {
    std::lock_guard<std::mutex> g(g_channel_lock);
    ch = g_channel;
    g_channel = nullptr;
  }
  if (ch == nullptr) return;
  const uint64_t one = 1;
  if (write(ch->stop_fd, &one, sizeof(one)) < 0) AT_LOGE("at_deinit: wake failed");
  if (!board::join_bounded(ch->reader, 1000)) {
    // The reader still runs (it is reopening the device): leave the record to it.
    pthread_detach(ch->reader);
    AT_LOGE("at_deinit: reader did not end");
    return;
  }
  close_device(ch->fd);
  close(ch->stop_fd);
  delete ch;
  AT_LOGI("at_deinit success");
}

int send_at_sync(const char* command, int capacity, char* response) {
  std::unique_lock<std::mutex> channel_guard(g_channel_lock);
  AtChannel* ch = g_channel;
  if (ch == nullptr) {
    AT_LOGE("%s: not inited!", __func__);
    return -1;
  }
  if (command == nullptr || command[0] == '\0' || response == nullptr || capacity <= 0) {
    AT_LOGE("%s: parameter error!", __func__);
    return -1;
  }
  std::unique_lock<std::mutex> g(ch->lock);
  ch->lines.clear();
  g.unlock();
  if (write_device(ch->fd, command, static_cast<int>(strlen(command))) <= 0) return -1;
  g.lock();
  memset(response, 0, static_cast<size_t>(capacity));
  size_t total = 0;
  bool timed_out = false;
  for (;;) {
    if (ch->lines.empty()) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kResponseWaitMs);
      if (!ch->response.wait_until(g, deadline, [ch] { return !ch->lines.empty(); })) {
        timed_out = true;
        break;
      }
    }
    const std::string slot = ch->lines.front();
    ch->lines.pop_front();
    if (slot.empty()) {
      AT_LOGE("%s: parameter error", "is_final_response");
      continue;
    }
    if (total + slot.size() < static_cast<size_t>(capacity)) {
      memcpy(response + total, slot.data(), slot.size());
      total += slot.size();
    }
    if (slot.find("\r\nOK") != std::string::npos || slot.find("\r\nERROR") != std::string::npos)
      break;
  }
  if (timed_out) {
    AT_LOGE("%s: wait response timeout", __func__);
    return 1;
  }
  return 0;
}

int send_at_sync_ok(const char* command, int* ok) {
  {
    std::lock_guard<std::mutex> g(g_channel_lock);
    if (g_channel == nullptr) return -1;
  }
  if (command == nullptr || ok == nullptr) return -2;
  *ok = 0;
  char buf[256];
  const int r = send_at_sync(command, 255, buf);
  if (r == 0 && strstr(buf, "\r\nOK") != nullptr) *ok = 1;
  AT_LOGI("send_at_sync_ok: %d", *ok);
  return r;
}

int radiolink_setup(const char* path, radiolink_cb* table) {
  AT_LOGI("enter radiolink_setup.");
  if (at_init(path, channel_unsolicited) != 0) return -1;
  g_table = table;
  return 0;
}

int radiolink_release_ex(void) {
  at_deinit();
  g_table = nullptr;
  return 0;
}

int power_off(void) {
  int ok = 0;
  send_at_sync_ok("AT+CFUN=0\r\n", &ok);
  return ok == 1 ? 0 : -1;
}

int32_t get_file_size(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return -1;
  return static_cast<int32_t>(st.st_size);
}

}  // extern "C"
