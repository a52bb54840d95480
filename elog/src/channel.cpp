// Modem log channels: the channel table, open and close of a channel, its three workers
// (device -> downlink ring, ring -> parser -> handler, uplink ring -> device) and the phy
// channels' dump-flag words.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "elog/elog_engine.h"
#include "support/pub_util.h"

// Runs the modem log channels, whose whole state lives in this shared table.
// elog_pc_log_list_reset has to run first, as it sets the empty marks and the thread entries that
// open_elog relies on. An open builds the device descriptor, semaphores, rings, buffers and three
// workers, then sets catch_log, which lets the workers move data. Bytes from the device pass
// through one ring to the parser and the registered handler; bytes from elog_queue_uplink pass
// through the other ring to the device. Worker errors, timer expiries and callers all end a
// channel through close_locked.
pc_log_st listPcLog[ELOG_CHANNELS + 1];

namespace {

// One statistics timer serves the whole table: an open creates it when this slot holds -1, and the
// callback walks the channels itself.
elog_timer_slot g_stat_timer = -1;
// While this is null, downlink blocks are still taken from the ring and parsed, but handed to
// nobody.
elog_downlink_fn g_downlink = nullptr;

// Open, close and the uplink queue of a channel run one at a time, whichever thread calls
// them (owner, timer thread or worker), so nothing is freed twice or used after its free.
pthread_mutex_t g_op_lock[ELOG_CHANNELS] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                            PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                            PTHREAD_MUTEX_INITIALIZER};
// Every write towards the modem holds its channel's lock for a whole message or block, so the
// start thread, the uplink worker and a timer never interleave bytes on a device.
pthread_mutex_t g_write_lock[ELOG_CHANNELS] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                               PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                               PTHREAD_MUTEX_INITIALIZER};
// Counts the closes of each channel: a worker or timer of an earlier opening leaves it alone.
uint32_t g_session[ELOG_CHANNELS];

// Holds a channel's operation lock for a scope, so early returns release it too. The mutex is not
// recursive: code that already holds it must call close_locked, because close_elog would wait for
// itself.
struct OpLock {
  explicit OpLock(uint32_t index) : mu(&g_op_lock[index]) { pthread_mutex_lock(mu); }
  ~OpLock() { pthread_mutex_unlock(mu); }
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;
  pthread_mutex_t* mu;
};

// Declared early because the timer handler and the workers above its definition close channels
// while they hold the lock.
int32_t close_locked(uint32_t index);

const char* const kDefaultDev[ELOG_CHANNELS] = {"/dev/ykn9", "/dev/ykn10", "/dev/TPC0", "/dev/TPC1",
                                                "/dev/ykn9"};
const char* const kNames[ELOG_CHANNELS] = {"pf", "hls", "phy0", "phy1", "pfm"};

// The acquire read pairs with the release in store: a worker that sees catch_log at 1 also sees
// the buffers and parse states set up before it.
template <class T>
T load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
// The value has its own type parameter and is cast to the field's type, so a plain literal such as
// 0 or 1 can be stored in fields of different widths.
template <class T, class V>
void store(T* p, V v) {
  __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELEASE);
}

// Both timers lead to the same full close; log_stop only selects the slot to compare and the text
// to log.
void timeout_handler(uint32_t index, bool log_stop) {
  pc_log_st* r = &listPcLog[index];
  const elog_timer_slot fired = elog_timer_firing();
  // The slot has to be compared under the lock. Without it, a close and a new open could run
  // between the comparison and close_locked, and the old expiry would shut the new opening.
  OpLock lock(index);
  // A close deletes the channel's timers and a new arm replaces them: an expiry whose timer
  // is no longer in its slot belongs to a channel already closed, and does nothing.
  if (fired == -1 || load(log_stop ? &r->log_stop_timer : &r->req_response_timer) != fired) return;
  if (log_stop) {
    elog_engine_log("log-stop timeout. time:%d seconds.type_id:%d", 1, static_cast<int>(index));
  } else {
    elog_engine_log("req-response timeout. time:%d seconds.type_id:%d", 2, static_cast<int>(index));
  }
  close_locked(index);
}

// Timer callbacks take no argument, so the channel number is fixed at compile time; fill_entries
// puts the matching instance into each record.
template <uint32_t I>
void log_stop_cb() { timeout_handler(I, true); }
template <uint32_t I>
void req_response_cb() { timeout_handler(I, false); }

// Reads with atomic loads and without the operation lock, so a long open or close does not hold up
// the timer. Neither open nor close clears the totals, so they run on across reopenings.
void stat_cb() {
  for (int i = 0; i < ELOG_CHANNELS; ++i) {
    pc_log_st* r = &listPcLog[i];
    if (load(&r->catch_log) == 1) {
      elog_engine_log("up total:%u; down total:%u, index:%d.", load(&r->up_total),
                      load(&r->down_total), i);
    }
  }
}

// ---- Dump-flag words of the phy channels ---------------------------------------------------


int32_t at_modem_get_ext_info_pl_dump_flag(uint32_t index, uint32_t* out, uint32_t kind) {
  // The flag word is read at an offset of the channel's own modem descriptor. elog_init_for_phy
  // must have filled the two addresses first; kind 0 selects the pl address and kind 1 the pl1
  // address.
  pc_log_st* r = &listPcLog[index];
  if (r->fd_modem < 0) {
    elog_engine_log("listPcLog[%d].fd_modem(%d) is not valid, index:%d.", static_cast<int>(index),
                    r->fd_modem, static_cast<int>(index));
    return ELOG_ERR_INVALID_PARAM;
  }
  // kind is unsigned, so this single test also turns away a negative number passed by a caller.
  if (kind > 1) {
    elog_engine_log("pl_name(%d) is not valid.", static_cast<int>(kind));
    return ELOG_ERR_INVALID_PARAM;
  }
  off_t addr = kind == 0 ? r->pl_dump_flag_addr : r->pl1_dump_flag_addr;
  ssize_t n = pread(r->fd_modem, out, sizeof(*out), addr);
  // A short read counts as a failure as well. The output may then be partly filled, so callers use
  // it only after a return of 0.
  if (n != static_cast<ssize_t>(sizeof(*out))) {
    int err = errno;
    elog_engine_log("read fd_modem fail, ret:%d, error:%d-%s.", static_cast<int>(n), err, strerror(err));
    return ELOG_ERR_DEVICE;
  }
  return 0;
}

// Counterpart of the getter with the same checks and address choice. It writes the four bytes of
// value in the host's byte order, and pwrite leaves the descriptor's file position alone.
int32_t at_modem_set_ext_info_pl_dump_flag(uint32_t index, uint32_t value, uint32_t kind) {
  pc_log_st* r = &listPcLog[index];
  if (r->fd_modem < 0) {
    elog_engine_log("listPcLog[%d].fd_modem(%d) is not valid, index:%d.", static_cast<int>(index),
                    r->fd_modem, static_cast<int>(index));
    return ELOG_ERR_INVALID_PARAM;
  }
  if (kind > 1) {
    elog_engine_log("pl_name(%d) is not valid.", static_cast<int>(kind));
    return ELOG_ERR_INVALID_PARAM;
  }
  off_t addr = kind == 0 ? r->pl_dump_flag_addr : r->pl1_dump_flag_addr;
  ssize_t n = pwrite(r->fd_modem, &value, sizeof(value), addr);
  if (n != static_cast<ssize_t>(sizeof(value))) {
    int err = errno;
    elog_engine_log("write fd_modem fail, ret:%d, error:%d-%s.", static_cast<int>(n), err, strerror(err));
    return ELOG_ERR_DEVICE;
  }
  return 0;
}

// Runs after each block received on a phy channel and sets the channel's flag word to 1 only if it
// is 0. For example, PHY0 reading 0 writes 1, while PHY0 reading 1 or 0xED writes nothing. A
// non-zero return ends the receive worker, which closes the channel.
int32_t treat_phy_feedback(uint32_t index) {
  uint32_t kind = index == ELOG_PHY0 ? 0 : 1;
  uint32_t word = 0;
  int32_t ret = at_modem_get_ext_info_pl_dump_flag(index, &word, kind);
  if (ret != 0) {
    elog_engine_log("at_modem_get_ext_info_pl_dump_flag return fail, ret:%d.", ret);
    return ELOG_ERR_DEVICE;
  }
  // Only logged here: 0xED is not 0, so the test further down leaves the word as it is.
  if (word == 0xED) {
    elog_engine_log("at_modem_get_ext_info_pl_dump_flag get 0xed index:%d, kind:%d.",
                    static_cast<int>(index), static_cast<int>(kind));
  }
  // PHY1 also depends on the kind 0 word, the one PHY0 handles. If that word is 0xED, PHY1 returns
  // without writing, even when its own word is 0.
  if (index == ELOG_PHY1) {
    uint32_t pl = 0;
    ret = at_modem_get_ext_info_pl_dump_flag(index, &pl, 0);
    if (ret != 0) {
      elog_engine_log("at_modem_get_ext_info_pl_dump_flag 111 return fail, ret:%d.", ret);
      return ELOG_ERR_DEVICE;
    }
    if (word == 0xED) {
      elog_engine_log("at_modem_get_ext_info_pl_dump_flag first get 0xed index:%d.",
                      static_cast<int>(index));
    }
    if (pl == 0xED) return 0;
  }
  if (word != 0) return 0;
  ret = at_modem_set_ext_info_pl_dump_flag(index, 1, kind);
  if (ret != 0) {
    elog_engine_log("at_modem_set_ext_info_pl_dump_flag return fail, ret:%d.", ret);
    return ELOG_ERR_DEVICE;
  }
  return 0;
}

// Tries ten times with 20 ms between tries, so a missing device costs about 180 ms plus the open
// calls. On failure *fd is not written, and the caller's -1 stays in place.
int32_t open_device(const char* path, int32_t* fd) {
  for (int i = 1; i <= 10; ++i) {
    // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    int f = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (f >= 0) {
      *fd = f;
      return 0;
    }
    // errno is copied at once, because the log call may change it before strerror uses it.
    int err = errno;
    if (i < 10) {
      elog_engine_log("failed to open device %s,error:%d-%s \n", path, err, strerror(err));
      elog_sleep_ms(20);
    } else {
      elog_engine_log("failed to open device %s,error:%d-%s. circle times:%d\n", path, err,
                      strerror(err), 10);
    }
  }
  return ELOG_ERR_DEVICE;
}

// Opens the modem device and asks it for both flag addresses. After a failed ioctl the descriptor
// stays in the record; open_elog then goes through open_fail, whose close gives it back.
int32_t elog_init_for_phy(uint32_t index) {
  if (index != ELOG_PHY0 && index != ELOG_PHY1) return ELOG_ERR_INVALID_PARAM;
  pc_log_st* r = &listPcLog[index];
  // A descriptor left in the record is closed before the field is overwritten; otherwise it would
  // leak.
  if (r->fd_modem != -1) {
    elog_engine_log("listPcLog[%d].fd_modem is not -1, will close it", static_cast<int>(index));
    close(r->fd_modem);
    r->fd_modem = -1;
  }
  if (open_device("/dev/modem", &r->fd_modem) != 0) return ELOG_ERR_DEVICE;
  // The first element selects the request, and the answer comes back in the second: 3 gives the pl
  // address, 4 the pl1 address.
  uint32_t arg[3] = {3, 0, 0};
  if (elog_modem_ioctl(r->fd_modem, ELOG_MODEM_IOCTL, arg) != 0) {
    int err = errno;
    elog_engine_log("failed to get READ_INFO_PL_DUMP_FLAG_ADDR,ioctl---error:%d-%s.", err, strerror(err));
    return ELOG_ERR_DEVICE;
  }
  r->pl_dump_flag_addr = arg[1];
  // The array is used again, so the selector is changed and the first answer cleared before the
  // second call.
  arg[0] = 4;
  arg[1] = 0;
  if (elog_modem_ioctl(r->fd_modem, ELOG_MODEM_IOCTL, arg) != 0) {
    int err = errno;
    elog_engine_log("failed to get READ_INFO_PL1_DUMP_FLAG_ADDR,ioctl---error:%d-%s.", err, strerror(err));
    return ELOG_ERR_DEVICE;
  }
  r->pl1_dump_flag_addr = arg[1];
  elog_engine_log("index:%d g_pl_dump_flag_addr:%d. g_pl1_dump_flag_addr:%d.", static_cast<int>(index),
                  static_cast<int>(r->pl_dump_flag_addr), static_cast<int>(r->pl1_dump_flag_addr));
  return 0;
}

// ---- Workers -------------------------------------------------------------------------------

// One step of a worker: 0 to go on, non-zero to leave.
int32_t receive_log_data(pc_log_st* r) {
  // Moves at most one block from the device to the downlink ring. Space is checked before the
  // read, so when the ring is crowded the bytes stay in the device instead of being read and
  // dropped.
  if (!r->receive_buf) {
    elog_engine_log("temp-buff is null ");
    return -1;
  }
  if (isRingBufFull(&r->gDataRingBuf)) {
    elog_engine_log("buff FULL ");
    elog_sleep_ms(10);
    return 0;
  }
  int32_t room = getRingBufFreeLen(&r->gDataRingBuf);
  // A ring that holds data must have more than one block free; exactly one block still waits. An
  // empty ring passes whatever its free length is, so this test cannot hold up the reader forever.
  if (!isRingBufEmpty(&r->gDataRingBuf) && room <= static_cast<int32_t>(ELOG_BLOCK)) {
    elog_engine_log("receive_log_data not enough nTmp:%d. index:%d.", room, static_cast<int>(r->index));
    elog_sleep_ms(10);
    return 0;
  }
  ssize_t n = read(load(&r->fd), r->receive_buf, ELOG_BLOCK);
  if (n > 0) {
    __atomic_add_fetch(&r->down_total, static_cast<uint32_t>(n), __ATOMIC_RELAXED);
    int32_t w = writeRingBuf(&r->gDataRingBuf, r->receive_buf, static_cast<uint32_t>(n));
    // Bytes the ring did not take are logged and not tried again. A negative result also differs
    // from n and lands here.
    if (w != n) {
      elog_engine_log("to gDataRingBuf. loss data. write_len:%d, recv_len:%d. index:%d", w,
                      static_cast<int>(n), static_cast<int>(r->index));
    }
    // Posted after the ring write, so the downlink worker wakes to data that is already there.
    // Posting before it could wake the worker to an empty ring.
    sem_post(&r->down_data_sem);
    if ((r->index == ELOG_PHY0 || r->index == ELOG_PHY1) && treat_phy_feedback(r->index) != 0) return -1;
    return 0;
  }
  // The pause keeps a device that reports end of data from turning this worker into a busy loop.
  if (n == 0) {
    elog_engine_log("readed empty data. index:%d", static_cast<int>(r->index));
    elog_sleep_ms(10);
    return 0;
  }
  // An interrupting signal or a device with nothing ready is no failure. Returning 0 brings the
  // worker back to its loop condition, where a stop request is noticed before the next read.
  if (errno == EINTR || errno == EAGAIN) return 0;
  elog_engine_log("read failure(errno=%d),  dev(%s), will restart wrp.", errno, r->dev_name);
  // Any other read error ends the process, not just the channel. The manager process is signalled
  // first, then this process sends itself SIGTERM.
  send_signal_by_name("kt-wrp-manager", SIGUSR2);
  kill(getpid(), SIGTERM);
  // The process is ending; this worker waits for its stop.
  while (!pub_util_thread_stop_requested()) pause();
  return 0;
}

// Takes up to one block from a ring: the byte count, or 0 when there was nothing (after
// waiting for the ring's producer to post, or a short pause when a read gave nothing).
int32_t take_block(RingBuf* ring, sem_t* data_sem, uint8_t* buf) {
  // buf must hold ELOG_BLOCK bytes, which is what open_elog allocates for both callers.
  if (isRingBufEmpty(ring)) {
    // Returns 0 after the wait even if data has arrived, so the worker checks for a stop before
    // taking it. Posts can pile up when blocks are taken without waiting; a surplus one only
    // causes an extra pass, since the ring is looked at again.
    sem_wait(data_sem);
    return 0;
  }
  int32_t n = readRingBuf(ring, buf, ELOG_BLOCK);
  if (n <= 0) {
    elog_engine_log("readed data's len is zero from buffer.");
    elog_sleep_ms(5);
    return 0;
  }
  return n;
}

// Blocks are cut by ring length, not by message borders, so the parser keeps its state in the
// record from one call to the next.
int32_t downlink_step(pc_log_st* r) {
  int32_t n = take_block(&r->gDataRingBuf, &r->down_data_sem, r->down_read_buf);
  if (n == 0) return 0;
  // A parse failure is only logged; the handler still receives the unchanged block.
  int32_t ret = parse_pc_log(ELOG_DIR_DOWN, r, r->down_read_buf, static_cast<uint32_t>(n));
  if (ret != 0) elog_engine_log("parse_pc_log failure return:%d", ret);
  if (g_downlink) {
    // The handler gets a pointer to the worker's own buffer, which the next block overwrites, so
    // it must copy what it wants to keep. A non-zero result makes the worker leave and close the
    // channel.
    ret = g_downlink(r->down_read_buf, static_cast<uint32_t>(n), r->index);
    if (ret != 0) {
      int err = errno;
      elog_engine_log("treat downlink data failure error:%d-%s. index:%d.", err, strerror(err),
                      static_cast<int>(r->index));
      return -1;
    }
  }
  return 0;
}

// The block leaves the ring before it is written, so a failed write does not put it back. up_total
// grows only after the whole block went out.
int32_t uplink_step(pc_log_st* r) {
  int32_t n = take_block(&r->up_ring, &r->up_data_sem, r->up_read_buf);
  if (n == 0) return 0;
  if (elog_write_device(r, r->up_read_buf, static_cast<uint32_t>(n)) != 0) {
    int err = errno;
    elog_engine_log("write to cp failure error:%d-%s. index:%d.", err, strerror(err),
                    static_cast<int>(r->index));
    return -1;
  }
  __atomic_add_fetch(&r->up_total, static_cast<uint32_t>(n), __ATOMIC_RELAXED);
  return 0;
}

enum WorkerKind { kReceive, kDownlink, kUplink };

// Gives the address of the thread field, not its value, because the callers exchange or store it
// atomically.
pthread_t* slot_of(pc_log_st* r, WorkerKind k) {
  return k == kReceive ? &r->receive_thread : k == kDownlink ? &r->downlink_thread : &r->uplink_thread;
}

// Common body of the three workers. It repeats one step at a time until the channel is stopped or
// a step fails; a normal stop leaves the thread joinable, while a failure may make the thread
// close the channel itself.
void worker_loop(uint32_t index, WorkerKind kind) {
  pc_log_st* r = &listPcLog[index];
  pub_util_init_thread_signal();
  char name[64];
  snprintf(name, sizeof(name), "%s_%s_%s", kind == kReceive ? "receive" : "treat", kNames[index],
           kind == kReceive ? "log_proc" : kind == kDownlink ? "buf_proc" : "up_buf_proc");
  if (kind == kReceive && load(&r->fd) < 1) {
    elog_engine_log("fd(%d) is not valid", load(&r->fd));
    return;
  }
  // Remembers which opening this thread belongs to. If it starts at 3 and a close raises the count
  // to 4, a later error of this thread no longer touches the channel.
  const uint32_t session = load(&g_session[index]);
  elog_engine_log("start %s", name);
  bool failed = false;
  while (load(&r->initialised) && !pub_util_thread_stop_requested()) {
    // Workers are started before the open is complete, so they poll here every 10 ms until
    // catch_log becomes 1. A close sets it back to 0, which keeps them from starting further steps
    // while they are being stopped.
    if (load(&r->catch_log) != 1) {
      elog_sleep_ms(10);
      continue;
    }
    int32_t ret = kind == kReceive ? receive_log_data(r) : kind == kDownlink ? downlink_step(r) : uplink_step(r);
    if (ret != 0) {
      elog_engine_log(kind == kReceive ? "receive_log_data return error(%d)"
                                       : "transfer_log_data return error(%d)", ret);
      failed = true;
      break;
    }
  }
  if (!failed) return;  // asked to stop: the owner joins this thread
  elog_engine_log("stop %s", name);
  // Leaving on an error. When the slot still names this thread nobody is stopping it: it
  // detaches itself and closes the channel fully (release request while catching, catch_log
  // 0, the record reusable), so the owner never waits on a half-open channel. Otherwise a
  // close is already stopping it and joins it.
  pthread_t self = pthread_self();
  if (!__atomic_compare_exchange_n(slot_of(r, kind), &self, static_cast<pthread_t>(0), false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return;
  }
  pthread_detach(pthread_self());
  OpLock lock(index);
  // While this thread waited for the lock, another one may have closed the channel and opened it
  // again. The changed session number then keeps the new opening alive.
  if (load(&g_session[index]) == session) close_locked(index);
}

template <uint32_t I, WorkerKind K>
void* worker_entry(void*) {
  // The thread is created with a null argument; channel and kind come from the template
  // parameters.
  worker_loop(I, K);
  return nullptr;
}

template <uint32_t I>
void fill_entries(pc_log_st* r) {
  // The channel number must be a compile-time constant here, which is why the reset calls this
  // once per channel instead of in its loop.
  r->receive_worker = worker_entry<I, kReceive>;
  r->downlink_worker = worker_entry<I, kDownlink>;
  r->uplink_worker = worker_entry<I, kUplink>;
  r->log_stop_cb = log_stop_cb<I>;
  r->req_response_cb = req_response_cb<I>;
}

// Stops and joins a worker. The slot is taken first, so a worker leaving on an error at the
// same time sees it empty and leaves the join to this call. False when the worker did not
// end within the bounded wait (it may still use the channel's rings and buffers).
bool stop_worker(pthread_t* slot) {
  pthread_t t = __atomic_exchange_n(slot, static_cast<pthread_t>(0), __ATOMIC_ACQ_REL);
  // An empty slot means no worker was started or somebody else has taken it. A thread cannot join
  // itself, so its own id is passed over.
  if (t == 0 || pthread_equal(t, pthread_self())) return true;
  int ret = pub_util_kill_thread(&t);
  // 10000 nanoseconds, a pause of 10 microseconds.
  struct timespec ts = {0, 10000};
  nanosleep(&ts, nullptr);
  if (ret != 0) {
    elog_engine_log("worker %lu did not stop: %d", static_cast<unsigned long>(t), ret);
    return false;
  }
  return true;
}

void free_buffers(pc_log_st* r) {
  // Addresses of the fields are collected so that the record's pointers themselves become null. A
  // second call, or a call after an open that failed halfway, then frees only null pointers, which
  // does nothing.
  uint8_t** bufs[4] = {&r->down_read_buf, &r->receive_buf, &r->up_read_buf, &r->up_spare_buf};
  for (uint8_t** b : bufs) {
    free(*b);
    *b = nullptr;
  }
}

// Undoes a half-finished open with the normal close. open_elog has already set closed to 0, so the
// close is not skipped, and catch_log is still 0, so no release request goes to the modem.
int32_t open_fail(uint32_t index, int32_t code) {
  close_locked(index);
  elog_engine_log("open_elog failure\n");
  return code;
}

// fail_text is used as a format and needs exactly one %d. The error number is the return value of
// pthread_create, which does not report through errno.
int32_t start_worker(pc_log_st* r, WorkerKind k, elog_worker_fn fn, const char* fail_text) {
  pthread_t t;
  int err = pthread_create(&t, nullptr, fn, nullptr);
  if (err != 0) {
    elog_engine_log(fail_text, err);
    return ELOG_ERR_DEVICE;
  }
  // The thread may already be running before its slot is filled. It does no step until catch_log
  // is 1, so the slot is set by the time its error path compares it.
  __atomic_store_n(slot_of(r, k), t, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

// Overwrites thread ids, buffer pointers and descriptors without releasing them, so it may run
// only while no channel is open. The extra record at the end of the table is just zeroed.
void elog_pc_log_list_reset(void) {
  memset(listPcLog, 0, sizeof(listPcLog));
  for (uint32_t i = 0; i < ELOG_CHANNELS; ++i) {
    pc_log_st* r = &listPcLog[i];
    // 0 is a valid descriptor, so the zeroed fields need -1 to mean none; the timer slots below
    // follow the same rule.
    r->fd = -1;
    r->fd_modem = -1;
    r->log_stop_timer = -1;
    r->req_response_timer = -1;
    r->index = i;
    snprintf(r->dev_name, sizeof(r->dev_name), "%s", kDefaultDev[i]);
    elog_parse_reset(r);
    r->initialised = 1;
  }
  fill_entries<0>(&listPcLog[0]);
  fill_entries<1>(&listPcLog[1]);
  fill_entries<2>(&listPcLog[2]);
  fill_entries<3>(&listPcLog[3]);
  fill_entries<4>(&listPcLog[4]);
  g_stat_timer = -1;
}

void elog_set_catch_mode(uint32_t mode) {
  for (int i = 0; i < ELOG_CHANNELS; ++i) listPcLog[i].catch_mode = mode;
}

void elog_set_modem_restarting(uint32_t flag) {
  for (int i = 0; i < ELOG_CHANNELS; ++i) store(&listPcLog[i].modem_restarting, flag);
}

// name need not be terminated within len. At most 159 bytes are taken: len 200 is cut to 159, and
// len 4 with "abcdef" gives "abcd". The field is cleared first, so nothing of a longer earlier
// name remains.
int32_t elog_set_filter_name(uint32_t index, const char* name, uint32_t len) {
  if (!name || len == 0 || index >= ELOG_CHANNELS) {
    ELOG_FAIL_LINE(ELOG_ERR_INVALID_PARAM);
    return ELOG_ERR_INVALID_PARAM;
  }
  size_t n = strnlen(name, len < 159 ? len : 159);
  memset(listPcLog[index].filter_path, 0, sizeof(listPcLog[index].filter_path));
  memcpy(listPcLog[index].filter_path, name, n);
  return 0;
}

// An empty name keeps the device already set. The names are read by open_elog, so a channel that
// is open keeps its device until it is opened again.
int32_t elog_dev_info_reset(const elog_dev_info_st* names) {
  elog_engine_log("elog_dev_info_reset start.");
  if (!names) {
    elog_engine_log("dev_info is NULL \r\n");
    return ELOG_ERR_INVALID_PARAM;
  }
  auto set = [](uint32_t i, const char* v) {
    snprintf(listPcLog[i].dev_name, sizeof(listPcLog[i].dev_name), "%.99s", v);
  };
  // The trace device serves two channels, so one name sets both.
  if (names->trace[0]) {
    set(ELOG_PFM, names->trace);
    elog_engine_log("trace pfm dev name is %s .", listPcLog[ELOG_PFM].dev_name);
    set(ELOG_PF, names->trace);
    elog_engine_log("trace dev name is %s .", listPcLog[ELOG_PF].dev_name);
  }
  if (names->tt[0]) {
    set(ELOG_HLS, names->tt);
    elog_engine_log("hls dev name is %s .", listPcLog[ELOG_HLS].dev_name);
  }
  if (names->pl0[0]) {
    set(ELOG_PHY0, names->pl0);
    elog_engine_log("pl0 dev name is %s .", listPcLog[ELOG_PHY0].dev_name);
  }
  if (names->pl1[0]) {
    set(ELOG_PHY1, names->pl1);
    elog_engine_log("pl1 dev name is %s .", listPcLog[ELOG_PHY1].dev_name);
  }
  return 0;
}

// A later call replaces the handler, and null is refused, so it cannot be removed here. Register
// before open_elog: starting the workers makes the pointer visible to them.
int32_t elog_reg_downlink_handle_func(elog_downlink_fn handler) {
  if (!handler) {
    elog_engine_log("invalid parameter.");
    return -1;
  }
  if (g_downlink) elog_engine_log("re-register the handle function of downlink.");
  g_downlink = handler;
  elog_engine_log("elog_reg_downlink_handle_func end");
  return 0;
}

int32_t open_elog(uint32_t index) {
  if (index >= ELOG_CHANNELS) return ELOG_ERR_INVALID_PARAM;
  pc_log_st* r = &listPcLog[index];
  OpLock lock(index);
  elog_engine_log("try to open device \"%s\". index:%d.", r->dev_name, static_cast<int>(index));
  // Opening a channel that is already catching succeeds and changes nothing, so callers may repeat
  // the call.
  if (load(&r->catch_log) == 1) {
    elog_engine_log("device \"%s\" is catching ", r->dev_name);
    return 0;
  }
  // Timers armed after the last close (by a worker of that opening) end here.
  deleteTimer(&r->log_stop_timer);
  deleteTimer(&r->req_response_timer);
  // These flags are reset before the first step that can fail. With closed left at 1, the close in
  // open_fail would return at once and leave the partly opened channel behind.
  store(&r->is_rcv_release_req, 0);
  store(&r->access_confirmed, 0);
  store(&r->closed, 0);
  int32_t fd = -1;
  if (open_device(r->dev_name, &fd) != 0) return ELOG_ERR_DEVICE;
  store(&r->fd, fd);
  // Drops bytes left in both directions before this opening. On a device that is not a terminal
  // the call fails, and the open goes on.
  tcflush(fd, TCIOFLUSH);
  elog_engine_log("opened device \"%s\". fd:%d.", r->dev_name, fd);
  if (index == ELOG_PHY0 || index == ELOG_PHY1) {
    int32_t ret = elog_init_for_phy(index);
    if (ret != 0) {
      elog_engine_log("failed to init phy-relate. index:%d.", static_cast<int>(index));
      return open_fail(index, ret);
    }
  }
  // The slot is -1 only when no statistics timer exists, so further opens share the running one.
  // It repeats every 10000 ms.
  if (load(&g_stat_timer) == -1) {
    createTimer(&g_stat_timer, stat_cb);
    setTimer(&g_stat_timer, 10000, 2);
  }
  // All three start at 0, so a worker waits until something has been put into its ring.
  sem_init(&r->up_data_sem, 0, 0);
  sem_init(&r->second_sem, 0, 0);
  sem_init(&r->down_data_sem, 0, 0);
  // Tells the close that the semaphores exist; a phy setup failure above ends the open before they
  // do.
  r->sems_ready = 1;
  if (initializeRingBuf(&r->gDataRingBuf, ELOG_RING_SIZE) != 0) {
    elog_engine_log("Memory malloc failed!!");
    return open_fail(index, ELOG_ERR_DEVICE);
  }
  r->receive_buf = static_cast<uint8_t*>(malloc(ELOG_BLOCK));
  if (!r->receive_buf) {
    elog_engine_log("malloc temp-buffer memory fail(%d)", ELOG_BLOCK);
    return open_fail(index, ELOG_ERR_DEVICE);
  }
  r->down_read_buf = static_cast<uint8_t*>(malloc(ELOG_BLOCK));
  if (!r->down_read_buf) {
    elog_engine_log("malloc temp-write-buffer memory fail(%d)", ELOG_BLOCK);
    return open_fail(index, ELOG_ERR_DEVICE);
  }
  if (initializeRingBuf(&r->up_ring, ELOG_RING_SIZE) != 0) {
    elog_engine_log("Memory malloc failed!!");
    return open_fail(index, ELOG_ERR_DEVICE);
  }
  r->up_read_buf = static_cast<uint8_t*>(malloc(ELOG_BLOCK));
  if (!r->up_read_buf) {
    elog_engine_log("malloc up-temp-buffer memory fail(%d)", ELOG_BLOCK);
    return open_fail(index, ELOG_ERR_DEVICE);
  }
  r->up_spare_buf = static_cast<uint8_t*>(malloc(ELOG_BLOCK));
  if (!r->up_spare_buf) {
    elog_engine_log("malloc write-up-temp-buffer memory fail(%d)", ELOG_BLOCK);
    return open_fail(index, ELOG_ERR_DEVICE);
  }
  // The parse states start searching before any worker reads them.
  r->up_parse.state = 1;
  r->down_parse.state = 1;
  store(&r->running, 1);
  if (start_worker(r, kReceive, r->receive_worker, "pthread_create() receive_thread fail: %d") != 0) {
    return open_fail(index, ELOG_ERR_DEVICE);
  }
  elog_engine_log("pthread_create. thread_id:%lu\n", static_cast<unsigned long>(load(&r->receive_thread)));
  if (start_worker(r, kDownlink, r->downlink_worker, "pthread_create() transfer_thread fail: %d") != 0) {
    return open_fail(index, ELOG_ERR_DEVICE);
  }
  elog_engine_log("pthread_create. buf_thread_id:%lu\n", static_cast<unsigned long>(load(&r->downlink_thread)));
  if (start_worker(r, kUplink, r->uplink_worker, "pthread_create() treat-up-data_thread fail: %d") != 0) {
    return open_fail(index, ELOG_ERR_DEVICE);
  }
  elog_engine_log("pthread_create. buf_thread_id:%lu\n", static_cast<unsigned long>(load(&r->uplink_thread)));
  // Last step of the open. From here the waiting workers begin to move data and elog_queue_uplink
  // accepts bytes.
  store(&r->catch_log, 1);
  elog_engine_log("open_elog success. fd:%d\n", fd);
  return 0;
}

int32_t close_elog(uint32_t index) {
  if (index >= ELOG_CHANNELS) return ELOG_ERR_INVALID_PARAM;
  OpLock lock(index);
  return close_locked(index);
}

namespace {

// Close with the channel's operation lock held.
int32_t close_locked(uint32_t index) {
  pc_log_st* r = &listPcLog[index];
  if (load(&r->initialised) != 1) {
    elog_engine_log("elog is not initialized still, so exit directly.");
    return 0;
  }
  // A repeated close returns here with 0 until the next open clears the flag.
  if (load(&r->closed) == 1) return 0;
  store(&r->closed, 1);
  // Raised before the workers are stopped, so a failing worker that waits for the operation lock
  // finds a different number and does not close again.
  __atomic_add_fetch(&g_session[index], 1u, __ATOMIC_ACQ_REL);
  elog_engine_log("close_elog. index:%d, catch_log:%d, is_rcv_release_req:%d.", static_cast<int>(index),
                  load(&r->catch_log), load(&r->is_rcv_release_req));
  // The request needs the open device, so it comes before the workers and the descriptor go. It is
  // left out when the channel never started catching or is_rcv_release_req is set.
  if (load(&r->catch_log) == 1 && load(&r->is_rcv_release_req) == 0) {
    elog_engine_log("will send release-req to modem: type_id:%d", static_cast<int>(index));
    sendModemRequest(r, ELOG_REQ_RELEASE, index);
  }
  deleteTimer(&g_stat_timer);
  // Deleted after the request is sent, so a timer armed up to that point does not outlive the
  // channel.
  deleteTimer(&r->log_stop_timer);
  deleteTimer(&r->req_response_timer);
  store(&r->running, 0);
  store(&r->catch_log, 0);
  store(&r->is_rcv_release_req, 0);
  // Every worker is stopped and joined before its semaphores, rings and buffers go.
  bool stopped = stop_worker(&r->receive_thread);
  // stop_worker stands on the left of && so that it runs even when an earlier worker did not stop;
  // the other order would skip it.
  stopped = stop_worker(&r->downlink_thread) && stopped;
  stopped = stop_worker(&r->uplink_thread) && stopped;
  if (stopped) {
    releaseRingBuf(&r->gDataRingBuf);
    releaseRingBuf(&r->up_ring);
    // An open that failed before sem_init leaves this at 0, and destroying a semaphore that was
    // never initialised is undefined.
    if (r->sems_ready) {
      sem_destroy(&r->up_data_sem);
      sem_destroy(&r->second_sem);
      sem_destroy(&r->down_data_sem);
      r->sems_ready = 0;
    }
    free_buffers(r);
  } else {
    // A worker that never ended may still use them: they are left to the process's end.
    memset(&r->gDataRingBuf, 0, sizeof(r->gDataRingBuf));
    memset(&r->up_ring, 0, sizeof(r->up_ring));
    r->sems_ready = 0;
    r->down_read_buf = r->receive_buf = r->up_read_buf = r->up_spare_buf = nullptr;
  }
  // Taking the descriptor out of the record in one step means a single caller closes it. A second
  // close of the same number could hit a file opened in the meantime.
  int fd = __atomic_exchange_n(&r->fd, -1, __ATOMIC_ACQ_REL);
  if (fd >= 0) {
    int ret = close(fd);
    if (ret != 0) {
      int err = errno;
      elog_engine_log(" close device %s, return:%d, error:%d-%s \n", r->dev_name, ret, err, strerror(err));
    }
  }
  if (r->fd_modem >= 0) {
    int ret = close(r->fd_modem);
    if (ret != 0) {
      int err = errno;
      elog_engine_log(" close device %s, return:%d, error:%d-%s \n", "/dev/modem", ret, err, strerror(err));
    }
    r->fd_modem = -1;
  }
  elog_engine_log("close up total:%u; down total:%u, identity_err_count:%u, index:%d.", load(&r->up_total),
                  load(&r->down_total), r->down_parse.identify_err_count, static_cast<int>(index));
  return 0;
}

}  // namespace

// Ends only the receive worker and the device. Rings, buffers, the other two workers and catch_log
// stay, so is_elog_closed does not change through this call and close_elog still has the rest to
// release.
int32_t close_elog_device(uint32_t index) {
  if (index >= ELOG_CHANNELS) return ELOG_ERR_INVALID_PARAM;
  pc_log_st* r = &listPcLog[index];
  OpLock lock(index);
  elog_engine_log("firstly send release-req to modem: type_id:%d", static_cast<int>(index));
  sendModemRequest(r, ELOG_REQ_RELEASE, index);
  elog_engine_log("then will close device: type_id:%d", static_cast<int>(index));
  // The receive worker reads the descriptor: stop it before the descriptor goes.
  stop_worker(&r->receive_thread);
  int fd = __atomic_exchange_n(&r->fd, -1, __ATOMIC_ACQ_REL);
  // With no open descriptor nothing is closed, and the log line shows return 0 and error 0.
  int ret = fd >= 0 ? close(fd) : 0;
  int err = ret != 0 ? errno : 0;
  elog_engine_log(" close device %s, return:%d, error:%d-%s \n", r->dev_name, ret, err, strerror(err));
  return 0;
}

void elog_deinit(void) {
  int i = 0;
  for (; i < ELOG_CHANNELS; ++i) {
    elog_engine_log("i:%d, catch_log:%d.. ", i, load(&listPcLog[i].catch_log));
    // close_elog takes the channel's lock itself, so this loop must not hold it.
    if (load(&listPcLog[i].catch_log)) close_elog(static_cast<uint32_t>(i));
  }
  elog_engine_log("end elog_deinit.i:%d. ", i);
}

// An index out of range gives 0, the same answer as for an open channel. A channel still being
// opened counts as closed, because catch_log is set last.
int32_t is_elog_closed(uint32_t index) {
  if (index >= ELOG_CHANNELS) {
    elog_engine_log("type_id is not valid. type_id:%d.", static_cast<int>(index));
    return 0;
  }
  return load(&listPcLog[index].catch_log) == 0 ? 1 : 0;
}

int32_t elog_queue_uplink(uint32_t index, const uint8_t* data, uint32_t len) {
  if (index >= ELOG_CHANNELS || !data || len == 0) return ELOG_ERR_INVALID_PARAM;
  pc_log_st* r = &listPcLog[index];
  // The lock spans the check and the write, so a close cannot free the ring between them.
  OpLock lock(index);
  if (load(&r->catch_log) != 1) return -1;
  parse_pc_log(ELOG_DIR_UP, r, data, len);
  // The ring's own result is returned, so a caller can compare it with len. The post follows
  // whatever the result is; a wake-up without data costs the worker one empty pass.
  int32_t n = writeRingBuf(&r->up_ring, data, len);
  sem_post(&r->up_data_sem);
  return n;
}

int32_t elog_write_device(pc_log_st* r, const uint8_t* buf, uint32_t len) {
  // A record without a valid index has no write lock and goes straight to the device. A null
  // record becomes descriptor -1, which makes the write fail.
  if (!r || r->index >= ELOG_CHANNELS) return writeDeviceData(r ? load(&r->fd) : -1, buf, len);
  pthread_mutex_lock(&g_write_lock[r->index]);
  int32_t ret = writeDeviceData(load(&r->fd), buf, len);
  // Callers log errno after a failure, so the value of the write is kept across the unlock.
  int err = errno;
  pthread_mutex_unlock(&g_write_lock[r->index]);
  errno = err;
  return ret;
}
