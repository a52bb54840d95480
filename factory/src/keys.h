// Input devices and the key queue of the factory application: the key thread turns input
// events (and touches on virtual keys) into queued key codes that the views wait for.
#pragma once

#include <linux/input.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

constexpr int kKeyUp = 103, kKeyDown = 108, kKeyVolumeDown = 114, kKeyVolumeUp = 115;
constexpr int kKeyPower = 116, kKeyBack = 158, kKeyHome = 102, kKeyMenu = 139, kBtnTouch = 330;
constexpr int kKeyStates = 768;
constexpr size_t kKeyQueueMax = 256;

// The key queue and the key state table, guarded by the key lock.
class KeyQueue {
 public:
  // Queues a pressed key (dropped when full) and wakes a waiter.
  void push(int code);
  int wait();
  int count();
  void clear();
  // Records the value of the last key event of a code (not for virtual presses).
  void set_state(int code, int value);
  // Returns and clears the state of a key.
  int take_state(int code);
  // Applies one key event as the key thread does: the state (unless virtual) and, for a
  // press or repeat, the queue.
  void key_event(int code, int value, bool is_virtual);
  // How many waits have begun so far (lets a test feed keys one wait at a time).
  unsigned waits_begun();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;
  unsigned waits_begun_ = 0;
  int states_[kKeyStates] = {};
};

KeyQueue& key_queue();

struct VirtualKey {
  int version, code, center_x, center_y, width, height;
};

// Reads up to three virtual keys in the "0x%d:%d:%d:%d:%d:%d:" form.
std::vector<VirtualKey> parse_virtual_keys(const std::string& text);
// Reads the virtual-key file (at most kVirtualKeyFileMax bytes of it); none without a file.
constexpr size_t kVirtualKeyFileMax = 1024;
std::vector<VirtualKey> read_virtual_keys(const char* path);

// Turns the event stream of all devices into key events: touch positions, virtual keys
// hit at synchronisation while touching, key presses.
class KeyTranslator {
 public:
  explicit KeyTranslator(std::vector<VirtualKey> keys) : keys_(std::move(keys)) {}
  void feed(const input_event& ev, KeyQueue* q);

 private:
  std::vector<VirtualKey> keys_;
  int x_ = 0, y_ = 0;
  bool touching_ = false;
};

// Opens the event devices of a folder ("/dev/input"); always 0.
int ev_init(const char* dir = "/dev/input");
// One input event; 0 with it, -1 with dont_wait when none is pending.
int ev_get(input_event* ev, bool dont_wait);
void ev_exit();

// Ring of the touch device's events kept for the touch screen item: one producer (the key
// thread), one consumer (the item), atomic indexes; a full ring drops the new event.
constexpr size_t kTouchRingSize = 2048;
class TouchRing {
 public:
  bool put(const input_event& ev);  // false when full (the event is dropped)
  bool take(input_event* ev);       // false when empty
  size_t size() const;

 private:
  input_event events_[kTouchRingSize] = {};
  std::atomic<size_t> head_{0};  // next slot the producer writes
  std::atomic<size_t> tail_{0};  // next slot the consumer reads
};
TouchRing& touch_ring();
bool touch_event_take(input_event* ev);
// The open devices: the touch device's index (-1 without one) and how many are polled.
int ev_touch_device();
size_t ev_device_count();

// Starts the key thread once (reads the virtual-key file first).
void start_key_thread();

void ui_clear_key();
int ui_key_count();
int ui_wait_key();
void ui_push_key(int code);
int ui_key_pressed(int code);
int ui_wait_back_key();
