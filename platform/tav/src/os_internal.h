// Internal pieces shared by the OS-abstraction sources: thread records, stoppable waits and
// id tables.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tav {

using Clock = std::chrono::steady_clock;

// A mutex and condition variable that a stoppable wait can be woken on.
struct Waitable {
  std::mutex mu;
  std::condition_variable cv;
};

struct ThreadRec {
  int32_t id = -1;
  std::string name;
  uint32_t priority = 0;
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  // Guards `waiting` and the end notice.
  std::mutex lock;
  std::condition_variable ended_cv;
  std::shared_ptr<Waitable> waiting;  // what the thread waits on right now, if anything
  // Wake-up request (tp_os_thread_wake): taken by the thread's current or next wait.
  std::atomic<bool> wake_pending{false};
  int wake_fd = -1;  // eventfd for poll waits, made by the thread itself when first needed
  ~ThreadRec();
};

// Record of the calling thread (made by tp_os_thread_create or tp_os_thread_signal_register),
// or nullptr.
ThreadRec* current_thread();
// True when the calling thread was asked to stop.
bool current_stop_requested();
// Takes a pending wake-up request of thread self (clearing its eventfd too). -> true when
// there was one.
bool take_wake(ThreadRec* self);

// Deadline of a time-out in ms (negative: none).
struct Deadline {
  bool forever;
  Clock::time_point at;
  explicit Deadline(int64_t timeout_ms)
      : forever(timeout_ms < 0),
        at(Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) {}
  bool passed() const { return !forever && Clock::now() >= at; }
  // Milliseconds left, capped at cap (forever: cap).
  int remaining_ms(int cap) const {
    if (forever) return cap;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
    if (left < 0) return 0;
    return left > cap ? cap : static_cast<int>(left);
  }
};

enum class WaitResult { kReady, kTimeout, kStopped };

// Waits on w until pred() holds (checked under w.mu, which lk holds), the deadline passes or
// the calling thread is asked to stop (when stoppable). lk must hold w->mu.
template <class Pred>
WaitResult stoppable_wait(const std::shared_ptr<Waitable>& w, std::unique_lock<std::mutex>& lk,
                          const Deadline& deadline, bool stoppable, Pred pred);

// Publishes/clears the waitable the calling thread sleeps on (so a delete can wake it).
void publish_wait(const std::shared_ptr<Waitable>& w);
void clear_wait();

template <class Pred>
WaitResult stoppable_wait(const std::shared_ptr<Waitable>& w, std::unique_lock<std::mutex>& lk,
                          const Deadline& deadline, bool stoppable, Pred pred) {
  ThreadRec* self = stoppable ? current_thread() : nullptr;
  // Ready already: no wait to publish (the common, uncontended case); a wait without time
  // left that is not ready is over just as quickly.
  if (pred()) return WaitResult::kReady;
  if (!deadline.forever && deadline.passed()) {
    return self != nullptr && self->stop.load() ? WaitResult::kStopped : WaitResult::kTimeout;
  }
  if (self != nullptr) {
    // Publishing takes the record lock, which is never taken while holding w->mu by the waiter.
    lk.unlock();
    publish_wait(w);
    lk.lock();
  }
  for (;;) {
    WaitResult result = WaitResult::kReady;
    while (!pred()) {
      if (self != nullptr && self->stop.load()) {
        result = WaitResult::kStopped;
        break;
      }
      if (self != nullptr && take_wake(self)) {
        result = WaitResult::kTimeout;
        break;
      }
      if (deadline.forever) {
        w->cv.wait(lk);
      } else if (w->cv.wait_until(lk, deadline.at) == std::cv_status::timeout && !pred()) {
        result = WaitResult::kTimeout;
        break;
      }
    }
    if (self == nullptr) return result;
    lk.unlock();
    clear_wait();
    lk.lock();
    // The lock was let go to clear the wait: another thread may have taken what we saw ready.
    if (result != WaitResult::kReady || pred()) return result;
    lk.unlock();
    publish_wait(w);
    lk.lock();
  }
}

// Sleeps ms in slices, returning early (false) when the calling thread is asked to stop.
bool stoppable_sleep_ms(uint32_t ms);

// A table of objects by id (ids from 1 upwards, never 0 or negative).
template <class T>
class IdTable {
 public:
  int32_t add(std::shared_ptr<T> obj) {
    std::lock_guard<std::mutex> g(mu_);
    for (;;) {
      if (next_ <= 0) next_ = 1;
      int32_t id = next_++;
      if (items_.find(id) == items_.end()) {
        items_[id] = std::move(obj);
        return id;
      }
    }
  }
  std::shared_ptr<T> get(int32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> remove(int32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return nullptr;
    auto obj = it->second;
    items_.erase(it);
    return obj;
  }
  template <class F>
  void for_each(F f) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& kv : items_) f(kv.first, kv.second);
  }
  std::map<int32_t, std::shared_ptr<T>> take_all() {
    std::lock_guard<std::mutex> g(mu_);
    std::map<int32_t, std::shared_ptr<T>> all;
    all.swap(items_);
    return all;
  }

 private:
  std::mutex mu_;
  std::map<int32_t, std::shared_ptr<T>> items_;
  int32_t next_ = 1;
};

// Starts a plain pthread (detached) with at least the minimum stack. -> true on success.
bool start_pthread(void* (*fn)(void*), void* arg, uint32_t stack_size);

// Copies src into dst (size bytes with the terminating zero), cutting it when needed.
void copy_text(char* dst, size_t size, const char* src);

// Copies src to dst through a temporary file renamed over dst. -> 0 or -1.
int32_t install_file(const char* src, const char* dst);

// Log line of the library itself (tag "tav").
void lib_log(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tav
