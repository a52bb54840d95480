// Device access and the synchronous AT channel on an AT channel daemon's pseudo-terminal.
#include "radiolink/at_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "board/board_rt.h"

#ifndef AT_CHANNEL_DEVICE_TAG
#define AT_CHANNEL_DEVICE_TAG "RADIOLINK"
#endif
#ifndef AT_CHANNEL_TAG
#define AT_CHANNEL_TAG "RADIOLINK"
#endif

#define DEV_LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, AT_CHANNEL_DEVICE_TAG, __VA_ARGS__)
#define DEV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, AT_CHANNEL_DEVICE_TAG, __VA_ARGS__)
#define AT_LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, AT_CHANNEL_TAG, __VA_ARGS__)
#define AT_LOGI(...) __android_log_print(ANDROID_LOG_INFO, AT_CHANNEL_TAG, __VA_ARGS__)
#define AT_LOGW(...) __android_log_print(ANDROID_LOG_WARN, AT_CHANNEL_TAG, __VA_ARGS__)
#define AT_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, AT_CHANNEL_TAG, __VA_ARGS__)

namespace {

constexpr size_t kRecvSize = 512;
constexpr size_t kSlotSize = 256;
constexpr int kResponseWaitMs = 2000;
constexpr int kOpenTries = 20;

struct Line {
  uint64_t seq;
  std::string text;
};

// The channel record. Shared by the global pointer, the reader thread and every caller in a
// wait, so it is freed only after the last of them has let go.
struct Channel {
  std::string reconnect_path;
  std::string lock_path;
  at_unsolicited_cb callback = nullptr;
  int wake[2] = {-1, -1};  // written by at_deinit; stays readable from then on

  std::mutex io;           // one command at a time in this process
  std::mutex lock;         // guards fd (swap and write), lines, seq, closing
  std::condition_variable response;
  int fd = -1;
  bool connected = true;   // false after a hang-up until reopened
  bool closing = false;
  uint64_t seq = 0;        // number of the command being answered
  std::deque<Line> lines;  // response lines, each tagged with the command it belongs to

  char recv[kRecvSize] = {};  // owned by the reader (or by the caller holding io)
  size_t held = 0;

  pthread_t reader{};
  bool has_reader = false;

  ~Channel() {
    if (fd > 0) close(fd);
    for (int w : wake)
      if (w >= 0) close(w);
  }
};

std::mutex g_lock;  // guards g_channel
std::shared_ptr<Channel> g_channel;
std::atomic<at_connect_cb> g_connect_hook{nullptr};

void connected(int fd) {
  const at_connect_cb hook = g_connect_hook.load();
  if (hook != nullptr) hook(fd);
}

std::shared_ptr<Channel> current() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_channel;
}

bool is_final(const std::string& s) {
  return s.find("\r\nOK") != std::string::npos || s.find("\r\nERROR") != std::string::npos;
}

// Waits up to ms for the wake pipe; true when at_deinit has been called.
bool woken(Channel* ch, int ms) {
  pollfd p = {ch->wake[0], POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Opens the reconnect path with the usual tries; the waits between them end at at_deinit.
int reopen(Channel* ch) {
  for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
    if (access(ch->reconnect_path.c_str(), F_OK) != 0) {
      DEV_LOGE("access device %s failed, tried %d (%s)", ch->reconnect_path.c_str(), attempt,
               strerror(errno));
    } else {
      const int fd = open(ch->reconnect_path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
      if (fd > 0) return fd;
      DEV_LOGE("open device %s failed, tried %d (%s)", ch->reconnect_path.c_str(), attempt,
               strerror(errno));
    }
    if (woken(ch, static_cast<int>(board::scaled_ms(1000)))) return -1;
  }
  return -1;
}

// Replaces a hung-up descriptor by a new one on the reconnect path. False when it could not
// be opened (or at_deinit was called).
bool reconnect(Channel* ch) {
  {
    std::lock_guard<std::mutex> g(ch->lock);
    if (ch->fd > 0) close(ch->fd);
    ch->fd = -1;
    ch->connected = false;
  }
  ch->held = 0;
  const int fd = reopen(ch);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> g(ch->lock);
  ch->fd = fd;
  ch->connected = true;
  connected(fd);
  AT_LOGI("at_init success");
  return true;
}

// Hands one line to the callback (unsolicited report) or to the waiting command.
void take_line(Channel* ch, const std::string& line) {
  AT_LOGV("Got AT: %s", line.c_str());
  AT_LOGV("is_unsolicited p=%s ", line.c_str());
  const int code = at_unsolicited_code(line.data(), line.size());
  if (code >= 0) {
    if (ch->callback != nullptr) ch->callback(code, at_unsolicited_text(line, code).c_str(), ch);
    return;
  }
  std::lock_guard<std::mutex> g(ch->lock);
  ch->lines.push_back({ch->seq, line.substr(0, kSlotSize - 1)});
  ch->response.notify_all();
}

// Reads once into the free part of the receive buffer: >0 bytes, 0 woken by at_deinit, -1
// read failure or hang-up. timeout_ms -1: no limit; -2 on time-out.
int read_some(Channel* ch, int fd, int timeout_ms) {
  const size_t free_space = kRecvSize - ch->held;
  if (free_space <= 1) {
    AT_LOGE("line longer than the receive buffer");
    return -1;
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {ch->wake[0], POLLIN, 0}};
  int r;
  do {
    r = poll(fds, 2, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (fds[1].revents != 0) return 0;
  if (r == 0) return -2;
  ssize_t n;
  do {
    n = read(fd, ch->recv + ch->held, free_space - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  AT_LOGV("read %d bytes", static_cast<int>(n));
  ch->held += static_cast<size_t>(n);
  return static_cast<int>(n);
}

void* reader_loop(void* arg) {
  std::unique_ptr<std::shared_ptr<Channel>> keep(static_cast<std::shared_ptr<Channel>*>(arg));
  Channel* ch = keep->get();
  for (;;) {
    std::string line;
    while (at_split_line(ch->recv, &ch->held, &line)) take_line(ch, line);
    const int n = read_some(ch, ch->fd, -1);
    if (n > 0) continue;
    if (n == 0) break;
    AT_LOGW("read_device ret_val < 0");
    {
      std::lock_guard<std::mutex> g(ch->lock);
      ch->response.notify_all();
    }
    AT_LOGI("readerLoop exiting...");
    // The channel is reopened in place; the record stays with its owner.
    bool stopped = false;
    while (!stopped && !reconnect(ch)) stopped = woken(ch, 0);
    if (stopped) break;
  }
  std::lock_guard<std::mutex> g(ch->lock);
  ch->response.notify_all();
  return nullptr;
}

// Drops whatever the device holds from before this command. False when the device has hung
// up meanwhile.
bool drop_stale_input(Channel* ch) {
  tcflush(ch->fd, TCIFLUSH);
  ch->held = 0;
  char junk[256];
  for (;;) {
    pollfd p = {ch->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
    if (read(ch->fd, junk, sizeof(junk)) <= 0) return false;
  }
}

// Holds an exclusive lock file from before a command's write to its final result.
class LockFile {
 public:
  explicit LockFile(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd_ < 0) {
      AT_LOGE("lock file %s: %s", path.c_str(), strerror(errno));
      return;
    }
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~LockFile() {
    if (fd_ >= 0) close(fd_);  // closing the only descriptor releases the lock
  }

 private:
  int fd_ = -1;
};

// Appends a response line to the caller's buffer while it fits.
void collect(const std::string& text, char* response, size_t capacity, size_t* total) {
  if (text.empty()) {
    AT_LOGE("%s: parameter error", "is_final_response");
    return;
  }
  if (*total + text.size() < capacity) {
    memcpy(response + *total, text.data(), text.size());
    *total += text.size();
  }
}

// A command on a channel without a reader: this caller reads the answer itself.
int exchange_unread(Channel* ch, const char* command, size_t capacity, char* response) {
  LockFile file_lock(ch->lock_path);
  if (!ch->connected && !reconnect(ch)) return -1;
  // A device hung up since the last command is reopened before this one is written.
  if (!drop_stale_input(ch) && (!reconnect(ch) || !drop_stale_input(ch))) return -1;
  if (write_device(ch->fd, command, static_cast<int>(strlen(command))) <= 0) {
    ch->connected = false;
    return -1;
  }
  size_t total = 0;
  for (;;) {
    std::string line;
    while (at_split_line(ch->recv, &ch->held, &line)) {
      AT_LOGV("Got AT: %s", line.c_str());
      if (at_unsolicited_code(line.data(), line.size()) >= 0) continue;
      collect(line.substr(0, kSlotSize - 1), response, capacity, &total);
      if (is_final(line)) return 0;
    }
    const int n = read_some(ch, ch->fd, kResponseWaitMs);
    if (n == -2) {
      AT_LOGE("%s: wait response timeout", "send_at_sync");
      return 1;
    }
    if (n == 0) return -1;
    if (n < 0) {
      AT_LOGW("read_device ret_val < 0");
      ch->connected = false;
      return -1;
    }
  }
}

// A command on a channel with a reader: the answer lines come through the queue.
int exchange_queued(Channel* ch, const char* command, size_t capacity, char* response) {
  std::unique_lock<std::mutex> g(ch->lock);
  // The command's number is taken before its write, so an answer that comes at once counts.
  const uint64_t my = ++ch->seq;
  ch->lines.clear();
  if (ch->closing || ch->fd <= 0) return -1;
  if (write_device(ch->fd, command, static_cast<int>(strlen(command))) <= 0) return -1;
  size_t total = 0;
  for (;;) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kResponseWaitMs);
    if (!ch->response.wait_until(g, deadline, [&] { return ch->closing || !ch->lines.empty(); })) {
      AT_LOGE("%s: wait response timeout", "send_at_sync");
      return 1;
    }
    if (ch->closing) return -1;
    const Line slot = std::move(ch->lines.front());
    ch->lines.pop_front();
    if (slot.seq != my) continue;
    collect(slot.text, response, capacity, &total);
    if (is_final(slot.text)) return 0;
  }
}

std::string lock_path_for(const char* path) {
  const char* base = strrchr(path, '/');
  std::string name = base != nullptr ? base + 1 : path;
  return "/tmp/" + name + ".at.lock";
}

}  // namespace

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
  if (fd <= 0 || data == nullptr || size < 0) return -1;
  DEV_LOGV("write %d bytes", size);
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
  int r;
  do {
    r = poll(&p, 1, timeout_s < 1 ? -1 : timeout_s * 1000);
  } while (r < 0 && errno == EINTR);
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
  ssize_t n;
  do {
    n = read(fd, buffer, static_cast<size_t>(size - 1));
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    DEV_LOGV("read %d bytes", static_cast<int>(n));
    return static_cast<int>(n);
  }
  DEV_LOGE("read failed (%s)", strerror(errno));
  return -1;
}

void at_set_connect_hook(at_connect_cb hook) { g_connect_hook = hook; }

int at_init(const char* path, at_unsolicited_cb callback) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_channel != nullptr) {
    AT_LOGI("at already inited ");
    return 0;
  }
  if (path == nullptr) return -1;
  const int fd = open_device(path, O_RDWR | O_CLOEXEC | O_NOCTTY, kOpenTries);
  if (fd < 0) return -1;
  std::shared_ptr<Channel> ch(new (std::nothrow) Channel);
  if (ch == nullptr) {
    AT_LOGE("no memory error");
    close_device(fd);
    return -1;
  }
  ch->fd = fd;
  ch->callback = callback;
  connected(fd);
#ifdef AT_CHANNEL_RECONNECT_PATH
  ch->reconnect_path = AT_CHANNEL_RECONNECT_PATH;
#else
  ch->reconnect_path = path;
#endif
  ch->lock_path = lock_path_for(path);
  if (pipe2(ch->wake, O_CLOEXEC) != 0) {
    AT_LOGE("create thread failed");
    return -1;
  }
  if (callback != nullptr) {
    auto* arg = new std::shared_ptr<Channel>(ch);
    if (board::create_thread(&ch->reader, reader_loop, arg) != 0) {
      delete arg;
      AT_LOGE("create thread failed");
      return -1;
    }
    ch->has_reader = true;
  }
  g_channel = ch;
  AT_LOGI("at_init success");
  return 0;
}

void at_deinit(void) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> g(g_lock);
    ch = std::move(g_channel);
  }
  if (ch == nullptr) return;
  {
    std::lock_guard<std::mutex> g(ch->lock);
    ch->closing = true;
    ch->response.notify_all();
  }
  const char one = 1;
  if (write(ch->wake[1], &one, 1) != 1) AT_LOGE("at_deinit: wake failed");
  if (ch->has_reader) {
    // From the reader's own thread (a callback) the reader ends by itself once it returns.
    if (pthread_equal(pthread_self(), ch->reader) || !board::join_bounded(ch->reader, 5000)) {
      pthread_detach(ch->reader);
    }
  }
  AT_LOGI("at_deinit success");
}

int send_at_sync(const char* command, int capacity, char* response) {
  std::shared_ptr<Channel> ch = current();
  if (ch == nullptr) {
    AT_LOGE("%s: not inited!", __func__);
    return -1;
  }
  if (command == nullptr || command[0] == '\0' || response == nullptr || capacity <= 0) {
    AT_LOGE("%s: parameter error!", __func__);
    return -1;
  }
  memset(response, 0, static_cast<size_t>(capacity));
  std::lock_guard<std::mutex> one_at_a_time(ch->io);
  if (ch->has_reader) return exchange_queued(ch.get(), command, static_cast<size_t>(capacity),
                                             response);
  return exchange_unread(ch.get(), command, static_cast<size_t>(capacity), response);
}

int send_at_sync_ok(const char* command, int* ok) {
  if (current() == nullptr) return -1;
  if (command == nullptr || ok == nullptr) return -2;
  *ok = 0;
  char buf[256];
  const int r = send_at_sync(command, 255, buf);
  if (r == 0 && strstr(buf, "\r\nOK") != nullptr) *ok = 1;
  AT_LOGI("send_at_sync_ok: %d", *ok);
  return r;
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
