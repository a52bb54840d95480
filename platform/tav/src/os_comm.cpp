// Message service (comm channels, each with its own dispatcher thread) and timers.
#include <string.h>

#include <deque>
#include <map>
#include <vector>

#include "os_internal.h"
#include "tav/tav_os.h"

namespace tav {
namespace {

// Runs callbacks on background threads, for posted messages and for timers. A message is routed by
// its id to a channel, copied into that channel's queue and handled in order on the channel's own
// thread. Timers share one thread, which sleeps until the earliest due time and runs callbacks one
// after another, so a slow callback delays the other timers. Locks are released before user code
// runs, which lets handlers and callbacks call back into these services.
struct Message {
  uint32_t msg_id;
  std::vector<uint8_t> data;  // length bytes plus one zero byte
  uint32_t length;
};

// The name and handler are set before the thread starts and read without the lock; mu guards the
// queue.
struct Channel {
  std::string name;
  tp_comm_msg_handler_t handler = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> fifo;
  int32_t id = -1;
};

// One mutex guards both maps. Several message ids may point to the same channel.
struct CommState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Channel>> by_name;
  std::map<uint32_t, std::shared_ptr<Channel>> by_msg;
  int32_t next_id = 0;
};

CommState& comm() {
  static CommState* state = new CommState();  // lives as long as the dispatcher threads
  return *state;
}

void* dispatcher_main(void* p) {
  // The heap-held shared_ptr carries a reference through the void pointer. This thread frees it;
  // the creator does so only when the thread failed to start.
  auto* holder = static_cast<std::shared_ptr<Channel>*>(p);
  std::shared_ptr<Channel> ch = *holder;
  delete holder;
  // Linux limits thread names to 16 bytes including the final zero, and a longer name would be
  // refused.
  char short_name[16];
  copy_text(short_name, sizeof(short_name), ch->name.c_str());
  pthread_setname_np(pthread_self(), short_name);
  for (;;) {
    Message msg;
    {
      std::unique_lock<std::mutex> lk(ch->mu);
      // The condition also covers a message posted before this thread began to wait, whose notify
      // nobody heard.
      ch->cv.wait(lk, [&] { return !ch->fifo.empty(); });
      msg = std::move(ch->fifo.front());
      ch->fifo.pop_front();
    }
    ch->handler(msg.msg_id, msg.data.data(), msg.length);
  }
  return nullptr;
}

// ---- Timers --------------------------------------------------------------------------------

struct Timer {
  std::string name;
  tp_os_timer_cb_t callback = nullptr;
  void* arg = nullptr;
  uint32_t period_ms = 0;
  bool periodic = false;
  bool armed = false;
  bool deleted = false;
  Clock::time_point due{};
  uint64_t generation = 0;  // changes at every (re)start or stop
};

struct TimerState {
  std::mutex mu;
  std::condition_variable cv;        // wakes the timer thread
  std::condition_variable done_cv;   // a callback finished
  std::map<int32_t, std::shared_ptr<Timer>> timers;
  int32_t next_id = 1;
  bool thread_started = false;
  int32_t running = -1;  // id of the timer whose callback runs now
  pthread_t thread{};
};

TimerState& timer_state() {
  static TimerState* state = new TimerState();
  return *state;
}

void* timer_main(void*) {
  TimerState& ts = timer_state();
  pthread_setname_np(pthread_self(), "tp_os_timer");
  std::unique_lock<std::mutex> lk(ts.mu);
  ts.thread = pthread_self();
  for (;;) {
    std::shared_ptr<Timer> next;
    int32_t next_id = -1;
    for (auto& kv : ts.timers) {
      // With equal due times the strict comparison keeps the first found, which is the lower id,
      // since the map is sorted.
      if (kv.second->armed && (next == nullptr || kv.second->due < next->due)) {
        next = kv.second;
        next_id = kv.first;
      }
    }
    if (next == nullptr) {
      ts.cv.wait(lk);
      continue;
    }
    if (Clock::now() < next->due) {
      // Whatever ended the wait, the search starts over, because a timer may have been restarted,
      // stopped or deleted meanwhile.
      ts.cv.wait_until(lk, next->due);
      continue;
    }
    if (next->periodic && next->period_ms > 0) {
      // Counting from the old due time avoids drift. With period 100 and due 1000, a run at 1030
      // gives 1100; a run at 1250 finds 1100 already past and gives 1350, so missed ticks are not
      // made up.
      next->due += std::chrono::milliseconds(next->period_ms);
      if (next->due < Clock::now()) next->due = Clock::now() + std::chrono::milliseconds(next->period_ms);
    } else {
      // Cleared before the callback runs, so a one-shot timer can restart itself from inside it.
      next->armed = false;
    }
    ts.running = next_id;
    auto cb = next->callback;
    void* arg = next->arg;
    lk.unlock();
    cb(arg);
    lk.lock();
    ts.running = -1;
    ts.done_cv.notify_all();
  }
  return nullptr;
}

}  // namespace
}  // namespace tav

using namespace tav;

extern "C" {

int32_t tp_comm_init(uint32_t mode) {
  (void)mode;
  comm();
  return 0;
}

int32_t tp_comm_channel_create(const char* name, tp_comm_msg_handler_t handler) {
  if (name == nullptr || name[0] == '\0' || handler == nullptr) return -1;
  CommState& cs = comm();
  std::lock_guard<std::mutex> g(cs.mu);
  // A second channel of the same name would replace the first in the map while the first one's
  // thread kept running.
  if (cs.by_name.count(name) != 0) return -1;
  auto ch = std::make_shared<Channel>();
  ch->name = name;
  ch->handler = handler;
  ch->id = cs.next_id;
  auto* holder = new std::shared_ptr<Channel>(ch);
  if (!start_pthread(dispatcher_main, holder, 0)) {
    delete holder;
    return -1;
  }
  cs.by_name[name] = ch;
  // The id is used up only on success, so a failed create leaves no gap.
  return cs.next_id++;
}

int32_t tp_comm_channel_reg_msg(const char* name, uint32_t msg_id) {
  if (name == nullptr) return -1;
  CommState& cs = comm();
  std::lock_guard<std::mutex> g(cs.mu);
  auto it = cs.by_name.find(name);
  if (it == cs.by_name.end()) return -1;
  // Registering an id again moves it to the new channel; messages already queued stay with the old
  // one.
  cs.by_msg[msg_id] = it->second;
  return 0;
}

int32_t tp_comm_channel_post_msg(uint32_t comm_id, uint32_t msg_id, const void* data,
                                 uint32_t length) {
  (void)comm_id;
  if (data == nullptr && length > 0) return -1;
  std::shared_ptr<Channel> ch;
  {
    CommState& cs = comm();
    std::lock_guard<std::mutex> g(cs.mu);
    auto it = cs.by_msg.find(msg_id);
    if (it == cs.by_msg.end()) return -1;
    // The copied reference lets the registry lock go before the payload is allocated and copied.
    ch = it->second;
  }
  Message msg;
  msg.msg_id = msg_id;
  msg.length = length;
  try {
    // The extra zero byte lets a handler read text as a C string and gives it a non-null pointer
    // even for length 0.
    msg.data.resize(static_cast<size_t>(length) + 1, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (length > 0) memcpy(msg.data.data(), data, length);
  {
    std::lock_guard<std::mutex> g(ch->mu);
    ch->fifo.push_back(std::move(msg));
  }
  ch->cv.notify_one();
  return 0;
}

// Only registers the timer; it does not run until tp_os_timer_restart arms it. Bit 0 of flags
// makes it periodic.
int32_t tp_os_timer_create(const char* name, tp_os_timer_cb_t callback, void* arg,
                           uint32_t period_ms, uint32_t flags) {
  if (callback == nullptr) return -1;
  TimerState& ts = timer_state();
  std::lock_guard<std::mutex> g(ts.mu);
  if (!ts.thread_started) {
    if (!start_pthread(timer_main, nullptr, 0)) return -1;
    ts.thread_started = true;
  }
  auto t = std::make_shared<Timer>();
  t->name = name != nullptr ? name : "";
  t->callback = callback;
  t->arg = arg;
  t->period_ms = period_ms;
  t->periodic = (flags & 1u) != 0;
  int32_t id = ts.next_id++;
  if (ts.next_id <= 0) ts.next_id = 1;
  ts.timers[id] = t;
  return id;
}

// A value of 0 uses the stored period. Another value replaces the period of a periodic timer but
// applies just once to a one-shot: created with 1000 and restarted with 200, it fires after 200,
// and a later restart with 0 waits 1000 again.
int32_t tp_os_timer_restart(int32_t id, uint32_t ms) {
  TimerState& ts = timer_state();
  {
    std::lock_guard<std::mutex> g(ts.mu);
    auto it = ts.timers.find(id);
    if (it == ts.timers.end()) return -1;
    auto& t = it->second;
    uint32_t after = ms != 0 ? ms : t->period_ms;
    if (ms != 0 && t->periodic) t->period_ms = ms;
    t->due = Clock::now() + std::chrono::milliseconds(after);
    t->armed = true;
    t->generation++;
  }
  // The timer thread may be asleep until a later due time and must search again.
  ts.cv.notify_all();
  return 0;
}

// Does not wait for a callback that is already running, unlike tp_os_timer_delete.
int32_t tp_os_timer_stop(int32_t id) {
  TimerState& ts = timer_state();
  {
    std::lock_guard<std::mutex> g(ts.mu);
    auto it = ts.timers.find(id);
    if (it == ts.timers.end()) return -1;
    it->second->armed = false;
    it->second->generation++;
  }
  ts.cv.notify_all();
  return 0;
}

// When called from another thread, the callback has finished by the time this returns, so its arg
// can then be released. The caller must not hold a lock that the callback needs, or both would
// wait forever.
int32_t tp_os_timer_delete(int32_t id) {
  TimerState& ts = timer_state();
  std::unique_lock<std::mutex> lk(ts.mu);
  auto it = ts.timers.find(id);
  if (it == ts.timers.end()) return -1;
  it->second->armed = false;
  it->second->deleted = true;
  ts.timers.erase(it);
  // Wait for a callback of this timer that runs now, unless we are that callback.
  if (!pthread_equal(pthread_self(), ts.thread)) {
    ts.done_cv.wait(lk, [&] { return ts.running != id; });
  }
  lk.unlock();
  ts.cv.notify_all();
  return 0;
}

}  // extern "C"
