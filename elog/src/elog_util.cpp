// Process lookup, ring buffer, timers, retried writes and byte order of the event-log engine.
#include "elog/elog_util.h"

#include <android/log.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "board/board_rt.h"

// Supplies the helpers the event-log engine is built on: finding and signalling processes by name,
// a byte ring shared between threads, timers, writes that are retried, and byte-order conversion.
// Process calls read the status files below g_elog_proc_root and walk the ids found. The ring
// keeps its indexes and flags under a semaphore, and has to be initialised before use and released
// after it. Timers live in one shared service, which createTimer starts on first use; a timer is
// created, then set, and runs its callback on a separate thread.
const char* g_elog_engine_tag = "kt-elog";
const char* g_elog_proc_root = "/proc";
int (*g_elog_kill)(pid_t, int) = kill;

// Text beyond 1023 characters is cut off. The finished line is passed on through "%s", so a
// percent sign in it is not read as a format again.
void elog_engine_log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  __android_log_print(ANDROID_LOG_DEBUG, g_elog_engine_tag, "%s", buf);
}

namespace {

// The ring's own lines go out without a tag.
void ring_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ring_log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  __android_log_print(ANDROID_LOG_DEBUG, "", "%s", buf);
}

// Walks a looked-up list, logging each id; visit(id) returns false to end the walk early.
// Result: -1 when the lookup failed, 1 when visit ended it, 0 at the end of the list.
template <class Visit>
int walk_pids(const char* name, Visit visit) {
  // One place is taken by the closing zero, so at most 127 processes are visited.
  int32_t pids[128];
  if (find_pid_by_name(name, pids, 128) != 0) {
    elog_engine_log("cal find_pid_by_name, return error.");
    return -1;
  }
  for (int i = 0; pids[i] != 0; ++i) {
    elog_engine_log("process(%s) pid is: %d, i:%d.", name, pids[i], i);
    if (pids[i] < 1) {
      elog_engine_log("getted pid(%d) is not valid.", pids[i]);
      continue;
    }
    if (!visit(pids[i])) return 1;
  }
  return 0;
}

}  // namespace

void elog_sleep_ms(uint32_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remaining time in ts, so the loop goes on with the rest
  // and does not start over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- Process lookup ------------------------------------------------------------------------

int find_pid_by_name(const char* name, int32_t* pids, int count) {
  if (!name || !name[0] || !pids || count <= 1) {
    elog_engine_log("find_pid_by_name invalid parameter.");
    return -1;
  }
  pids[0] = 0;
  DIR* dir = opendir(g_elog_proc_root);
  if (!dir) {
    printf("cannot open /proc\n");
    return -1;
  }
  int n = 0;
  struct dirent* e;
  while (n < count - 1 && (e = readdir(dir)) != nullptr) {
    if (strcmp(e->d_name, "..") == 0) continue;
    // Only the entries that start with a digit belong to processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    long id = strtol(e->d_name, nullptr, 10);
    if (id == 0) continue;
    char path[512];
    snprintf(path, sizeof(path), "%s/%s/status", g_elog_proc_root, e->d_name);
    FILE* f = fopen(path, "r");
    // A process can end between the directory read and this open; it is then just passed over.
    if (!f) continue;
    char line[512];
    char* got = fgets(line, 511, f);
    fclose(f);
    if (!got) continue;
    char word[512];
    // The first line of a status file looks like "Name: foo": the label is skipped and the next
    // word taken. A name with a space is therefore compared by its first word only.
    if (sscanf(line, "%*s %511s", word) != 1) continue;
    if (strcmp(word, name) == 0) pids[n++] = static_cast<int32_t>(id);
  }
  pids[n] = 0;
  closedir(dir);
  return 0;
}

// Signals the processes one after another and stops at the first failure, so those behind it get
// no signal. Returns 0 when all were reached, and also when no process has that name.
int send_signal_by_name(const char* name, int signo) {
  if (!name || !name[0]) {
    elog_engine_log("find_pid_by_name invalid parameter.");
    return -1;
  }
  int ret = walk_pids(name, [signo](int32_t pid) {
    if (g_elog_kill(pid, signo) == 0) {
      elog_engine_log("send signal OK. pid:%d, signo:%u.", pid, static_cast<unsigned>(signo));
      return true;
    }
    int err = errno;
    elog_engine_log("send signal error:%d-%s. pid:%d, signo:%u.", err, strerror(err), pid,
                    static_cast<unsigned>(signo));
    return false;
  });
  return ret == 0 ? 0 : -1;
}

int isProgramRunning(const char* name) {
  if (!name || !name[0]) {
    elog_engine_log("isProgramRunning invalid parameter.");
    return -1;
  }
  // The first valid id ends the walk with 1, which becomes 0 for running. A walk that reaches the
  // end becomes -2 for not found, and a failed lookup -1.
  int ret = walk_pids(name, [](int32_t) { return false; });
  return ret < 0 ? -1 : ret == 1 ? 0 : -2;
}

// ---- Ring buffer ---------------------------------------------------------------------------

int32_t initializeRingBuf(RingBuf* ring, uint32_t capacity) {
  if (!ring || capacity == 0) {
    ring_log("invalid parameter");
    return ELOG_ERR_INVALID_PARAM;
  }
  ring->capacity = capacity;
  ring->read_index = 0;
  ring->write_index = 0;
  __atomic_store_n(&ring->empty, static_cast<uint32_t>(1), __ATOMIC_RELEASE);
  __atomic_store_n(&ring->full, static_cast<uint32_t>(0), __ATOMIC_RELEASE);
  ring->buffer = static_cast<uint8_t*>(malloc(capacity));
  // The semaphore does not exist yet at this point. The null buffer marks that: reads and writes
  // refuse the ring, and releaseRingBuf leaves the semaphore alone.
  if (!ring->buffer) {
    ring_log("malloc memmory fail(%d)", static_cast<int>(capacity));
    return ELOG_ERR_NO_MEMORY;
  }
  sem_init(&ring->lock, 0, 1);
  ring_log("initializeRingBuf success");
  return 0;
}

// Takes no lock, so no other thread may still use the ring. A second call finds the buffer null
// and does nothing.
int32_t releaseRingBuf(RingBuf* ring) {
  if (!ring) {
    ring_log("invalid parameter");
    return ELOG_ERR_INVALID_PARAM;
  }
  if (ring->buffer) {
    free(ring->buffer);
    ring->buffer = nullptr;
    sem_destroy(&ring->lock);
  }
  return 0;
}

namespace {

void ring_lock(RingBuf* ring) {
  while (sem_wait(&ring->lock) != 0 && errno == EINTR) {
  }
}

// Copies n bytes from src into the ring at the write index, wrapping once; the caller has
// checked that they fit.
void ring_put(RingBuf* ring, const uint8_t* src, uint32_t n) {
  // With capacity 10, write index 8 and n = 5, two bytes go to 8 and 9, three to 0 to 2, and the
  // index becomes 3.
  uint32_t first = ring->capacity - ring->write_index;
  if (first > n) first = n;
  memcpy(ring->buffer + ring->write_index, src, first);
  memcpy(ring->buffer, src + first, n - first);
  __atomic_store_n(&ring->write_index, (ring->write_index + n) % ring->capacity, __ATOMIC_RELEASE);
}

// Mirror of ring_put: the caller holds the lock and has limited n to the bytes held.
void ring_get(RingBuf* ring, uint8_t* dst, uint32_t n) {
  uint32_t first = ring->capacity - ring->read_index;
  if (first > n) first = n;
  memcpy(dst, ring->buffer + ring->read_index, first);
  memcpy(dst + first, ring->buffer, n - first);
  __atomic_store_n(&ring->read_index, (ring->read_index + n) % ring->capacity, __ATOMIC_RELEASE);
}

}  // namespace

// Stores as much as fits and returns that count, which can be less than len and is 0 on a full
// ring. It never waits for room, so the caller has to deal with the rest.
int32_t writeRingBuf(RingBuf* ring, const uint8_t* src, uint32_t len) {
  if (!ring || !src || len == 0 || !ring->buffer) {
    ring_log("invalid parameter");
    return ELOG_ERR_INVALID_PARAM;
  }
  ring_lock(ring);
  // Right in both cases that follow: a full ring is not empty, and otherwise at least one byte is
  // stored, since len and the room are both above 0.
  __atomic_store_n(&ring->empty, static_cast<uint32_t>(0), __ATOMIC_RELEASE);
  if (ring->full) {
    sem_post(&ring->lock);
    return 0;
  }
  uint32_t held = ring->write_index >= ring->read_index
                      ? ring->write_index - ring->read_index
                      : ring->write_index + ring->capacity - ring->read_index;
  // Indexes equal and not full: the ring was empty (the flag was cleared just above).
  uint32_t room = ring->capacity - held;
  uint32_t n = len < room ? len : room;
  ring_put(ring, src, n);
  // At least one byte has just gone in, so equal indexes can only mean that the ring is full.
  __atomic_store_n(&ring->full, static_cast<uint32_t>(ring->write_index == ring->read_index ? 1 : 0), __ATOMIC_RELEASE);
  sem_post(&ring->lock);
  return static_cast<int32_t>(n);
}

// Returns at most len bytes and does not wait for more; 0 means that the ring was empty.
int32_t readRingBuf(RingBuf* ring, uint8_t* dst, uint32_t len) {
  if (!ring || !dst || len == 0 || !ring->buffer) {
    ring_log("invalid parameter");
    return ELOG_ERR_INVALID_PARAM;
  }
  ring_lock(ring);
  // Kept before the flag is cleared, because with equal indexes it alone shows that capacity bytes
  // are held, and not none.
  bool was_full = ring->full != 0;
  __atomic_store_n(&ring->full, static_cast<uint32_t>(0), __ATOMIC_RELEASE);
  if (ring->empty) {
    sem_post(&ring->lock);
    return 0;
  }
  uint32_t held = was_full ? ring->capacity
                  : ring->write_index >= ring->read_index
                      ? ring->write_index - ring->read_index
                      : ring->write_index + ring->capacity - ring->read_index;
  uint32_t n = len < held ? len : held;
  ring_get(ring, dst, n);
  // At least one byte has just been taken out, so equal indexes now mean empty.
  __atomic_store_n(&ring->empty, static_cast<uint32_t>(ring->read_index == ring->write_index ? 1 : 0), __ATOMIC_RELEASE);
  sem_post(&ring->lock);
  return static_cast<int32_t>(n);
}

// Reads flags and indexes without the lock, so while other threads use the ring the result is only
// an estimate. With capacity 10, read index 8 and write index 3 it is 5.
int32_t getRingBufDataLen(const RingBuf* ring) {
  if (!ring) return ELOG_ERR_INVALID_PARAM;
  uint32_t empty = __atomic_load_n(&ring->empty, __ATOMIC_ACQUIRE);
  uint32_t full = __atomic_load_n(&ring->full, __ATOMIC_ACQUIRE);
  uint32_t r = __atomic_load_n(&ring->read_index, __ATOMIC_ACQUIRE);
  uint32_t w = __atomic_load_n(&ring->write_index, __ATOMIC_ACQUIRE);
  if (empty) return 0;
  if (full) return static_cast<int32_t>(ring->capacity);
  if (r < w) return static_cast<int32_t>(w - r);
  return static_cast<int32_t>(w + ring->capacity - r);
}

int32_t getRingBufFreeLen(const RingBuf* ring) {
  if (!ring) return ELOG_ERR_INVALID_PARAM;
  return static_cast<int32_t>(ring->capacity) - getRingBufDataLen(ring);
}

int32_t isRingBufEmpty(const RingBuf* ring) {
  if (!ring) return ELOG_ERR_INVALID_PARAM;
  return static_cast<int32_t>(__atomic_load_n(&ring->empty, __ATOMIC_ACQUIRE));
}

int32_t isRingBufFull(const RingBuf* ring) {
  if (!ring) return ELOG_ERR_INVALID_PARAM;
  return static_cast<int32_t>(__atomic_load_n(&ring->full, __ATOMIC_ACQUIRE));
}

// ---- Timers --------------------------------------------------------------------------------
// One service thread keeps the armed timers and sleeps until the next one is due (not at all
// while none is armed); each expiry runs its callback on a new thread of its own, so a
// callback that blocks delays no other timer.

namespace {

struct TimerEntry {
  intptr_t id;
  elog_timer_cb cb;
  // Has a meaning only while armed is true.
  std::chrono::steady_clock::time_point due;
  // Zero marks a timer that fires once.
  uint32_t interval_ms;
  bool armed;
};

struct TimerService {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TimerEntry> timers;
  // Ids only count up and are not given out again, so a late call with the id of a deleted timer
  // cannot hit a newer one.
  intptr_t next_id = 1;
  bool started = false;
};

// Lives for the whole process: its thread never ends, so it is never destroyed.
TimerService& timer_service() {
  static TimerService* s = new TimerService;
  return *s;
}

// The timer whose expiry the calling thread runs (-1 on other threads).
thread_local intptr_t t_firing_timer = -1;

// Carries one expiry to its thread. It is allocated on the heap because the timer loop goes on
// while the new thread starts.
struct Firing {
  elog_timer_cb cb;
  intptr_t id;
};

void* run_timer_callback(void* arg) {
  Firing* f = static_cast<Firing*>(arg);
  // Set before the callback runs, so that elog_timer_firing can tell the callback which timer it
  // belongs to.
  t_firing_timer = f->id;
  elog_timer_cb cb = f->cb;
  delete f;
  cb();
  return nullptr;
}

// Holds the lock except while waiting on the condition, so the list cannot change during a pass.
// After each wake-up all timers are looked at again, which makes early or needless wake-ups
// harmless.
void* timer_loop(void*) {
  TimerService& s = timer_service();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    bool have_next = false;
    std::chrono::steady_clock::time_point next;
    for (TimerEntry& t : s.timers) {
      if (!t.armed) continue;
      if (t.due <= now) {
        pthread_t th;
        Firing* f = new Firing{t.cb, t.id};
        if (board::create_thread(&th, run_timer_callback, f) == 0) {
          pthread_detach(th);
        } else {
          // No thread took over the record, so it is freed here. That expiry is lost, but a
          // periodic timer is still set for its next one.
          delete f;
        }
        if (t.interval_ms) {
          // Counted from now and not from the old due time, so a late wake-up is not made up for:
          // a period of 100 due at 1000 but seen at 1030 is next due at 1130.
          t.due = now + std::chrono::milliseconds(t.interval_ms);
        } else {
          t.armed = false;
          continue;
        }
      }
      if (!have_next || t.due < next) next = t.due;
      have_next = true;
    }
    if (have_next) {
      s.cv.wait_until(lock, next);
    } else {
      s.cv.wait(lock);
    }
  }
  return nullptr;
}

// The caller must hold the lock, and the pointer is good only that long, since adding or erasing a
// timer can move the entries.
TimerEntry* find_timer(TimerService& s, intptr_t id) {
  for (TimerEntry& t : s.timers) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

}  // namespace

elog_timer_slot elog_timer_firing(void) { return t_firing_timer; }

// Adds a timer that does not run until setTimer arms it. A timer still in the slot is deleted
// first, before the lock is taken, as deleteTimer takes the same lock. If the service thread
// cannot start, the slot keeps -1.
void createTimer(elog_timer_slot* slot, elog_timer_cb cb) {
  if (!slot || !cb) return;
  if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != -1) deleteTimer(slot);
  TimerService& s = timer_service();
  intptr_t id;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.started) {
      pthread_t th;
      int err = board::create_thread(&th, timer_loop, nullptr);
      if (err != 0) {
        elog_engine_log("timer_create, error: %d - %s", err, strerror(err));
        return;
      }
      pthread_detach(th);
      s.started = true;
    }
    id = s.next_id++;
    s.timers.push_back(TimerEntry{id, cb, {}, 0, false});
  }
  __atomic_store_n(slot, id, __ATOMIC_RELEASE);
  elog_engine_log("createTimer success, timerId[%d]", static_cast<int>(id));
}

// Arms the timer or, if it is armed already, replaces its due time. Mode 2 repeats at the given
// interval; other modes fire once, and so does mode 2 with 0 milliseconds.
void setTimer(elog_timer_slot* slot, int32_t msec, int32_t mode) {
  intptr_t id = slot ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : -1;
  TimerService& s = timer_service();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    TimerEntry* t = id == -1 ? nullptr : find_timer(s, id);
    if (!t || msec < 0) {
      elog_engine_log("invalid parameter.timerId:%d; timeMSec:%d.", static_cast<int>(id), msec);
      return;
    }
    t->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
    t->interval_ms = mode == 2 ? static_cast<uint32_t>(msec) : 0;
    t->armed = true;
  }
  // The loop may be asleep until a later timer, or with no end at all, so it has to wake and work
  // out the next due time.
  s.cv.notify_all();
  elog_engine_log("setTimer success, timerId[%d], timeMSec:%d. ", static_cast<int>(id), msec);
}

// Does not wait for a callback that has already been started; it may still run after the return,
// so what it uses must stay valid.
void deleteTimer(elog_timer_slot* slot) {
  if (!slot) return;
  // The exchange lets only one of several concurrent callers get the id and erase the timer.
  intptr_t id = __atomic_exchange_n(slot, static_cast<intptr_t>(-1), __ATOMIC_ACQ_REL);
  if (id == -1) return;
  elog_engine_log("delete timer.timerId:%d.", static_cast<int>(id));
  TimerService& s = timer_service();
  std::lock_guard<std::mutex> lock(s.mu);
  for (size_t i = 0; i < s.timers.size(); ++i) {
    if (s.timers[i].id == id) {
      s.timers.erase(s.timers.begin() + static_cast<long>(i));
      break;
    }
  }
}

// ---- Retried writes ------------------------------------------------------------------------

int32_t writeDeviceData(int fd, const uint8_t* buf, uint32_t len) {
  if (fd < 1) {
    elog_engine_log("fd(%d) is not valid.", fd);
    return -1;
  }
  if (!buf) {
    elog_engine_log("buf_ptr is null");
    return -1;
  }
  if (len == 0) {
    elog_engine_log("buf_len(%d) is not valid.", static_cast<int>(len));
    return -1;
  }
  for (int i = 0; i < 100; ++i) {
    ssize_t n = write(fd, buf, len);
    if (n >= 0 && static_cast<uint32_t>(n) == len) return 0;
    // Goes on behind the part already taken: after 60 of 100 bytes, the next try sends the last
    // 40. Errors other than the two below are simply tried again.
    if (n > 0) {
      buf += n;
      len -= static_cast<uint32_t>(n);
    } else if (n < 0 && (errno == EBADF || errno == EIO)) {
      // The device is gone (closed, or its other side hung up): retrying cannot help.
      int err = errno;
      elog_engine_log("write to device failure error:%d-%s. len_tmp:%d, fd:%d.", err, strerror(err),
                      static_cast<int>(len), fd);
      errno = err;
      return -1;
    }
    elog_sleep_ms(10);
  }
  // A write that never finished is a failure: the caller must not take it as sent.
  elog_engine_log("write to device failure (timeout) len_tmp:%d, fd:%d.", static_cast<int>(len), fd);
  errno = ETIMEDOUT;
  return -1;
}

// Like writeDeviceData, but with 10 tries on a stdio stream. On failure part of the block may
// already be in the file, since short writes are continued and not undone.
int32_t writeFileData(FILE* fp, const uint8_t* buf, uint32_t len) {
  if (!fp) {
    elog_engine_log("fpis NULL.");
    return -1;
  }
  if (!buf) {
    elog_engine_log("buf_ptr is null");
    return -1;
  }
  if (len == 0) {
    elog_engine_log("buf_len(%d) is not valid.", static_cast<int>(len));
    return -1;
  }
  for (int i = 0; i < 10; ++i) {
    size_t n = fwrite(buf, 1, len, fp);
    if (n == 0) {
      int err = errno;
      elog_engine_log("write to file failure error:%d-%s. fp:%p.", err, strerror(err),
                      static_cast<void*>(fp));
      // Drops the stream's error mark, so that the next try starts afresh.
      clearerr(fp);
    }
    buf += n;
    len -= static_cast<uint32_t>(n);
    if (len == 0) {
      // Flushing after each block keeps it from lingering in the stdio buffer.
      fflush(fp);
      return 0;
    }
    elog_sleep_ms(10);
  }
  elog_engine_log("write to file failure (timeout) len_tmp:%u, fp:%p.", len, static_cast<void*>(fp));
  return -1;
}

// ---- Byte order ----------------------------------------------------------------------------

void elog_put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Works by shifts, so the result does not depend on the host's byte order or on the alignment of
// p: 0x12345678 becomes 12 34 56 78.
void elog_put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void elog_put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void elog_put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t elog_get_le32(const uint8_t* p) {
  // The top byte is widened to unsigned first; as a plain int, a value from 0x80 up would be
  // shifted into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t elog_get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
uint16_t elog_get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t elog_get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
