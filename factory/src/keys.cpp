/*
 * Reads the input devices on one detached thread and hands key codes to whoever waits on the
 * queue. ev_init() fills the device table, ev_get() polls it and also copies touch events into the
 * touch ring, and KeyTranslator turns touches on virtual keys into key presses before KeyQueue
 * stores them. The queue and the state table share one mutex, while the ring is lock-free and
 * relies on a single producer and a single consumer. The ui_ functions are thin wrappers around
 * the one global queue, apart from ui_wait_back_key(), which adds filtering and a wait for
 * release.
 */
#include "keys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "board/board_rt.h"
#include "board/devctl.h"
#include "ftm_log.h"

void KeyQueue::push(int code) {
  std::lock_guard<std::mutex> lock(mu_);
  // When the queue is full the new code is lost and the 256 older ones stay in order.
  if (q_.size() >= kKeyQueueMax) return;
  q_.push_back(code);
  cv_.notify_all();
}

int KeyQueue::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // Counted under the lock before blocking, so a caller that sees the number rise knows this wait
  // has begun.
  ++waits_begun_;
  cv_.wait(lock, [&] { return !q_.empty(); });
  int code = q_.front();
  q_.pop_front();
  return code;
}

int KeyQueue::count() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(q_.size());
}

void KeyQueue::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  q_.clear();
}

void KeyQueue::set_state(int code, int value) {
  if (code < 0 || code >= kKeyStates) return;
  std::lock_guard<std::mutex> lock(mu_);
  states_[code] = value;
}

int KeyQueue::take_state(int code) {
  if (code < 0 || code >= kKeyStates) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  int v = states_[code];
  // Reading consumes the state: a second call returns 0 until another event for the code arrives.
  states_[code] = 0;
  return v;
}

void KeyQueue::key_event(int code, int value, bool is_virtual) {
  if (code < 0 || code >= kKeyStates) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!is_virtual) states_[code] = value;
  // Linux reports 0 for a release, 1 for a press and 2 for a repeat, so releases update the state
  // but are not queued.
  if (value > 0 && q_.size() < kKeyQueueMax) {
    q_.push_back(code);
    cv_.notify_all();
  }
}

unsigned KeyQueue::waits_begun() {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_begun_;
}

// The key thread is detached and runs until the process ends: what it uses is never
// destroyed, so exit's destructors cannot free it under the thread.
KeyQueue& key_queue() {
  static KeyQueue* q = new KeyQueue;
  return *q;
}

std::vector<VirtualKey> parse_virtual_keys(const std::string& text) {
  std::vector<VirtualKey> keys;
  const char* p = text.c_str();
  while (keys.size() < 3 && *p != '\0') {
    VirtualKey k{};
    int used = 0;
    // The return value does not count %n, so used == 0 reveals a record without its closing colon.
    // "0x01:158:55:900:100:60:" gives code 158, centre (55, 900) and size 100 x 60.
    if (sscanf(p, "0x%d:%d:%d:%d:%d:%d:%n", &k.version, &k.code, &k.center_x, &k.center_y,
               &k.width, &k.height, &used) < 6 || used == 0)
      break;
    keys.push_back(k);
    p += used;
  }
  return keys;
}

std::vector<VirtualKey> read_virtual_keys(const char* path) {
  board::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  // Three records fit many times over; anything past the buffer is not read.
  char buf[kVirtualKeyFileMax];
  size_t len = 0;
  while (len < kVirtualKeyFileMax) {
    ssize_t n = read(fd.get(), buf + len, kVirtualKeyFileMax - len);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and the bytes gathered so far are still
    // parsed.
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  return parse_virtual_keys(std::string(buf, len));
}

// Positions are only remembered as they arrive; the hit test waits for the synchronisation event,
// when both coordinates of the report are in. While a finger rests on a virtual key, each further
// synchronisation queues the key again.
void KeyTranslator::feed(const input_event& in, KeyQueue* q) {
  input_event ev = in;
  bool is_virtual = false;
  if (ev.type == EV_ABS) {
    if (ev.code == ABS_MT_POSITION_X) x_ = ev.value;
    else if (ev.code == ABS_MT_POSITION_Y) y_ = ev.value;
    else if (ev.code == ABS_MT_TRACKING_ID) touching_ = ev.value != -1;
    return;
  }
  if (ev.type == EV_SYN && touching_) {
    // Virtual key 3 first, then 2, then 1; a hit lies strictly inside the key.
    for (size_t i = keys_.size(); i-- > 0;) {
      const VirtualKey& k = keys_[i];
      // Wide arithmetic: positions and records come from outside and may be any int.
      long long ddx = llabs(static_cast<long long>(x_) - k.center_x);
      long long ddy = llabs(static_cast<long long>(y_) - k.center_y);
      // The code is range-checked before it is narrowed to 16 bits below. With centre 55 and width
      // 100, x values from 6 to 104 hit.
      if (k.code >= 0 && k.code < kKeyStates && ddx < k.width / 2 && ddy < k.height / 2) {
        ev.type = EV_KEY;
        ev.code = static_cast<uint16_t>(k.code);
        ev.value = 1;
        is_virtual = true;
        break;
      }
    }
  }
  if (ev.type == EV_KEY && ev.code < kKeyStates) q->key_event(ev.code, ev.value, is_virtual);
}

namespace {

constexpr size_t kMaxDevices = 16;

struct Devices {
  std::vector<pollfd> fds;
  std::vector<std::string> names;
  int touch = -1;
  size_t next = 0;
};
Devices& g_dev = *new Devices;  // read by the key thread up to the process's end

// The touch device's events for the touch screen item.
TouchRing g_touch_ring;

}  // namespace

bool TouchRing::put(const input_event& ev) {
  size_t head = head_.load(std::memory_order_relaxed);
  size_t tail = tail_.load(std::memory_order_acquire);
  // The indexes grow without being reduced, so their difference is the fill level: head 2050 and
  // tail 2 mean 2048 events, which is full. The modulo is applied when a slot is accessed.
  if (head - tail >= kTouchRingSize) return false;
  events_[head % kTouchRingSize] = ev;
  // The release store comes after the event is written, so a consumer that sees the new head also
  // sees the whole event.
  head_.store(head + 1, std::memory_order_release);
  return true;
}

bool TouchRing::take(input_event* ev) {
  size_t tail = tail_.load(std::memory_order_relaxed);
  size_t head = head_.load(std::memory_order_acquire);
  if (tail == head) return false;
  *ev = events_[tail % kTouchRingSize];
  // Advancing the tail after the copy keeps the producer from overwriting the slot while it is
  // being read.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

size_t TouchRing::size() const {
  return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
}

TouchRing& touch_ring() { return g_touch_ring; }

bool touch_event_take(input_event* ev) { return g_touch_ring.take(ev); }

int ev_init(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (g_dev.fds.size() >= kMaxDevices) break;
    if (strncmp(e->d_name, "event", 5) != 0) continue;
    std::string path = std::string(dir) + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char name[1024] = {};
    // The size passed is one less than the buffer, so the zeroed last byte keeps the name
    // terminated. If the call fails, the empty name matches no touch device.
    if (board_dev_ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0) name[0] = '\0';
    // The comparison covers just the leading 7 or 5 characters. The index is taken before
    // push_back, so it equals the position this device is about to get; a later match replaces an
    // earlier one.
    if (strncmp(name, "Goodix Capacitive TouchScreen", 7) == 0 || strncmp(name, "ft5x06", 5) == 0)
      g_dev.touch = static_cast<int>(g_dev.fds.size());
    g_dev.fds.push_back(pollfd{fd, POLLIN, 0});
    g_dev.names.push_back(path);
  }
  closedir(d);
  return 0;
}

void ev_exit() {
  for (auto& p : g_dev.fds) close(p.fd);
  g_dev = Devices{};
}

int ev_touch_device() { return g_dev.touch; }
size_t ev_device_count() { return g_dev.fds.size(); }

namespace {

// Takes a device that reported an error or hang-up out of the poll set, so the poll does
// not return at once for ever; the touch index follows the devices after it.
void drop_device(size_t i) {
  FTM_LOG("[KEY] input device %s gone (error or hang-up), no longer read\n",
          g_dev.names[i].c_str());
  close(g_dev.fds[i].fd);
  g_dev.fds.erase(g_dev.fds.begin() + static_cast<std::ptrdiff_t>(i));
  g_dev.names.erase(g_dev.names.begin() + static_cast<std::ptrdiff_t>(i));
  int idx = static_cast<int>(i);
  if (g_dev.touch == idx) g_dev.touch = -1;
  else if (g_dev.touch > idx) --g_dev.touch;
  // Keeps the round-robin start on the same device: with next 3, dropping device 1 makes it 2.
  if (g_dev.next > i) --g_dev.next;
}

}  // namespace

// Scans the devices round-robin from the one after the last read, so a busy device cannot starve
// the others. Without dont_wait it keeps polling until an event is read, unless poll itself fails.
int ev_get(input_event* ev, bool dont_wait) {
  for (;;) {
    if (g_dev.fds.empty()) {
      if (dont_wait) return -1;
      // Nothing left to read: block for good rather than spin.
      pause();
      continue;
    }
    int n = poll(g_dev.fds.data(), g_dev.fds.size(), dont_wait ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    size_t count = g_dev.fds.size();
    for (size_t k = 0; k < count; ++k) {
      // next may equal the device count after the last device was read; the modulo wraps it to 0.
      size_t i = (g_dev.next + k) % count;
      short re = g_dev.fds[i].revents;
      // Readable data is tested before the error bits, so events still pending on a failing device
      // are delivered first.
      if (re & POLLIN) {
        ssize_t got = read(g_dev.fds[i].fd, ev, sizeof *ev);
        g_dev.next = i + 1;
        if (got == static_cast<ssize_t>(sizeof *ev)) {
          if (static_cast<int>(i) == g_dev.touch) g_touch_ring.put(*ev);
          return 0;
        }
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // short read
      } else if (!(re & (POLLERR | POLLHUP | POLLNVAL))) {
        continue;
      }
      // An error, a hang-up or the end of the stream: the device is gone.
      drop_device(i);
      // The erase shifted the indexes and count is stale, so the scan stops here and a blocking
      // call polls again.
      break;
    }
    if (dont_wait) return -1;
  }
}

namespace {

void* key_thread(void*) {
  KeyTranslator t(read_virtual_keys("/sys/board_properties/virtualkeys.ft5x06"));
  for (;;) {
    input_event ev;
    if (ev_get(&ev, false) == 0) t.feed(ev, &key_queue());
  }
  return nullptr;
}

}  // namespace

void start_key_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_t t;
    if (board::create_thread(&t, key_thread, nullptr) == 0) pthread_detach(t);
  });
}

void ui_clear_key() { key_queue().clear(); }
int ui_key_count() { return key_queue().count(); }
int ui_wait_key() { return key_queue().wait(); }
void ui_push_key(int code) { key_queue().push(code); }
int ui_key_pressed(int code) { return key_queue().take_state(code); }

int ui_wait_back_key() {
  using namespace std::chrono_literals;
  // Presses made before this call do not count as an answer.
  ui_clear_key();
  int first;
  for (;;) {
    first = ui_wait_key();
    if (first == kKeyBack || first == kKeyHome || first == kKeyMenu) break;
    std::this_thread::sleep_for(50ms);
  }
  // Wait until the key has been let go: no report of it for 200 ms.
  for (;;) {
    ui_clear_key();
    std::this_thread::sleep_for(200ms);
    if (ui_key_count() == 0) break;
    // Another key also ends the release wait; its code is consumed here and not returned.
    if (ui_wait_key() != first) break;
  }
  return first;
}
