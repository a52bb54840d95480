// Dump exchange: requests to the modem, the frame-parser thread and the response timer.
#include "dump/dump_exchange.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dump/dump_log.h"

namespace {

// Upper limit for one stream read, and so for the data covered by one quiet ack.
constexpr uint32_t kPiece = 4096;
constexpr uint32_t kMemPiece = 0x8000;

void sleep_ms(unsigned ms) { usleep(ms * 1000u); }

void log_frame_bytes(const uint8_t* f, size_t n) {
  char text[DUMP_FRAME_HEAD_LEN * 3 + 1] = {};
  for (size_t i = 0; i < n && i < DUMP_FRAME_HEAD_LEN; ++i) {
    snprintf(text + i * 3, 4, "%02x ", f[i]);
  }
  log_debug_msg("writed data:%s", text);
}

// Builds the frame for id and sends it in a single write; 0 when all of it went out, -1 for an
// unknown id or a failed write. A quiet send leaves the phase alone, which lets acks go out in the
// middle of a block.
int write_frame(dump_exchange_st* ex, int id, bool quiet) {
  uint8_t f[DUMP_FRAME_HEAD_LEN];
  if (dump_build_frame(id, f) != 0) return -1;
  ssize_t n = write(ex->dev_fd, f, sizeof(f));
  if (n != static_cast<ssize_t>(sizeof(f))) {
    // A short write sets no errno, so EIO is reported in its place.
    int e = n < 0 ? errno : EIO;
    log_error_msg("write request(%d-%s) error: errno(%d-%s)\n", id, dump_msg_name(id), e,
                  strerror(e));
    return -1;
  }
  if (!quiet) {
    ex->g_ResponseData.m_CurPhase = DUMP_PHASE_WAIT_HEAD;
    log_debug_msg("write command OK,cmd:%d-%s write_len=%d\n", id, dump_msg_name(id),
                  static_cast<int>(n));
  }
  if (ex->verbose) log_frame_bytes(f, sizeof(f));
  return 0;
}

void set_phase(dump_exchange_st* ex, uint8_t phase) {
  ex->g_ResponseData.m_CurPhase = phase;
  if (ex->verbose) log_debug_msg("g_ResponseData.m_CurPhase:%d .", phase);
}

void close_block_file(dump_exchange_st* ex) {
  if (ex->g_ResponseData.block_file) {
    fclose(ex->g_ResponseData.block_file);
    ex->g_ResponseData.block_file = nullptr;
  }
}

// Expiry check, with timer_lock held. True when the timer is to run again.
bool timer_expired_locked(dump_exchange_st* ex) {
  uint32_t cur = ex->receive_count;
  uint32_t mem = ex->mem_read_count;
  // Bytes arrived since the timer was armed, so it runs again. The check comes once a period: with
  // 15000 ms, a byte received just after arming is noticed at 15 s, and silence after it ends the
  // dump at about 30 s.
  if (cur != ex->old_receive_count) return true;
  // A direct memory read brings no bytes over the device link, so progress is judged by
  // mem_read_count instead.
  if (ex->in_mem_read && mem != ex->old_mem_count) {
    log_error_msg(
        "no response within %d seconds during access memory directly. will continue. "
        "g_old_read_mem_count:%lu; read_count:%lu",
        static_cast<int>(ex->timeout_ms / 1000), static_cast<unsigned long>(ex->old_mem_count),
        static_cast<unsigned long>(mem));
    ex->old_mem_count = mem;
    return true;
  }
  ex->timeout_flag = 1;
  log_error_msg(
      "no response within %d seconds. will exit. g_old_receive_count:%lu; "
      "g_cur_receive_count:%lu",
      static_cast<int>(ex->timeout_ms / 1000), static_cast<unsigned long>(ex->old_receive_count),
      static_cast<unsigned long>(cur));
  // Clearing stop ends the parser loop and its waits; timeout_flag, set above, keeps the reason
  // for the shutdown.
  ex->stop = 0;
  return false;
}

void set_deadline_locked(dump_exchange_st* ex) {
  ex->old_receive_count = ex->receive_count;
  ex->timer_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ex->timeout_ms);
  ex->timer_live = true;
}

// Holds timer_lock except while waiting on timer_cv, so arming, closing and expiry never overlap.
// Sleeps without a deadline while the timer is idle.
void timer_main(dump_exchange_st* ex) {
  std::unique_lock<std::mutex> lk(ex->timer_lock);
  while (!ex->timer_closed) {
    if (!ex->timer_live) {
      ex->timer_cv.wait(lk);
      continue;
    }
    if (ex->timer_cv.wait_until(lk, ex->timer_deadline) != std::cv_status::timeout) continue;
    // The timer may have been closed or re-armed between the timeout and getting the lock back, so
    // state and deadline are tested again.
    if (ex->timer_closed || !ex->timer_live ||
        std::chrono::steady_clock::now() < ex->timer_deadline) {
      continue;
    }
    ex->timer_live = false;
    if (timer_expired_locked(ex)) set_deadline_locked(ex);
  }
}

// Reads `want` bytes of payload from the ring in pieces; each piece goes to sink. Sleeps
// 20 ms on an empty ring; gives up when the stop flag is cleared (false).
template <class Sink>
bool read_payload(dump_exchange_st* ex, uint32_t want, Sink sink) {
  // Static and shared by all calls, so only one thread may parse, and a sink must finish with the
  // bytes before it returns.
  static uint8_t piece[kPiece];
  dump_response_st& r = ex->g_ResponseData;
  r.m_nLoadLen = want;
  r.m_nReceivingLoadLen = 0;
  while (r.m_nReceivingLoadLen < want) {
    if (ex->stop != 1) return false;
    // Never asks for more than the rest of this payload; the bytes after it belong to the next
    // frame head.
    uint32_t left = want - r.m_nReceivingLoadLen;
    uint32_t n = dump_ring_read(ex->ring, piece, left < kPiece ? left : kPiece);
    if (n == 0) {
      sleep_ms(20);
      continue;
    }
    r.m_nReceivingLoadLen += n;
    // A refusing sink and a cleared stop flag both give false, so a caller that must tell them
    // apart keeps its own error variable. With want 0 the sink is never called.
    if (!sink(piece, n, r.m_nReceivingLoadLen == want)) return false;
  }
  return true;
}

// Takes the exception text, saves it and sends the next request. The result is for
// dump_save_data_to_file: 0 goes on with the next frame, 1 ends the exchange normally, -1 is an
// error.
int handle_exception_text(dump_exchange_st* ex) {
  set_phase(ex, DUMP_PHASE_EXCEPTION_TEXT);
  memset(ex->exception_text, 0, sizeof(ex->exception_text));
  uint32_t kept = 0;
  bool ok = read_payload(ex, ex->g_ResponseData.m_nLoadLen,
                         [&](const uint8_t* p, uint32_t n, bool) {
                           // Text beyond the limit is still read from the ring but dropped; left
                           // there, it would stand where the next head is looked for.
                           uint32_t room = DUMP_EXCEPTION_TEXT_LEN - kept;
                           uint32_t c = n < room ? n : room;
                           memcpy(ex->exception_text + kept, p, c);
                           kept += c;
                           return true;
                         });
  if (!ok) return 1;  // stopped from outside
  log_debug_msg("modem_exception: %s", ex->exception_text);
  if (ex->notify) ex->notify(1);
  // The text goes to dump_info.log first, and the file is then renamed after the text when that
  // makes a valid file name. Failures here are only logged and the exchange goes on.
  if (ex->dump_kind != 9) {
    std::string info = std::string(ex->dump_folder) + "/dump_info.log";
    FILE* f = fopen(info.c_str(), "wb+");
    if (!f) {
      log_error_msg("open the file %s failed. errno(%d-%s).", info.c_str(), errno,
                    strerror(errno));
    } else {
      size_t len = strlen(ex->exception_text);
      size_t w = fwrite(ex->exception_text, 1, len, f);
      if (fclose(f) != 0 || w != len) {
        log_error_msg("write fail error: errno(%d-%s)", errno, strerror(errno));
      }
      char name[DUMP_EXCEPTION_TEXT_LEN + 1];
      if (dump_safe_file_name(ex->exception_text, name, sizeof(name)) == 0) {
        std::string to = std::string(ex->dump_folder) + "/" + name;
        if (rename(info.c_str(), to.c_str()) != 0) {
          log_error_msg("rename %s error: errno(%d-%s)", info.c_str(), errno, strerror(errno));
        }
      } else {
        log_error_msg("exception text gives no file name; dump_info.log kept.");
      }
    }
  }
  if (ex->dump_log_enable) return dump_send_request(ex, DUMP_MSG_DUMP_REQ) == 0 ? 0 : -1;
  if (dump_reset_only(ex)) return dump_send_request(ex, DUMP_MSG_RESET_REQ) == 0 ? 0 : -1;
  log_error_msg("log-enable and reset-enable flag is all 0, write exit.");
  return 1;
}

// Creates the output file of one block and leaves it in g_ResponseData.block_file. The start
// address is part of the name, so blocks with the same name but different addresses get separate
// files.
int open_block_file(dump_exchange_st* ex, const dump_block_info_st& b) {
  char name[DUMP_BLOCK_NAME_LEN + 1];
  if (dump_safe_file_name(b.name, name, sizeof(name)) != 0) {
    snprintf(name, sizeof(name), "%s", "NONAME");
  }
  char path[512];
  snprintf(path, sizeof(path), "%s/%s_DUMP_0x%08x.bin", ex->dump_folder, name, b.start_addr);
  ex->g_ResponseData.block_file = fopen(path, "wb+");
  if (!ex->g_ResponseData.block_file) {
    log_error_msg("CREATE LOG FILE FAIL  fd_w = %d", -1);
    return -1;
  }
  return 0;
}

int append_block(dump_exchange_st* ex, const uint8_t* p, size_t n) {
  FILE* f = ex->g_ResponseData.block_file;
  // Flushed after each piece so that a write error shows up here and not only when the file is
  // closed.
  if (fwrite(p, 1, n, f) != n || fflush(f) != 0) {
    log_error_msg("write fail error: errno(%d-%s)", errno, strerror(errno));
    return -1;
  }
  return 0;
}

// Copies a block straight from the memory device instead of the ring, then closes the file and
// acks the block. Returns 0, 1 when stopped, or -1.
int read_memory_block(dump_exchange_st* ex, const dump_block_info_st& b) {
  static uint8_t buf[kMemPiece];
  log_debug_msg("access the modem memory block directly START.");
  // Makes the timer accept growth of mem_read_count as progress; it is cleared again on every way
  // out of the loop.
  ex->in_mem_read = 1;
  int ret = 0;
  uint32_t n = 0;
  while (n < b.block_size) {
    if (ex->stop != 1) {
      ret = 1;
      break;
    }
    off_t at = static_cast<off_t>(b.start_addr) + n;
    if (lseek(ex->mem_fd, at, SEEK_SET) == static_cast<off_t>(-1)) {
      log_error_msg("lseek %s addr=0x%x error: errno(%d-%s)", ex->mem_dev_name,
                    static_cast<unsigned>(at), errno, strerror(errno));
      ret = -1;
      break;
    }
    uint32_t left = b.block_size - n;
    ssize_t got = read(ex->mem_fd, buf, left < kMemPiece ? left : kMemPiece);
    if (got <= 0) {
      // An early end of the device would repeat for ever: treated as a failed read.
      int e = got < 0 ? errno : EIO;
      log_error_msg("read %s error: errno(%d-%s)", ex->mem_dev_name, e, strerror(e));
      ret = -1;
      break;
    }
    if (append_block(ex, buf, static_cast<size_t>(got)) != 0) {
      ret = -1;
      break;
    }
    n += static_cast<uint32_t>(got);
    ex->mem_read_count += static_cast<uint32_t>(got);
  }
  ex->in_mem_read = 0;
  if (ret != 0) return ret;
  log_debug_msg("access the modem memory block directly END.");
  close_block_file(ex);
  // Gives the modem a full new period to answer the ack that follows.
  dump_timer_arm(ex);
  log_debug_msg("writed count:%d. block_size:%d)", static_cast<int>(n),
                static_cast<int>(b.block_size));
  return dump_send_request(ex, DUMP_MSG_DUMP_ACK) == 0 ? 0 : -1;
}

// Reads the block head that follows a dump response head, opens the file and takes the data over
// one of two paths, chosen by block type.
int handle_block(dump_exchange_st* ex) {
  set_phase(ex, DUMP_PHASE_BLOCK_HEAD);
  uint8_t raw[DUMP_BLOCK_HEAD_LEN];
  for (;;) {
    if (ex->stop != 1) return 1;
    if (dump_ring_filled(ex->ring) < DUMP_BLOCK_HEAD_LEN) {
      sleep_ms(20);
      continue;
    }
    uint32_t got = dump_ring_read(ex->ring, raw, sizeof(raw));
    if (got == sizeof(raw)) break;
    log_error_msg("loss data. will_read_len:%d, readed_len:%d", DUMP_BLOCK_HEAD_LEN,
                  static_cast<int>(got));
  }
  // The handle is about to be replaced, so a file still open is closed first.
  close_block_file(ex);
  dump_block_info_st b;
  dump_parse_block_head(raw, &b);
  log_debug_msg("block_type=0x%02x, block_start_addr=0x%x, block_size=%ld\n", b.block_type,
                b.start_addr, static_cast<long>(b.block_size));
  if (b.block_type != DUMP_BLOCK_TYPE_MEMORY && b.block_type != DUMP_BLOCK_TYPE_STREAM) {
    log_error_msg("receved dump response's block-type is invalide.\n");
    return -1;
  }
  if (open_block_file(ex, b) != 0) return -1;
  ex->g_ResponseData.m_nLoadLen = b.block_size;
  if (b.block_type == DUMP_BLOCK_TYPE_MEMORY) return read_memory_block(ex, b);

  // On the stream path the head is acked first, then each piece but the last before it is stored,
  // and the last by a normal ack once everything is on file. A 10000-byte block read as 4096 +
  // 4096 + 1808 bytes gives three quiet acks and one normal ack.
  if (dump_send_quiet_ack(ex) != 0) return -1;
  set_phase(ex, DUMP_PHASE_BLOCK_DATA);
  int err = 0;
  bool ok = read_payload(ex, b.block_size, [&](const uint8_t* p, uint32_t n, bool last) {
    if (!last && dump_send_quiet_ack(ex) != 0) {
      err = -1;
      return false;
    }
    if (append_block(ex, p, n) != 0) {
      err = -1;
      return false;
    }
    return true;
  });
  // err marks a failed ack or write; false without err means the stop flag was cleared.
  if (err != 0) return err;
  if (!ok) return 1;
  log_debug_msg("received full data. m_nLoadLen:%d m_nReceivingLoadLen:%d\r\n",
                static_cast<int>(ex->g_ResponseData.m_nLoadLen),
                static_cast<int>(ex->g_ResponseData.m_nReceivingLoadLen));
  int ret = dump_send_request(ex, DUMP_MSG_DUMP_ACK) == 0 ? 0 : -1;
  close_block_file(ex);
  return ret;
}

}  // namespace

bool dump_reset_only(const dump_exchange_st* ex) {
  return !ex->dump_log_enable && ex->reset_enable;
}

int dump_send_request(dump_exchange_st* ex, int id) { return write_frame(ex, id, false); }

int dump_send_quiet_ack(dump_exchange_st* ex) { return write_frame(ex, DUMP_MSG_DUMP_ACK, true); }

// Opens the exchange. A reset-only run goes straight to the reset request, except for dump kind 9,
// which asks for the exception type first like the other runs.
int dump_send_first_request(dump_exchange_st* ex) {
  if (dump_reset_only(ex) && ex->dump_kind != 9) {
    int ret = dump_send_request(ex, DUMP_MSG_RESET_REQ);
    if (ret != 0) log_error_msg("write reset request error(ret:%d).", ret);
    return ret;
  }
  int ret = dump_send_request(ex, DUMP_MSG_EXCEPTION_TYPE_REQ);
  if (ret != 0) log_error_msg("write exception request error(ret:%d).", ret);
  return ret;
}

// Starts a period or restarts the running one. The first call creates the thread; later calls move
// the deadline and wake it. With timeout_ms 0 there is no timer, and after dump_timer_delete the
// call has no effect.
void dump_timer_arm(dump_exchange_st* ex) {
  std::lock_guard<std::mutex> lk(ex->timer_lock);
  if (ex->timeout_ms == 0) {
    log_debug_msg("times is zero, will not create timeout timer.");
    return;
  }
  if (ex->timer_closed) return;
  set_deadline_locked(ex);
  if (!ex->timer_thread.joinable()) {
    ex->timer_thread = std::thread(timer_main, ex);
  }
  ex->timer_cv.notify_all();
}

void dump_timer_delete(dump_exchange_st* ex) {
  {
    std::lock_guard<std::mutex> lk(ex->timer_lock);
    ex->timer_closed = true;
    ex->timer_live = false;
    ex->timer_cv.notify_all();
  }
  // The lock is released before the join because timer_main needs it to leave its loop. A thread
  // cannot join itself, so a call from the timer thread skips this.
  if (ex->timer_thread.joinable() && ex->timer_thread.get_id() != std::this_thread::get_id()) {
    ex->timer_thread.join();
  }
}

// Loop of the parser thread: takes a head, hands the payload to its handler and acts on the
// handler's result. Idles until started is set, and returns 0 for a normal end or a stop, negative
// for an error.
int dump_save_data_to_file(dump_exchange_st* ex) {
  while (ex->stop == 1) {
    if (!ex->started) {
      sleep_ms(10);
      continue;
    }
    uint32_t filled = dump_ring_filled(ex->ring);
    if (filled == 0) {
      sleep_ms(50);
      continue;
    }
    if (filled < DUMP_FRAME_HEAD_LEN) {
      sleep_ms(20);
      continue;
    }
    int id = 0;
    uint32_t len = 0;
    if (dump_take_head(ex->ring, &id, &len) != 1) continue;
    ex->g_ResponseData.m_msgType = id;
    ex->g_ResponseData.m_nLoadLen = len;
    int ret = 0;
    switch (id) {
      case DUMP_MSG_EXCEPTION_TYPE_RSP:
        set_phase(ex, DUMP_PHASE_EXCEPTION_RSP);
        ret = handle_exception_text(ex);
        break;
      case DUMP_MSG_DUMP_RSP:
        set_phase(ex, DUMP_PHASE_DUMP_RSP);
        ret = handle_block(ex);
        break;
      case DUMP_MSG_EXCEPTION_IND:
        set_phase(ex, DUMP_PHASE_EXCEPTION_IND);
        log_debug_msg("receive exception indication.");
        set_phase(ex, DUMP_PHASE_WAIT_HEAD);
        break;
      case DUMP_MSG_DUMP_COMPLETE_IND:
        set_phase(ex, DUMP_PHASE_DUMP_COMPLETE);
        log_debug_msg("receive dump complete indication.");
        // With reset enabled the exchange goes on until the reset response; otherwise it ends
        // here.
        if (ex->reset_enable) {
          ret = dump_send_request(ex, DUMP_MSG_RESET_REQ) == 0 ? 0 : -1;
        } else {
          ret = 1;
        }
        break;
      case DUMP_MSG_RESET_RSP:
        set_phase(ex, DUMP_PHASE_RESET_RSP);
        log_debug_msg("receive reset response.");
        ret = 1;
        break;
      default:
        log_error_msg("receive message(%d) is not valid.", id);
        ret = -1;
        break;
    }
    if (ret < 0) return ret;
    if (ret > 0) return 0;
  }
  return 0;
}

// Thread entry of the parser. The cleared id tells a waiter that the loop is over, and SIGTERM to
// the own process wakes whoever waits for an ending signal, whether the exchange ended well or
// not.
void* save_file_thread(void* arg) {
  auto* ex = static_cast<dump_exchange_st*>(arg);
  int ret = dump_save_data_to_file(ex);
  if (ret != 0) log_error_msg("save_data_to_file return error(%d)", ret);
  log_debug_msg("stop to save data to local file\r\n");
  ex->save_thread_id = 0;
  kill(getpid(), SIGTERM);
  return nullptr;
}
