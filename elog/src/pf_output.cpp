// Protocol-frame output of the pfm channel: a thread re-reads the pfm stream frame by frame;
// blocks marked special go to files of their own, everything else to the pfm channel files.
#include <errno.h>
#include <semaphore.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "board/board_rt.h"
#include "dump/dump_log.h"
#include "dump_util.h"
#include "elog/elog_cfg.h"
#include "elog/elog_engine.h"
#include "elog/elog_file.h"
#include "support/pub_util.h"

uint32_t g_elog_started = 0;

namespace {

struct Special {
  const char* name;
  char path[256];
  FILE* fp;
};
Special g_special[3] = {{"binary_data.bin", {0}, nullptr}, {"ip_data.bin", {0}, nullptr}, {"", {0}, nullptr}};

struct ResponseData {
  uint8_t head[19];  // message head (9) and block head (10)
  uint32_t m_nLoadLen;
  uint32_t m_nReceivingLoadLen;
  uint8_t m_msgType;
  uint32_t m_moduleID;
  uint8_t m_CurPhase;
};
ResponseData g_ResponseData;

RingBuf g_ring;
sem_t g_ring_sem;  // posted by the producer, so the thread sleeps while the ring is empty
pthread_t g_thread = 0;
uint32_t g_running = 0;
uint8_t g_plain[ELOG_BLOCK];
uint8_t g_payload[ELOG_BLOCK];

void wait_data() {
  while (sem_wait(&g_ring_sem) != 0 && errno == EINTR) {
    if (pub_util_thread_stop_requested()) return;
  }
}

// Waits until the ring holds n bytes; false when asked to stop.
bool wait_for_bytes(uint32_t n) {
  while (getRingBufDataLen(&g_ring) < static_cast<int32_t>(n)) {
    if (pub_util_thread_stop_requested()) return false;
    wait_data();
  }
  return true;
}

int32_t save_plain(const uint8_t* d, uint32_t n, const char* fail) {
  if (n == 0) return 0;
  int32_t ret = save_data_to_pf_file(d, n, 0, 0);
  if (ret != 0) {
    log_debug_msg(fail, ret, static_cast<int>(n));
    return -1;
  }
  return 0;
}

int32_t treat_msg_head_ex() {
  int32_t avail = getRingBufDataLen(&g_ring);
  if (avail <= 0) return 0;
  uint32_t collected = 0;
  for (int32_t i = 0; i < avail; ++i) {
    uint8_t b;
    if (readRingBuf(&g_ring, &b, 1) != 1) break;
    if (b != 0xB9) {
      g_plain[collected++] = b;
      if (collected == sizeof(g_plain)) {
        if (save_plain(g_plain, collected, "write not match data error 111!!! return value = %d write_len = %d") != 0) return -1;
        collected = 0;
      }
      continue;
    }
    if (save_plain(g_plain, collected, "write not match data error 222!!! return value = %d write_len = %d") != 0) return -1;
    ResponseData& s = g_ResponseData;
    s.head[0] = b;
    if (!wait_for_bytes(8)) return 0;
    int32_t got = readRingBuf(&g_ring, s.head + 1, 8);
    if (got < 8) {
      log_debug_msg("loss data. will_read_len:%d, readed_len:%d", 8, got);
      return 0;
    }
    s.m_msgType = s.head[6];
    s.m_nLoadLen = elog_get_be16(s.head + 7);
    s.m_nReceivingLoadLen = 0;
    if (s.m_msgType == 17) {
      s.m_CurPhase = 2;
    } else {
      if (save_plain(s.head, 9, "write error!!! return value = %d write_len = %d") != 0) return -1;
      s.m_CurPhase = 3;
    }
    return 0;
  }
  return save_plain(g_plain, collected, "write not match data error 222!!! return value = %d write_len = %d");
}

int32_t treat_msg_block_head() {
  ResponseData& s = g_ResponseData;
  if (!wait_for_bytes(10)) return 0;
  int32_t got = readRingBuf(&g_ring, s.head + 9, 10);
  if (got < 10) {
    log_debug_msg("loss data. will_read_len:%d, readed_len:%d", 10, got);
    return 0;
  }
  s.m_moduleID = elog_get_be32(s.head + 9 + 4);
  s.m_CurPhase = s.head[9 + 9] == 0 ? 4 : 5;
  int32_t ret = save_data_to_pf_file(s.head, 19, s.m_CurPhase == 4, s.m_moduleID);
  if (ret != 0) {
    log_debug_msg("write error!!! return value = %d write_len = %d", ret, 19);
    return -1;
  }
  s.m_nReceivingLoadLen += 10;
  if (s.m_nReceivingLoadLen >= s.m_nLoadLen) s.m_CurPhase = 1;
  return 0;
}

int32_t treat_receiving_pf_data() {
  ResponseData& s = g_ResponseData;
  if (s.m_nReceivingLoadLen >= s.m_nLoadLen) {
    s.m_CurPhase = 1;
    return 0;
  }
  uint32_t want = s.m_nLoadLen - s.m_nReceivingLoadLen;
  if (want > ELOG_BLOCK) want = ELOG_BLOCK;
  int32_t got = readRingBuf(&g_ring, g_payload, want);
  if (got <= 0) return 0;
  int32_t ret = save_data_to_pf_file(g_payload, static_cast<uint32_t>(got), s.m_CurPhase == 4, s.m_moduleID);
  if (ret != 0) {
    log_debug_msg("write error!!! return value = %d write_len = %d", ret, got);
    return -1;
  }
  s.m_nReceivingLoadLen += static_cast<uint32_t>(got);
  if (s.m_nReceivingLoadLen >= s.m_nLoadLen) s.m_CurPhase = 1;
  return 0;
}

void* handle_treat_output_pf_loop(void*) {
  pub_util_init_thread_signal();
  log_debug_msg("handle_treat_output_pf_loop");
  log_debug_msg("start to save data to pf-relation file");
  int32_t ret = 0;
  while (!pub_util_thread_stop_requested()) {
    if (!__atomic_load_n(&g_elog_started, __ATOMIC_ACQUIRE) || isRingBufEmpty(&g_ring)) {
      if (!__atomic_load_n(&g_elog_started, __ATOMIC_ACQUIRE)) {
        usleep(10000);
      } else {
        wait_data();
      }
      continue;
    }
    switch (g_ResponseData.m_CurPhase) {
      case 2: ret = treat_msg_block_head(); break;
      case 3:
      case 4:
      case 5: ret = treat_receiving_pf_data(); break;
      default: ret = treat_msg_head_ex(); break;
    }
    if (ret != 0) break;
  }
  if (ret == 0) return nullptr;  // asked to stop: the owner joins this thread
  log_debug_msg("save_data_to_pf_relation_file return error(%d)", ret);
  log_debug_msg("stop to save data to pf-relation file\r\n");
  pthread_t self = pthread_self();
  if (__atomic_compare_exchange_n(&g_thread, &self, static_cast<pthread_t>(0), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    pthread_detach(self);
  }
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

int32_t save_data_to_pf_file(const uint8_t* data, uint32_t len, int special, uint32_t module_id) {
  if (!data || len == 0) {
    log_debug_msg("invalid parameter.");
    return -1;
  }
  if (!special) return save_data_to_file(data, len, ELOG_PFM);
  return save_special(data, len, module_id == 437 ? 1 : 0);
}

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

int32_t elog_pf_output_start(void) {
  memset(&g_ResponseData, 0, sizeof(g_ResponseData));
  g_ResponseData.m_CurPhase = 1;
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

int elog_pf_output_running(void) { return __atomic_load_n(&g_running, __ATOMIC_ACQUIRE) != 0; }

void elog_pf_output_stop(void) {
  if (!elog_pf_output_running()) return;
  pthread_t t = __atomic_load_n(&g_thread, __ATOMIC_ACQUIRE);
  bool stopped = true;
  if (t != 0 && !pthread_equal(t, pthread_self())) stopped = pub_util_kill_thread(&g_thread) == 0;
  log_debug_msg(" kt_elog_deinit 444.");
  elog_pf_special_close();
  // A thread that did not end still uses the ring; it is left to the ending process.
  if (stopped) {
    __atomic_store_n(&g_running, 0u, __ATOMIC_RELEASE);
    sem_destroy(&g_ring_sem);
    releaseRingBuf(&g_ring);
  }
}

int32_t elog_pf_output_put(const uint8_t* data, uint32_t len) {
  if (isRingBufFull(&g_ring)) {
    log_debug_msg("pf_output_ring_buf buff FULL ");
    usleep(10000);
    return 0;
  }
  int32_t room = getRingBufFreeLen(&g_ring);
  if (!isRingBufEmpty(&g_ring) && room < static_cast<int32_t>(len)) {
    log_debug_msg("write_pf_output_ring_buf not enough nTmp:%d. data_len:%d.", room, static_cast<int>(len));
    usleep(10000);
    return 0;
  }
  int32_t w = writeRingBuf(&g_ring, data, len);
  if (w != static_cast<int32_t>(len)) {
    log_debug_msg("to write_pf_output_ring_buf. loss data. write_len:%d, data_len:%d.", w, static_cast<int>(len));
  }
  sem_post(&g_ring_sem);
  return 0;
}
