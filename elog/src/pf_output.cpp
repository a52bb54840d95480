// Protocol-frame output of the pfm channel: a thread re-reads the pfm stream frame by frame;
// blocks marked special go to files of their own, everything else to the pfm channel files.
#include <errno.h>
#include <semaphore.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "board/board_rt.h"
#include "dump/dump_log.h"
#include "dump_util.h"
#include "elog/elog_cfg.h"
#include "elog/elog_engine.h"
#include "elog/elog_file.h"
#include "support/pub_util.h"

// Takes pfm bytes from a producer through a ring buffer and has a thread sort them into files.
// elog_pf_output_put fills the ring and posts the semaphore; the thread drains it into
// ElogPfSplitter, which passes each piece to save_data_to_pf_file with a special flag and a module
// id. elog_pf_output_start must come before any put, and elog_pf_output_stop ends the thread
// before it frees the ring. While g_elog_started is 0 the thread leaves the data in the ring, so
// whoever sets it should follow with elog_pf_output_wake.
uint32_t g_elog_started = 0;

namespace {

// A null fp means the file is not open; save_special opens it at the first data. path is rebuilt
// at each open.
struct Special {
  const char* name;
  char path[256];
  FILE* fp;
};
Special g_special[3] = {{"binary_data.bin", {0}, nullptr}, {"ip_data.bin", {0}, nullptr}, {"", {0}, nullptr}};

RingBuf g_ring;
// The ring's fill level is read from several fields: the producer's room check and the
// consumer's read are kept apart, so the room is never judged from a half-updated ring.
std::mutex g_ring_guard;
sem_t g_ring_sem;  // posted by the producer, so the thread sleeps while the ring is empty
pthread_t g_thread = 0;
uint32_t g_running = 0;
uint8_t g_input[ELOG_PF_CHUNK];

// A signal that interrupts the wait is ignored unless a stop was requested. The caller tests the
// ring again after each return, so an extra post costs one more turn of its loop.
void wait_data() {
  while (sem_wait(&g_ring_sem) != 0 && errno == EINTR) {
    if (pub_util_thread_stop_requested()) return;
  }
}

ElogPfSplitter g_ResponseData(save_data_to_pf_file);

void* handle_treat_output_pf_loop(void*) {
  pub_util_init_thread_signal();
  log_debug_msg("handle_treat_output_pf_loop");
  log_debug_msg("start to save data to pf-relation file");
  int32_t ret = 0;
  while (!pub_util_thread_stop_requested()) {
    if (!__atomic_load_n(&g_elog_started, __ATOMIC_ACQUIRE) || isRingBufEmpty(&g_ring)) {
      wait_data();
      continue;
    }
    // The ring's bytes are taken in bulk; the splitter keeps a head that is not yet whole.
    int32_t n;
    {
      std::lock_guard<std::mutex> lock(g_ring_guard);
      n = readRingBuf(&g_ring, g_input, sizeof(g_input));
    }
    if (n <= 0) continue;
    // Runs outside the lock, so slow file writes do not hold up the producer.
    ret = g_ResponseData.feed(g_input, static_cast<uint32_t>(n));
    if (ret != 0) break;
  }
  if (ret == 0) return nullptr;  // asked to stop: the owner joins this thread
  log_debug_msg("save_data_to_pf_relation_file return error(%d)", ret);
  log_debug_msg("stop to save data to pf-relation file\r\n");
  pthread_t self = pthread_self();
  // After a write error nobody may be waiting to join this thread. If g_thread still holds its id,
  // the thread clears it and detaches itself; elog_pf_output_stop then reads 0 and does not try to
  // end it again.
  if (__atomic_compare_exchange_n(&g_thread, &self, static_cast<pthread_t>(0), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    pthread_detach(self);
  }
  // A failed write is treated as fatal for the whole process, not just for this output.
  kill(getpid(), SIGTERM);
  return nullptr;
}

int32_t write_pf_special_fixed_data(uint32_t t, const uint8_t* d, uint32_t n) {
  if (t >= 3) {
    log_debug_msg("invalid parameter: byte_type%d", static_cast<int>(t));
    return -101;
  }
  return writeFileData(g_special[t].fp, d, n) == 0 ? 0 : -100;
}

int32_t save_special(const uint8_t* d, uint32_t n, uint32_t t) {
  if (!g_special[t].fp) {
    int32_t ret = openPfSpecialLogFile(t);
    if (ret != 0) {
      log_debug_msg("openPfSpecialLogFile return:%d, byte_type:%d.", ret, static_cast<int>(t));
      return ret;
    }
  }
  int32_t ret = elog_save_limited(
      g_special[t].fp, d, n, [t](const uint8_t* p, uint32_t k) { return write_pf_special_fixed_data(t, p, k); },
      [t]() { return openPfSpecialLogFile(t); }, "write_pf_special_fixed_data return error, will stop logging");
  if (ret != 0) log_debug_msg("save_pf_special_data error return:%d, byte_type:%d.", ret, static_cast<int>(t));
  return ret;
}

}  // namespace

// Phase 1 collects the 9-byte message head, phase 2 extends it by a 10-byte block head, and phases
// 3, 4 and 5 copy payload. Only phase 4 marks its data as special.
void ElogPfSplitter::reset() {
  memset(head_, 0, sizeof(head_));
  have_ = load_len_ = receiving_len_ = module_id_ = 0;
  msg_type_ = 0;
  phase_ = 1;
}

// fail is a format string and must take two ints, the sink's result and the length. Any sink error
// becomes -1, which ends feed and then the thread.
int32_t ElogPfSplitter::save(const uint8_t* d, uint32_t n, int special, const char* fail) {
  if (n == 0) return 0;
  int32_t ret = sink_(d, n, special, module_id_);
  if (ret != 0) {
    log_debug_msg(fail, ret, static_cast<int>(n));
    return -1;
  }
  return 0;
}

// Fills head_ up to the given total and moves the caller's data and len forward. With 4 bytes
// held, a target of 9 and 3 available, it takes 3 and returns false; the next call needs 2 more.
// False means the input is used up.
bool ElogPfSplitter::collect_head(uint32_t upto, const uint8_t** data, uint32_t* len) {
  uint32_t k = upto - have_ < *len ? upto - have_ : *len;
  memcpy(head_ + have_, *data, k);
  have_ += k;
  *data += k;
  *len -= k;
  return have_ == upto;
}

// Input may be cut anywhere, since the phase, the partial head and the payload count survive
// between calls. After an error the position is not restored, so reset is needed before feeding
// again.
int32_t ElogPfSplitter::feed(const uint8_t* data, uint32_t len) {
  while (len > 0) {
    if (phase_ == 1 && have_ == 0) {
      // Bytes before a message head are kept, in order, as plain data.
      const void* sync = memchr(data, 0xB9, len);
      uint32_t n = sync ? static_cast<uint32_t>(static_cast<const uint8_t*>(sync) - data) : len;
      while (n > 0) {
        uint32_t k = n < ELOG_PF_CHUNK ? n : ELOG_PF_CHUNK;
        const char* fail = k == ELOG_PF_CHUNK ? "write not match data error 111!!! return value = %d write_len = %d"
                                              : "write not match data error 222!!! return value = %d write_len = %d";
        if (save(data, k, 0, fail) != 0) return -1;
        data += k;
        len -= k;
        n -= k;
      }
      if (!sync) return 0;
      head_[0] = 0xB9;
      have_ = 1;
      ++data;
      --len;
      continue;
    }
    if (phase_ == 1) {
      if (!collect_head(9, &data, &len)) return 0;
      msg_type_ = head_[6];
      load_len_ = elog_get_be16(head_ + 7);
      receiving_len_ = 0;
      module_id_ = 0;
      // A type-17 message too short for its block head is taken as a plain one.
      if (msg_type_ == 17 && load_len_ >= 10) {
        // have_ stays at 9, so the block head lands directly behind the message head. Both are
        // then saved as one 19-byte piece in the same file.
        phase_ = 2;
        continue;
      }
      have_ = 0;
      if (save(head_, 9, 0, "write error!!! return value = %d write_len = %d") != 0) return -1;
      // An empty payload goes straight back to the next message head.
      phase_ = load_len_ > 0 ? 3 : 1;
      continue;
    }
    if (phase_ == 2) {
      if (!collect_head(19, &data, &len)) return 0;
      have_ = 0;
      module_id_ = elog_get_be32(head_ + 9 + 4);
      // Byte 18, the last of the block head, decides the target: 0 sends the heads and the payload
      // to a special file, any other value to the channel files.
      phase_ = head_[9 + 9] == 0 ? 4 : 5;
      if (save(head_, 19, phase_ == 4, "write error!!! return value = %d write_len = %d") != 0) return -1;
      // The block head counts as payload. A load length of 50 leaves 40 bytes to copy, and one of
      // exactly 10 is already complete, so the next message head follows.
      receiving_len_ += 10;
      if (receiving_len_ >= load_len_) phase_ = 1;
      continue;
    }
    // Each piece is limited by the message's rest, the chunk size and the input at hand. With a
    // load length of 100, 10 received and 30 bytes left, 30 are saved and 60 remain for the next
    // feed.
    uint32_t want = load_len_ - receiving_len_;
    if (want > ELOG_PF_CHUNK) want = ELOG_PF_CHUNK;
    if (want > len) want = len;
    if (save(data, want, phase_ == 4, "write error!!! return value = %d write_len = %d") != 0) return -1;
    receiving_len_ += want;
    data += want;
    len -= want;
    if (receiving_len_ >= load_len_) phase_ = 1;
  }
  return 0;
}

// Opens a fresh file for the type, closing the current one and shifting backups first. The open is
// tried 100 times with 200 ms between tries, so a lasting failure blocks the caller for about 20
// seconds before -118 is returned.
int32_t openPfSpecialLogFile(uint32_t t) {
  if (t > 2) {
    log_debug_msg("invalid parameter(byte_type:%d).", static_cast<int>(t));
    return -1;
  }
  Special& s = g_special[t];
  if (s.fp) {
    fflush(s.fp);
    fclose(s.fp);
    s.fp = nullptr;
  }
  std::string path = std::string(g_elog_treat[ELOG_PFM].elog_output_sub_folder) + s.name;
  // The limit leaves room for the final zero in path, and the backups are shifted under the same
  // shortened name.
  if (path.size() > 254) path.resize(254);
  memset(s.path, 0, sizeof(s.path));
  memcpy(s.path, path.data(), path.size());
  uint32_t n = g_elog_cfg.m_circle_files;
  // The full file is kept as path.1, earlier ones move up to path.N.
  if (n != 0) elog_shift_backups(path, ".", n);
  for (int i = 0; i < 100; ++i) {
    s.fp = fopen(s.path, "wb+");
    if (s.fp) return 0;
    int err = errno;
    log_debug_msg("open log file(%s) error: errno(%d-%s)\n", s.path, err, strerror(err));
    if (i < 99) usleep(200000);
  }
  log_debug_msg("can not open log file \"%s\" during %d times.", s.path, 100);
  return -118;
}

// The sink given to the splitter. Among special blocks, module 437 goes to the second file and
// every other module to the first.
int32_t save_data_to_pf_file(const uint8_t* data, uint32_t len, int special, uint32_t module_id) {
  if (!data || len == 0) {
    log_debug_msg("invalid parameter.");
    return -1;
  }
  if (!special) return save_data_to_file(data, len, ELOG_PFM);
  return save_special(data, len, module_id == 437 ? 1 : 0);
}

// Only forgets the pointers and closes nothing, so open files must go through
// elog_pf_special_close beforehand.
void elog_pf_special_reset(void) {
  for (Special& s : g_special) {
    s.fp = nullptr;
    memset(s.path, 0, sizeof(s.path));
  }
}

void elog_pf_special_close(void) {
  for (Special& s : g_special) {
    if (s.fp) fclose(s.fp);
    s.fp = nullptr;
  }
}

// The splitter, the ring and the semaphore must be ready before the thread starts, as it uses them
// at once. If the thread cannot be created they are released again and g_running stays 0.
int32_t elog_pf_output_start(void) {
  g_ResponseData.reset();
  if (initializeRingBuf(&g_ring, ELOG_PF_RING_SIZE) != 0) {
    log_debug_msg("Memory malloc failed for pf-output-ring!!");
    return -1;
  }
  sem_init(&g_ring_sem, 0, 0);
  pthread_t t;
  int err = board::create_thread(&t, handle_treat_output_pf_loop, nullptr);
  if (err != 0) {
    log_debug_msg("pthread_create() handle_treat_output_pf_loop fail: %d", err);
    sem_destroy(&g_ring_sem);
    releaseRingBuf(&g_ring);
    return -1;
  }
  __atomic_store_n(&g_thread, t, __ATOMIC_RELEASE);
  __atomic_store_n(&g_running, 1u, __ATOMIC_RELEASE);
  return 0;
}

void elog_pf_output_wake(void) {
  // The semaphore exists only while g_running is set, so a wake outside that time is dropped.
  if (elog_pf_output_running()) sem_post(&g_ring_sem);
}

int elog_pf_output_running(void) { return __atomic_load_n(&g_running, __ATOMIC_ACQUIRE) != 0; }

void elog_pf_output_stop(void) {
  if (!elog_pf_output_running()) return;
  pthread_t t = __atomic_load_n(&g_thread, __ATOMIC_ACQUIRE);
  bool stopped = true;
  // An id of 0 means the thread has already ended by itself, and a thread cannot join itself; in
  // both cases it counts as stopped.
  if (t != 0 && !pthread_equal(t, pthread_self())) stopped = pub_util_kill_thread(&g_thread) == 0;
  log_debug_msg(" kt_elog_deinit 444.");
  elog_pf_special_close();
  // A thread that did not end still uses the ring; it is left to the ending process.
  if (stopped) {
    // Cleared before the semaphore is destroyed, so a later wake no longer posts to it.
    __atomic_store_n(&g_running, 0u, __ATOMIC_RELEASE);
    sem_destroy(&g_ring_sem);
    releaseRingBuf(&g_ring);
  }
}

// Returns 0 even when data is dropped, so the caller cannot tell from the result. When room is
// short the lock is released before the 10 ms pause, which gives the thread a chance to drain the
// ring.
int32_t elog_pf_output_put(const uint8_t* data, uint32_t len) {
  std::unique_lock<std::mutex> lock(g_ring_guard);
  if (isRingBufFull(&g_ring)) {
    lock.unlock();
    log_debug_msg("pf_output_ring_buf buff FULL ");
    usleep(10000);
    return 0;
  }
  int32_t room = getRingBufFreeLen(&g_ring);
  // A block is stored only if it fits whole, so with 100 bytes free a block of 150 is dropped. An
  // empty ring skips this test, as waiting could not win more room; a short write is then logged
  // below.
  if (!isRingBufEmpty(&g_ring) && room < static_cast<int32_t>(len)) {
    lock.unlock();
    log_debug_msg("write_pf_output_ring_buf not enough nTmp:%d. data_len:%d.", room, static_cast<int>(len));
    usleep(10000);
    return 0;
  }
  int32_t w = writeRingBuf(&g_ring, data, len);
  lock.unlock();
  if (w != static_cast<int32_t>(len)) {
    log_debug_msg("to write_pf_output_ring_buf. loss data. write_len:%d, data_len:%d.", w, static_cast<int>(len));
  }
  sem_post(&g_ring_sem);
  return 0;
}
