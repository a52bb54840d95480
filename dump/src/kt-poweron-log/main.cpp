// kt-poweron-log: captures the modem's power-on trace from the modem bridge into
// /data/local/log/kt-poweron-log.log, keeping 19 older copies.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "dump/dump_frame.h"
#include "dump/dump_log.h"
#include "dump/poweron_frame.h"
#include "dump_util.h"
#include "support/pub_util.h"

extern "C" const char g_dump_log_tag[] = "KT-POWERON-LOG";

namespace {

const char kVersion[] = "1.0.0";
const char kPidFile[] = "/data/kt-poweron-log.pid";
const char kDev[] = "/dev/socbridge";
const char kLogFile[] = "/data/local/log/kt-poweron-log.log";
constexpr int kCopies = 19;
constexpr int kTries = 100;
constexpr uint32_t kRingLen = 0x20000;
constexpr uint32_t kPiece = 4096;

dump_ring_st g_ring;
int g_dev = -1;
FILE* g_log = nullptr;
// Cleared by either thread or by orderly_end to stop both loops; g_started holds both at the top
// until dump_start has finished.
std::atomic<uint8_t> g_running{0};
std::atomic<uint8_t> g_started{0};
// Set by dump_start and zeroed by each thread as it ends; the handles keep their value, so
// orderly_end can still wait on them.
std::atomic<pthread_t> g_recv_id{0}, g_save_id{0};
pthread_t g_recv_handle, g_save_handle;
bool g_threads_made[2] = {false, false};
bool g_mutex_made = false;
pthread_mutex_t g_mutex;

// The frame parser sleeps here while the ring has nothing new for it; the receive thread wakes
// it after each write and the orderly end wakes it to stop, so an idle collector never wakes.
std::mutex g_data_mutex;
std::condition_variable g_data_cv;

// Callers change the ring or g_running first. Taking and dropping the lock before the notify
// closes a gap: a waiter that has just found its condition false holds the lock until it sleeps,
// so the notify cannot fall in between and be lost.
void data_changed() {
  { std::lock_guard<std::mutex> lock(g_data_mutex); }
  g_data_cv.notify_all();
}

// Returns once the ring holds more than the given count or g_running is cleared, so callers must
// check both again. The condition is tested before sleeping, so earlier data is not missed.
void wait_for_more_than(uint32_t filled) {
  std::unique_lock<std::mutex> lock(g_data_mutex);
  g_data_cv.wait(lock, [filled] { return !g_running || dump_ring_filled(&g_ring) > filled; });
}

void* receive_thread(void*) {
  pub_util_init_thread_signal();
  static uint8_t buf[kPiece];
  while (g_running && !pub_util_thread_stop_requested()) {
    if (!g_started) {
      log_debug_msg("is_initialized_ok:%d.", static_cast<int>(g_started));
      usleep(1000);
      continue;
    }
    uint32_t room = dump_ring_free_space(&g_ring);
    if (room == 0) {
      log_error_msg("buff FULL ");
      usleep(50000);
      continue;
    }
    // A byte taken from the device that finds no place in the ring is lost, so reading waits until
    // a whole piece fits: with 4096 free it sleeps, with 4097 it reads.
    if (room <= kPiece) {
      usleep(20000);
      continue;
    }
    ssize_t n = read(g_dev, buf, sizeof(buf));
    if (n > 0) {
      log_debug_msg("from fd_dev. readed data's len:%d", static_cast<int>(n));
      uint32_t w = dump_ring_write(&g_ring, buf, static_cast<uint32_t>(n));
      data_changed();
      if (w < static_cast<uint32_t>(n)) {
        log_error_msg("to gDataRingBuf. loss data. write_len:%d, recv_len:%d",
                      static_cast<int>(w), static_cast<int>(n));
      }
    } else if (n == 0) {
      log_debug_msg("readed empty data.");
      usleep(20000);
    } else if (errno != EINTR && errno != EAGAIN) {
      int e = errno;
      log_error_msg("read error(rtn:%d):%d-%s", static_cast<int>(n), e, strerror(e));
      log_error_msg("receive_data_from_comm return error(%d)", -1);
      break;
    }
  }
  // Cleared before the wake-up, so that a parser asleep in wait_for_more_than sees the stop and
  // returns.
  g_running = 0;
  data_changed();
  log_debug_msg("stop to forward dump data from device");
  g_recv_id = 0;
  // The main thread sits in sigwaitinfo; this signal to the own process is what starts the
  // cleanup.
  kill(getpid(), SIGTERM);
  return nullptr;
}

// Returns 0 after an end frame or a stop, and -1 for a failed write or an unknown frame kind. Only
// the loads of data frames reach the log.
int save_loop() {
  static uint8_t piece[kPiece];
  while (g_running) {
    if (!g_started) {
      usleep(1000);
      continue;
    }
    uint32_t filled = dump_ring_filled(&g_ring);
    // A frame head takes five bytes, B9 01 and three more, so parsing does not begin on four or
    // fewer. Passing the current count lets the thread sleep until more arrives instead of
    // spinning on the same bytes.
    if (filled <= 4) {
      wait_for_more_than(filled);
      continue;
    }
    int kind = 0;
    uint32_t len = 0;
    if (poweron_take_head(&g_ring, &kind, &len) != 1) continue;
    if (kind == POWERON_KIND_START) {
      log_debug_msg("receive start indication.");
    } else if (kind == POWERON_KIND_END) {
      log_debug_msg("receive end indication.");
      g_running = 0;
    } else if (kind == POWERON_KIND_DATA) {
      uint32_t got = 0;
      // The load is copied as it arrives, so it need not be in the ring as a whole. With enough
      // data waiting, 10000 bytes go out as 4096, 4096 and 1808.
      while (got < len && g_running) {
        uint32_t left = len - got;
        uint32_t n = dump_ring_read(&g_ring, piece, left < kPiece ? left : kPiece);
        if (n == 0) {
          wait_for_more_than(0);
          continue;
        }
        // Flushing each piece hands it to the kernel, so it survives if this process is killed.
        if (fwrite(piece, 1, n, g_log) != n || fflush(g_log) != 0) {
          log_error_msg("write to log file error 1: errno(%d-%s)\n", errno, strerror(errno));
          return -1;
        }
        got += n;
      }
      if (got == len) {
        log_debug_msg("received full data. m_nLoadLen:%d m_nReceivingLoadLen:%d\r\n",
                      static_cast<int>(len), static_cast<int>(got));
      }
    } else {
      log_error_msg("receive message is not valid.");
      return -1;
    }
  }
  return 0;
}

void* save_file_thread(void*) {
  pub_util_init_thread_signal();
  int ret = save_loop();
  if (ret != 0) log_error_msg("save_data_to_file return error(%d)", ret);
  log_debug_msg("stop to save data to local file\r\n");
  g_save_id = 0;
  kill(getpid(), SIGTERM);
  return nullptr;
}

// The threads are waited for before the log, device and ring go, because they use all three. The
// flags and null checks let this run after a start that failed partway.
void orderly_end() {
  g_running = 0;
  data_changed();
  if (g_threads_made[0]) dump::wait_thread_end(g_recv_id, g_recv_handle);
  if (g_threads_made[1]) dump::wait_thread_end(g_save_id, g_save_handle);
  g_threads_made[0] = g_threads_made[1] = false;
  if (g_log) {
    fclose(g_log);
    g_log = nullptr;
  }
  if (g_dev >= 0) close(g_dev);
  g_dev = -1;
  if (g_mutex_made) pthread_mutex_destroy(&g_mutex);
  g_mutex_made = false;
  dump_ring_free(&g_ring);
  log_debug_msg("will exit\r\n");
}

void pid_file_delete() {
  dump::remove_pid_file(kPidFile);
  orderly_end();
}

// Works from the oldest copy down: .19 is removed, .18 becomes .19, and so on until the plain log
// becomes .1. The other direction would overwrite copies not yet moved. A missing copy only makes
// its rename fail, which is ignored.
void rotate_log() {
  std::string base = kLogFile;
  dump::remove_tree(base + "." + std::to_string(kCopies));
  for (int k = kCopies; k >= 1; --k) {
    std::string from = k - 1 == 0 ? base : base + "." + std::to_string(k - 1);
    rename(from.c_str(), (base + "." + std::to_string(k)).c_str());
  }
}

// 0, -118 for the device, or 21 for a failure after it (the caller exits with it).
int dump_start() {
  // 100 tries with 200 ms between them give the device about 20 seconds to appear.
  for (int i = 0; i < kTries && g_dev < 0; ++i) {
    g_dev = open(kDev, O_RDWR | O_CLOEXEC);
    if (g_dev < 0) {
      log_error_msg("failed to open device %s,error:%d-%s \n", kDev, errno, strerror(errno));
      usleep(200000);
    }
  }
  if (g_dev < 0) {
    log_error_msg("can not open device \"%s\" during %d times.", kDev, kTries);
    return -118;
  }
  tcflush(g_dev, TCIOFLUSH);
  // Copies shift only once the device is open, so a start without it does not push out an old log.
  rotate_log();
  for (int i = 0; i < kTries && !g_log; ++i) {
    g_log = fopen(kLogFile, "wb+");
    if (!g_log) {
      log_error_msg("open log file(%s) error: errno(%d-%s)\n", kLogFile, errno, strerror(errno));
      usleep(200000);
    }
  }
  if (!g_log) {
    log_error_msg("can not open log file \"%s\" during %d times.", kLogFile, kTries);
    return 21;
  }
  // Must precede the thread creation, or the loops would end at once.
  g_running = 1;
  pthread_mutex_init(&g_mutex, nullptr);
  g_mutex_made = true;
  if (dump_ring_init(&g_ring, kRingLen) != 0) {
    log_error_msg("malloc memmory fail(%d)", static_cast<int>(kRingLen));
    return 21;
  }
  log_debug_msg("recv_buf buf_len:%d [%dKB]", static_cast<int>(kRingLen),
                static_cast<int>(kRingLen / 1024));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  int rc = pthread_create(&g_recv_handle, &attr, receive_thread, nullptr);
  if (rc == 0) {
    g_recv_id = g_recv_handle;
    g_threads_made[0] = true;
    rc = pthread_create(&g_save_handle, &attr, save_file_thread, nullptr);
    if (rc == 0) {
      g_save_id = g_save_handle;
      g_threads_made[1] = true;
    } else {
      log_error_msg("pthread_create() save_file_thread fail: %d", rc);
    }
  } else {
    log_error_msg("pthread_create() receive_thread fail: %d", rc);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return 21;
  // Both ids are stored by now. A thread let go earlier could zero its id and then have dump_start
  // write the handle back.
  g_started = 1;
  log_debug_msg("dump_start success\n");
  return 0;
}

}  // namespace

int main() {
  log_debug_msg("%s version %s build %s %s", "kt-poweron-log", kVersion, __DATE__, __TIME__);
  uint32_t is_run = 0, old_pid = 0;
  pub_util_get_pid_and_check_run(kPidFile, "kt-poweron-log", &is_run, &old_pid);
  if (is_run) {
    printf("%s already run. Please kill it, and then rerun it.\r\n", "kt-poweron-log");
    log_error_msg("%s already run. Please kill it, and then rerun it.\r\n", "kt-poweron-log");
    return 0;
  }
  // Ending signals are taken by the main thread alone; the workers inherit the mask.
  sigset_t ends;
  dump::end_signal_set(&ends);
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  int32_t pr = pub_util_create_pid_file_path(kPidFile);
  log_debug_msg("pid_file_create=> %s pid:%d; ret=%ld \r\n", kPidFile, static_cast<int>(getpid()),
                static_cast<long>(pr));
  int rc = dump_start();
  if (rc != 0) {
    log_error_msg("run_normal fail.\r\n");
    pid_file_delete();
    // A device that never opened (-118) still exits with 0; only 21 is passed on.
    return rc == 21 ? 21 : 0;
  }
  siginfo_t si;
  while (sigwaitinfo(&ends, &si) < 0) {
  }
  dump::ignore_end_signals();
  log_debug_msg("receive signal to exit\n");
  pid_file_delete();
  return 0;
}
