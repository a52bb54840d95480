// Threads, semaphores, mutexes, queues, memory and assertions of the OS-abstraction library.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "os_internal.h"
#include "tav/tav_os.h"

// Implements threads, semaphores, mutexes and queues as reference-counted objects that callers
// reach through integer ids. A call looks its object up, keeps a shared reference and then works
// under the object's own mutex, so a delete can take the id away while others still wait. Blocking
// calls go through stoppable_wait, which publishes the waitable in the thread's record; stop and
// wake requests set a flag there first and then signal whatever the thread sleeps on. Locks are
// taken in the order record lock, then waitable mutex.
std::atomic<uint32_t> kt_tav_exit_flag{0};

// Priorities by entry: the service threads run at 0xC0 unless an entry says otherwise.
// Entry 44 is the NV writer, 45 and 46 the multiplexer receive and send threads.
const uint32_t g_pf_task_pri_tbl[TP_OS_PRI_TBL_SIZE] = {
    0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0,
    0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0,
    0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0,
    0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0,
    0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0,
    0xC0, 0xC0, 0xC0, 0xC0, 0xC4, 0xC8, 0xC8, 0xC0,
    0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0,
    0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0,
};
static_assert(sizeof(g_pf_task_pri_tbl) / sizeof(g_pf_task_pri_tbl[0]) == TP_OS_PRI_TBL_SIZE,
              "priority table size");

namespace tav {
namespace {

IdTable<ThreadRec>& threads() {
  // Never destroyed: threads of the layer may still use it while the process exits.
  static auto* table = new IdTable<ThreadRec>();
  return *table;
}

// Keeps the calling thread's record alive even after its id has left the table; empty for threads
// that were neither created nor registered here.
thread_local std::shared_ptr<ThreadRec> t_self;

// Carries a counted reference into the new thread, so the record survives a delete that comes
// before the thread has begun to run.
struct StartArg {
  std::shared_ptr<ThreadRec> rec;
};

void* thread_main(void* p) {
  // The new thread owns the start argument from here and frees it on return.
  std::unique_ptr<StartArg> start(static_cast<StartArg*>(p));
  std::shared_ptr<ThreadRec> rec = start->rec;
  t_self = rec;
  if (!rec->name.empty()) {
    // Thread names on Linux hold 15 characters and the terminating zero; a longer name would be
    // refused, so it is cut first.
    char short_name[16];
    copy_text(short_name, sizeof(short_name), rec->name.c_str());
    pthread_setname_np(pthread_self(), short_name);
  }
  rec->entry(rec->arg);
  {
    // Setting the flag under the lock keeps tp_os_thread_delete from testing it, seeing false and
    // then missing the notification.
    std::lock_guard<std::mutex> g(rec->lock);
    rec->ended.store(true);
  }
  rec->ended_cv.notify_all();
  t_self.reset();
  return nullptr;
}

}  // namespace

// The pointer is borrowed from the thread's own reference; it is not for keeping beyond the life
// of the thread.
ThreadRec* current_thread() { return t_self.get(); }

// Runs when the last reference goes, so a caller that still holds the record in signal_thread
// cannot find the descriptor closed.
ThreadRec::~ThreadRec() {
  if (wake_fd >= 0) close(wake_fd);
}

bool take_wake(ThreadRec* self) {
  // The exchange hands a request to one wait only; several wakes that arrive before it count as
  // one.
  if (!self->wake_pending.exchange(false)) return false;
  // No lock here: waits call this holding their waitable's mutex, which a waker takes after
  // the record lock. Only the thread itself sets its wake_fd, so it reads it safely.
  if (self->wake_fd >= 0) {
    // One read resets the whole eventfd count, and as the descriptor is non-blocking, an empty one
    // returns at once.
    uint64_t value;
    while (read(self->wake_fd, &value, sizeof(value)) < 0 && errno == EINTR) {
    }
  }
  return true;
}

namespace {

// Tells a thread's waits about a wake-up or stop request: the poll wait through its eventfd,
// a condition-variable wait through the waitable it published.
void signal_thread(ThreadRec& rec) {
  // The record lock keeps wake_fd and the published waitable from changing while they are
  // signalled. The caller must have set its request flag already, or the woken thread would find
  // nothing and sleep on.
  std::lock_guard<std::mutex> g(rec.lock);
  if (rec.wake_fd >= 0) {
    const uint64_t one = 1;
    while (write(rec.wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }
  if (rec.waiting) {
    // A waiter holds this mutex from its flag check until it sleeps. Taking it here means the
    // notification cannot fall between the two and be lost.
    std::lock_guard<std::mutex> wg(rec.waiting->mu);
    rec.waiting->cv.notify_all();
  }
}

// The calling thread's eventfd, made on first use. -> fd or -1.
int own_wake_fd(ThreadRec* self) {
  // signal_thread reads wake_fd under the same lock. If eventfd fails the field stays negative,
  // and the next poll tries again.
  std::lock_guard<std::mutex> g(self->lock);
  if (self->wake_fd < 0) self->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return self->wake_fd;
}

}  // namespace

bool current_stop_requested() {
  ThreadRec* self = t_self.get();
  return self != nullptr && self->stop.load();
}

// Must be called without w->mu held, since signal_thread takes the record lock first and the
// waitable's mutex second; the reverse order could deadlock.
void publish_wait(const std::shared_ptr<Waitable>& w) {
  ThreadRec* self = t_self.get();
  if (self == nullptr) return;
  std::lock_guard<std::mutex> g(self->lock);
  self->waiting = w;
}

void clear_wait() {
  ThreadRec* self = t_self.get();
  if (self == nullptr) return;
  std::lock_guard<std::mutex> g(self->lock);
  self->waiting.reset();
}

bool stoppable_sleep_ms(uint32_t ms) {
  auto w = std::make_shared<Waitable>();
  std::unique_lock<std::mutex> lk(w->mu);
  Deadline deadline(ms);
  // The condition never holds, so the sleep ends by deadline, stop or wake-up. A wake-up cuts it
  // short but still returns true, because it is reported like a time-out.
  return stoppable_wait(w, lk, deadline, true, [] { return false; }) != WaitResult::kStopped;
}

bool start_pthread(void* (*fn)(void*), void* arg, uint32_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Requests below the minimum, zero included, are raised to it.
  size_t stack = stack_size < TP_OS_THREAD_MIN_STACK ? TP_OS_THREAD_MIN_STACK : stack_size;
  pthread_attr_setstacksize(&attr, stack);
  // Nobody joins these threads; for created ones, the end is known from the record's ended flag
  // instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void copy_text(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  if (src == nullptr) src = "";
  // Looks at no more than size - 1 bytes of src, so with size 16 a 20-character name gives 15
  // characters and the zero.
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace tav

using namespace tav;

extern "C" {

// Returns the new id, or -1 on failure. The priority is only recorded for tp_os_thread_info_get;
// it is not applied to the pthread.
int32_t tp_os_thread_create(const char* name, tp_os_thread_entry_t entry, uint32_t priority,
                            uint32_t stack_size, void* arg) {
  if (entry == nullptr) return -1;
  auto rec = std::make_shared<ThreadRec>();
  rec->name = name != nullptr ? name : "";
  rec->priority = priority;
  rec->entry = entry;
  rec->arg = arg;
  int32_t id = threads().add(rec);
  // Set before the thread starts, so its entry can already rely on tp_os_thread_self.
  rec->id = id;
  auto* start = new StartArg{rec};
  if (!start_pthread(thread_main, start, stack_size)) {
    // thread_main never ran, so the argument is still ours to free and the id has to be withdrawn.
    delete start;
    threads().remove(id);
    lib_log(6, "thread %s: create failed", rec->name.c_str());
    return -1;
  }
  return id;
}

int32_t tp_os_thread_self(void) {
  ThreadRec* self = current_thread();
  return self != nullptr ? self->id : -1;
}

// Works for a thread that has ended too, as long as its id has not been deleted.
int32_t tp_os_thread_info_get(int32_t id, tp_os_thread_info_st* info) {
  auto rec = threads().get(id);
  if (rec == nullptr || info == nullptr) return -1;
  memset(info, 0, sizeof(*info));
  info->state = rec->ended.load() ? TP_OS_THREAD_ENDED : TP_OS_THREAD_RUNNING;
  info->priority = rec->priority;
  copy_text(info->name, sizeof(info->name), rec->name.c_str());
  return 0;
}

// Asks the thread to stop and gives it up to two seconds to end. Stopping is cooperative: a thread
// that neither waits nor checks the request runs on, yet its id is removed and 0 returned.
int32_t tp_os_thread_delete(int32_t id) {
  auto rec = threads().get(id);
  if (rec == nullptr) return -1;
  rec->stop.store(true);
  // A thread deleting itself cannot wait for its own end; it only loses its id and keeps the stop
  // flag, which its later waits will see.
  if (rec.get() == current_thread()) {
    threads().remove(id);
    return 0;
  }
  signal_thread(*rec);
  std::unique_lock<std::mutex> lk(rec->lock);
  bool ended = rec->ended_cv.wait_for(lk, std::chrono::seconds(2), [&] { return rec->ended.load(); });
  lk.unlock();
  if (!ended) {
    lib_log(5, "thread %s (%d) did not stop in time; left detached", rec->name.c_str(), id);
  }
  threads().remove(id);
  return 0;
}

int32_t tp_os_thread_stop_requested(void) { return current_stop_requested() ? 1 : 0; }

int32_t tp_os_thread_wake(int32_t id) {
  auto rec = threads().get(id);
  if (rec == nullptr) return -1;
  // The flag stays set if the thread is not waiting now, so its next stoppable wait or poll
  // returns early.
  rec->wake_pending.store(true);
  signal_thread(*rec);
  return 0;
}

int32_t tp_os_thread_poll(struct pollfd* fds, uint32_t count, int32_t timeout_ms) {
  ThreadRec* self = current_thread();
  // The eventfd is made before the flags are checked. A request that comes earlier is seen in the
  // flags, and a later one finds the descriptor to write to.
  const int wake_fd = self != nullptr ? own_wake_fd(self) : -1;
  if (self != nullptr && (self->stop.load() || take_wake(self))) return TP_OS_POLL_WOKEN;
  std::vector<struct pollfd> all(fds, fds + count);
  if (wake_fd >= 0) all.push_back(pollfd{wake_fd, POLLIN, 0});
  const Deadline deadline(timeout_ms);
  for (;;) {
    // Worked out anew on each round, so signals and stale wake-ups do not lengthen the time-out.
    const int wait_ms = deadline.forever ? -1 : deadline.remaining_ms(INT32_MAX);
    const int rc = poll(all.data(), static_cast<nfds_t>(all.size()), wait_ms);
    if (rc < 0 && errno == EINTR) {
      if (deadline.passed()) return 0;
      continue;
    }
    if (rc < 0) return -1;
    if (wake_fd >= 0 && all.back().revents != 0) {
      if (self->stop.load() || take_wake(self)) return TP_OS_POLL_WOKEN;
      // A wake-up already taken by another wait left its count behind: clear it, go on.
      uint64_t value;
      while (read(wake_fd, &value, sizeof(value)) < 0 && errno == EINTR) {
      }
      // Only the eventfd was ready, so the caller has nothing to see yet.
      if (rc == 1) continue;
    }
    for (uint32_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    // The eventfd is left out of the result: with two of the caller's descriptors ready as well,
    // poll gives 3 and the caller gets 2.
    return rc - ((wake_fd >= 0 && all.back().revents != 0) ? 1 : 0);
  }
}

void tp_os_thread_sleep(uint32_t ms) { stoppable_sleep_ms(ms); }

int32_t tp_os_thread_signal_register(void) {
  // Registering twice, or from a thread made by tp_os_thread_create, keeps the existing record.
  if (current_thread() != nullptr) return 0;
  // A thread of its own making: give it a record so that waits can see a stop request.
  auto rec = std::make_shared<ThreadRec>();
  rec->name = "external";
  t_self = rec;
  rec->id = threads().add(rec);
  return 0;
}

// ---- Semaphores ----------------------------------------------------------------------------

}  // extern "C"

namespace {
struct Sema : Waitable {
  std::string name;
  uint32_t count = 0;
  bool deleted = false;
};
IdTable<Sema>& semas() {
  // Never destroyed: threads of the layer may still use it while the process exits.
  static auto* table = new IdTable<Sema>();
  return *table;
}

struct Mutex : Waitable {
  std::string name;
  bool locked = false;
  bool deleted = false;
  // Meaningful only while locked is true; it is not cleared on release.
  pthread_t owner{};
};
IdTable<Mutex>& mutexes() {
  // Never destroyed: threads of the layer may still use it while the process exits.
  static auto* table = new IdTable<Mutex>();
  return *table;
}

struct Queue : Waitable {
  std::string name;
  uint32_t entry_size = 0;
  uint32_t capacity = 0;
  std::deque<std::vector<uint8_t>> entries;
  bool deleted = false;
};
IdTable<Queue>& queues() {
  // Never destroyed: threads of the layer may still use it while the process exits.
  static auto* table = new IdTable<Queue>();
  return *table;
}
// Removes an object from its table and wakes its waiters, which then fail.
template <class T>
int32_t delete_waitable(IdTable<T>& table, int32_t id) {
  // Waiters hold their own references, so the object outlives its removal until the last of them
  // has returned.
  auto obj = table.remove(id);
  if (obj == nullptr) return -1;
  {
    std::lock_guard<std::mutex> g(obj->mu);
    // Set under the mutex so that a waiter cannot test the old value and then sleep through the
    // notification.
    obj->deleted = true;
  }
  obj->cv.notify_all();
  return 0;
}

std::atomic<bool> g_queues_finalized{false};
}  // namespace

extern "C" {

int32_t tp_os_sema_create(const char* name, uint32_t count) {
  auto s = std::make_shared<Sema>();
  s->name = name != nullptr ? name : "";
  s->count = count;
  return semas().add(s);
}

// Takes one unit, waiting if there is none: a negative time-out waits without limit, zero only
// tries. Time-out, stop request, wake-up and deletion all give -1.
int32_t tp_os_sema_get(int32_t id, int32_t timeout_ms) {
  auto s = semas().get(id);
  if (s == nullptr) return -1;
  std::shared_ptr<Waitable> w = s;
  std::unique_lock<std::mutex> lk(s->mu);
  Deadline deadline(timeout_ms);
  WaitResult r = stoppable_wait(w, lk, deadline, true, [&] { return s->count > 0 || s->deleted; });
  if (r != WaitResult::kReady || s->deleted) return -1;
  s->count--;
  return 0;
}

int32_t tp_os_sema_put(int32_t id) {
  auto s = semas().get(id);
  if (s == nullptr) return -1;
  {
    std::lock_guard<std::mutex> g(s->mu);
    // A full counter is refused, as one more would wrap it to zero.
    if (s->deleted || s->count == UINT32_MAX) return -1;
    s->count++;
  }
  s->cv.notify_one();
  return 0;
}

int32_t tp_os_sema_count_get(int32_t id) {
  auto s = semas().get(id);
  if (s == nullptr) return -1;
  std::lock_guard<std::mutex> g(s->mu);
  // Larger counts are capped, so they cannot be mistaken for the -1 of an unknown id.
  return s->count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s->count);
}

int32_t tp_os_sema_delete(int32_t id) { return delete_waitable(semas(), id); }

// ---- Mutexes -------------------------------------------------------------------------------

int32_t tp_os_mutex_create(const char* name, uint32_t flags) {
  (void)flags;
  auto m = std::make_shared<Mutex>();
  m->name = name != nullptr ? name : "";
  return mutexes().add(m);
}

int32_t tp_os_mutex_get(int32_t id, int32_t timeout_ms) {
  auto m = mutexes().get(id);
  if (m == nullptr) return -1;
  std::shared_ptr<Waitable> w = m;
  std::unique_lock<std::mutex> lk(m->mu);
  // Waiting here would block the owner on itself, so a second get fails at once, whatever the
  // time-out.
  if (m->locked && pthread_equal(m->owner, pthread_self())) return -1;  // not recursive
  Deadline deadline(timeout_ms);
  // Not stoppable: a stop or wake-up request does not interrupt this wait, and the request stays
  // pending for a later one.
  WaitResult r = stoppable_wait(w, lk, deadline, false, [&] { return !m->locked || m->deleted; });
  if (r != WaitResult::kReady || m->deleted) return -1;
  m->locked = true;
  m->owner = pthread_self();
  return 0;
}

int32_t tp_os_mutex_put(int32_t id) {
  auto m = mutexes().get(id);
  if (m == nullptr) return -1;
  {
    std::lock_guard<std::mutex> g(m->mu);
    // Only the thread that took the mutex can release it.
    if (!m->locked || !pthread_equal(m->owner, pthread_self())) return -1;
    m->locked = false;
  }
  m->cv.notify_one();
  return 0;
}

int32_t tp_os_mutex_delete(int32_t id) { return delete_waitable(mutexes(), id); }

// ---- Queues --------------------------------------------------------------------------------

int32_t tp_os_queue_init(void) {
  g_queues_finalized.store(false);
  return 0;
}

int32_t tp_os_queue_create(const char* name, uint32_t entry_size, uint32_t entries) {
  // Refuses empty shapes, and any new queue between finalize and the next init.
  if (entry_size == 0 || entries == 0 || g_queues_finalized.load()) return -1;
  auto q = std::make_shared<Queue>();
  q->name = name != nullptr ? name : "";
  q->entry_size = entry_size;
  q->capacity = entries;
  return queues().add(q);
}

// Copies entry_size bytes from entry, so the caller may reuse its memory on return. A full queue
// makes it wait.
int32_t tp_os_queue_send(int32_t id, const void* entry, int32_t timeout_ms) {
  auto q = queues().get(id);
  if (q == nullptr || entry == nullptr) return -1;
  std::shared_ptr<Waitable> w = q;
  std::unique_lock<std::mutex> lk(q->mu);
  Deadline deadline(timeout_ms);
  WaitResult r = stoppable_wait(w, lk, deadline, true,
                                [&] { return q->entries.size() < q->capacity || q->deleted; });
  if (r != WaitResult::kReady || q->deleted) return -1;
  const auto* bytes = static_cast<const uint8_t*>(entry);
  q->entries.emplace_back(bytes, bytes + q->entry_size);
  lk.unlock();
  // Senders and receivers share one condition variable; waking a single thread could pick another
  // sender and leave the receiver asleep.
  q->cv.notify_all();
  return 0;
}

// Takes the oldest entry; buffer must have room for the entry_size given at creation.
int32_t tp_os_queue_receive(int32_t id, void* buffer, int32_t timeout_ms) {
  auto q = queues().get(id);
  if (q == nullptr || buffer == nullptr) return -1;
  std::shared_ptr<Waitable> w = q;
  std::unique_lock<std::mutex> lk(q->mu);
  Deadline deadline(timeout_ms);
  WaitResult r =
      stoppable_wait(w, lk, deadline, true, [&] { return !q->entries.empty() || q->deleted; });
  // Deletion wins over content: entries still queued are not handed out any more.
  if (r != WaitResult::kReady || q->deleted) return -1;
  memcpy(buffer, q->entries.front().data(), q->entry_size);
  q->entries.pop_front();
  lk.unlock();
  q->cv.notify_all();
  return 0;
}

int32_t tp_os_queue_delete(int32_t id) { return delete_waitable(queues(), id); }

int32_t tp_os_queue_finalize(void) {
  g_queues_finalized.store(true);
  // Emptying the table first makes the ids invalid at once, and the queues are then marked without
  // holding the table's lock.
  auto all = queues().take_all();
  for (auto& kv : all) {
    {
      std::lock_guard<std::mutex> g(kv.second->mu);
      kv.second->deleted = true;
    }
    kv.second->cv.notify_all();
  }
  return 0;
}

// ---- Memory and assertions -----------------------------------------------------------------

void* tp_os_mem_malloc(uint32_t size) { return malloc(size == 0 ? 1 : size); }

void tp_os_mem_free(void* ptr) { free(ptr); }

// Only logs the failure; the caller carries on afterwards.
void tp_os_assert_ext(int32_t condition, const char* file, int32_t line) {
  if (condition) return;
  tp_os_str_printf(0, TP_OS_LOG_FATAL, "[OS][ASSERT]: assertion failed at %s:%d\n",
                   file != nullptr ? file : "?", line);
}

}  // extern "C"
