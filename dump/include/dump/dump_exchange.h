// Dump exchange with the modem: requests, the frame-parser thread and the response timer.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dump/dump_frame.h"

struct dump_response_st {
  std::atomic<uint8_t> m_CurPhase{DUMP_PHASE_WAIT_HEAD};
  int m_msgType = DUMP_MSG_INVALID;
  uint32_t m_nLoadLen = 0;
  uint32_t m_nReceivingLoadLen = 0;
  FILE* block_file = nullptr;
};

struct dump_exchange_st {
  // Set up by the program before the threads start.
  dump_ring_st* ring = nullptr;
  int dev_fd = -1;
  int mem_fd = -1;
  const char* mem_dev_name = "/dev/modem";
  const char* dump_folder = "";
  uint8_t dump_log_enable = 1;
  uint8_t reset_enable = 0;
  uint8_t dump_kind = 2;
  uint8_t verbose = 0;
  uint32_t timeout_ms = 15000;
  // Start broadcast once the exception text is in (process flag 1).
  void (*notify)(int process_flag) = nullptr;

  dump_response_st g_ResponseData;
  char exception_text[DUMP_EXCEPTION_TEXT_LEN + 1] = {};
  std::atomic<uint8_t> started{0};
  std::atomic<uint8_t> stop{0};  // 1 while collecting
  std::atomic<uint8_t> timeout_flag{0};
  std::atomic<uint8_t> in_mem_read{0};
  std::atomic<uint32_t> receive_count{0};
  std::atomic<uint32_t> mem_read_count{0};
  std::atomic<pthread_t> save_thread_id{0};

  // One-shot response timer: its own thread waits for the deadline and runs the expiry
  // check there. State guarded by timer_lock.
  std::mutex timer_lock;
  std::condition_variable timer_cv;
  std::thread timer_thread;
  std::chrono::steady_clock::time_point timer_deadline{};
  bool timer_live = false;
  bool timer_closed = false;
  uint32_t old_receive_count = 0;
  uint32_t old_mem_count = 0;
};

// "Reset only": dump log disabled and modem reset enabled.
bool dump_reset_only(const dump_exchange_st* ex);
// Sends a request frame (ids 1, 2, 3, 6); the phase becomes waiting for a head. 0 or -1.
int dump_send_request(dump_exchange_st* ex, int id);
// Dump ack without a phase change, logged only in verbose mode. 0 or -1.
int dump_send_quiet_ack(dump_exchange_st* ex);
// First request of a run: Exception Type Request, or Reset Request when reset only and the
// kind is not 9. 0 or -1 (logged).
int dump_send_first_request(dump_exchange_st* ex);

// Arms (re-arms) the one-shot response timer; 0 ms means none.
void dump_timer_arm(dump_exchange_st* ex);
// Deletes the timer; no later arming takes effect.
void dump_timer_delete(dump_exchange_st* ex);

// Frame-parser loop, until the stop flag is cleared or the exchange ends. 0 at a normal
// end, a negative result on an error.
int dump_save_data_to_file(dump_exchange_st* ex);
// Thread body around dump_save_data_to_file (argument: the exchange); at its end it clears
// save_thread_id and sends SIGTERM to its own process.
void* save_file_thread(void* ex);
