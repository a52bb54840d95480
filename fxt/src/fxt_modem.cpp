// Modem requests on the AT channel: the channel itself, the AT^DTTEST forwarding and the
// dedicated requests of the application channel.
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "fxt/fxt_at.h"
#include "fxt/fxt_file.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_service.h"
#include "support/pub_util.h"

// Turns application requests into AT commands on one modem channel, and the modem's answers into
// reply messages. In the usual path a request sets a deadline, sends its command with write_at and
// gathers the answer in g_fxt_ctx.m_at_rsp until a final result appears; a parser then extracts
// the values and the reply leaves through fxt_handle_send_rsp. Command, answer and deadline are
// shared without a lock, so requests must run one at a time. While g_fxt_no_modem is set, handlers
// return early and a reset channel is not reopened.
std::atomic<int> g_fxt_no_modem{0};

namespace {

constexpr char kDlks[] = "AT^DLKS=0\r";
constexpr int kDlksWaitMs = 5000;
constexpr uint32_t kReopenTries = 30;

// Deadline of the request in progress (only the application reader uses the channel).
int64_t g_at_deadline_ms = 0;

// Uses the monotonic clock, so setting the system time neither shortens nor extends a deadline.
// Example: 12 s and 345678901 ns give 12345.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Must run before the first read of a request. With the deadline of an earlier request still in
// place, read_once would find no time left and could report a time-out at once.
void begin_request() { g_at_deadline_ms = now_ms() + g_fxt_cfg.m_at_answer_timeout_ms; }

// Searches by length because the answer is raw bytes and need not end with a zero.
bool contains(const char* data, size_t len, const char* text) {
  return memmem(data, len, text, strlen(text)) != nullptr;
}

// The leading line break ties the match to the start of a line. The CME and CMS forms match as
// soon as their prefix has arrived, so the error number behind it may still be on its way.
bool is_error_answer(const char* data, size_t len) {
  return contains(data, len, "\r\n+CME ERROR") || contains(data, len, "\r\n+CMS ERROR") ||
         contains(data, len, "\r\nERROR\r\n");
}

// Waits for events on fd until timeout_ms; 1 ready, 0 time-out, -1 failure or stop.
int wait_fd(int fd, short events, int timeout_ms, short* revents) {
  // The end time is fixed once, so a wait interrupted by signals continues with the remaining time
  // instead of starting over. With 5000 ms and a signal after 2000 ms, the next poll gets about
  // 3000 ms.
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    struct pollfd p = {fd, events, 0};
    const int64_t left = end - now_ms();
    const int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    // poll also counts hang-up and error as events, so 1 does not prove that the requested event
    // occurred. Callers look at revents or at the result of the read that follows.
    if (n > 0) {
      if (revents != nullptr) *revents = p.revents;
      return 1;
    }
    if (n == 0) return 0;
    if (errno != EINTR || pub_util_thread_stop_requested()) return -1;
  }
}

void close_at() {
  if (g_fxt_ctx.m_fd_at > 0) close(g_fxt_ctx.m_fd_at);
  g_fxt_ctx.m_fd_at = -1;
}

// The channel was reset (tavd restarted): open it again and switch unsolicited codes off.
int32_t reopen_at() {
  FXT_LOGE("AT channel %s was reset, open it again", g_fxt_cfg.m_tty_at_mux_a);
  close_at();
  const int32_t rc = fxt_open_at_channel(kReopenTries);
  if (rc != ERR_NONE) return rc;
  const int32_t dl = disable_unsolicited_code(g_fxt_ctx.m_fd_at);
  // A refusal is logged but the reopened channel is kept, so the request in progress can go on.
  if (dl != ERR_NONE) FXT_LOGE("disable unsolicited code fail: %d", dl);
  return ERR_NONE;
}

// One read with the request's deadline: >0 bytes, 0 hang-up (the channel was reset), -1 error
// (errno set; ETIMEDOUT at the deadline).
ssize_t read_once(char* buf, uint32_t size) {
  const int fd = g_fxt_ctx.m_fd_at;
  // All reads of a request share one deadline, so an answer that trickles in cannot extend the
  // total time. Once it has passed, the wait is 0 ms and still picks up data that is already
  // there.
  const int64_t left = g_at_deadline_ms - now_ms();
  const int w = wait_fd(fd, POLLIN, left > 0 ? static_cast<int>(left) : 0, nullptr);
  if (w == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (w < 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buf, size);
  } while (n < 0 && errno == EINTR && !pub_util_thread_stop_requested());
  return n;
}

// The answer record of the request in progress.
fxt_record_st& answer() { return g_fxt_ctx.m_at_rsp; }

// Reads once more into the answer record. ERR_NONE, or the failure (a full record without a
// final result ends the request).
int32_t read_more() {
  fxt_record_st& a = answer();
  // Also keeps the remaining size passed to read_at above 0, which that function requires.
  if (a.length >= FXT_MSG_MAX) {
    FXT_LOGE("AT answer fills %u bytes without a final result", a.length);
    return ERR_OPERATION_FAILED;
  }
  uint32_t got = 0;
  const int32_t rc = read_at(reinterpret_cast<char*>(a.data) + a.length, FXT_MSG_MAX - a.length, &got);
  if (rc != ERR_NONE) return rc;
  a.length += got;
  return ERR_NONE;
}

// Sends a command and reads until its final result: ERR_NONE on "\r\nOK\r\n",
// ERR_OPERATION_FAILED on an error answer, or the failure of the channel.
int32_t at_command(const char* cmd) {
  memset(&g_fxt_ctx.m_at_cmd, 0, sizeof(g_fxt_ctx.m_at_cmd));
  // The search for a final result covers the whole record, so an "OK" left from the previous
  // command would end this one too early.
  memset(&answer(), 0, sizeof(answer()));
  const size_t len = strnlen(cmd, FXT_MSG_MAX - 1);
  memcpy(g_fxt_ctx.m_at_cmd.data, cmd, len);
  g_fxt_ctx.m_at_cmd.length = static_cast<uint32_t>(len);
  begin_request();
  int32_t rc = write_at(cmd, static_cast<uint32_t>(len));
  while (rc == ERR_NONE) {
    rc = read_more();
    if (rc != ERR_NONE) break;
    // The record is searched from its start after each read because a marker may be split: "\r\nO"
    // in one read and "K\r\n" in the next match only together.
    const char* d = reinterpret_cast<const char*>(answer().data);
    if (contains(d, answer().length, "\r\nOK\r\n")) return ERR_NONE;
    if (is_error_answer(d, answer().length)) return ERR_OPERATION_FAILED;
  }
  return rc;
}

const char* answer_text() { return reinterpret_cast<const char*>(answer().data); }

// Result 10 reports a failed modem exchange. A handler that returns an error instead gets result 1
// from fxt_handle_app_request, so the application can tell the two apart.
int32_t modem_error_reply(uint32_t channel, fxt_record_st* rsp, uint8_t rsp_id) {
  return fxt_handle_send_rsp_err(channel, rsp, rsp_id, 10);
}

bool no_modem() {
  if (!g_fxt_no_modem.load()) return false;
  FXT_WARN("no CP.");
  return true;
}

// Length 0 makes fxt_handle_send_rsp take the length from the message header.
int32_t send_msg(uint32_t channel, fxt_record_st* rsp) {
  rsp->length = 0;
  return fxt_handle_send_rsp(channel, rsp);
}

}  // namespace

// Stores the descriptor only on success and does not close an earlier one; reopen_at does that
// before calling here. A failure to set the terminal mode is logged and the channel is still used.
int32_t fxt_open_at_channel(uint32_t tries) {
  int32_t fd = -1;
  const int32_t rc = pub_util_try_to_open_device(&fd, g_fxt_cfg.m_tty_at_mux_a,
                                                 O_RDWR | O_NOCTTY, tries, 1000);
  if (rc != ERR_NONE) return rc;
  // The channel carries answers byte for byte: no line editing, echo or line-end mapping.
  struct termios t;
  if (isatty(fd) && tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) FXT_LOGE("tcsetattr fail: %d - %s", errno, strerror(errno));
  }
  g_fxt_ctx.m_fd_at = fd;
  return ERR_NONE;
}

// Sends the text in one write, with at most one reopening in between. The command counts as sent
// only if the whole length was accepted.
int32_t write_at(const char* text, uint32_t length) {
  if (text == nullptr || length == 0) return ERR_INVALID_PARAM;
  for (int round = 0; round < 2; round++) {
    const int fd = g_fxt_ctx.m_fd_at;
    ssize_t n = -1;
    if (fd > 0) {
      do {
        n = write(fd, text, length);
      } while (n < 0 && errno == EINTR && !pub_util_thread_stop_requested());
    } else {
      // Treats a closed channel like a reset one, so the check below opens it again.
      errno = EIO;
    }
    if (n == static_cast<ssize_t>(length)) {
      FXT_LOGD("send ==> %.*s", static_cast<int>(length), text);
      return ERR_NONE;
    }
    // Only EIO in the first round leads to a second try. A partial write is not repeated, because
    // the modem already has the beginning of the command and would see it twice.
    if (n >= 0 || errno != EIO || g_fxt_no_modem.load() || round == 1) break;
    const int32_t rc = reopen_at();
    if (rc != ERR_NONE) return rc;
  }
  FXT_LOGE("write to AT channel fail: %d - %s", errno, strerror(errno));
  return ERR_OPERATION_FAILED;
}

// Returns what a single read delivers, which may be part of an answer; read_more and its callers
// join the pieces. *length is 0 on a failure after the argument check.
int32_t read_at(char* buf, uint32_t size, uint32_t* length) {
  if (buf == nullptr || size == 0 || length == nullptr) return ERR_INVALID_PARAM;
  *length = 0;
  ssize_t n = read_once(buf, size);
  // End of file and EIO both mean that the channel went away. After reopening there is one more
  // read under the same deadline, so the time spent on reopening counts against the request.
  if ((n == 0 || (n < 0 && errno == EIO)) && !g_fxt_no_modem.load()) {
    const int32_t rc = reopen_at();
    if (rc != ERR_NONE) return rc;
    n = read_once(buf, size);
    if (n <= 0) {
      FXT_LOGE("read from AT channel fail after reopening: %d - %s", errno, strerror(errno));
      return ERR_OPERATION_FAILED;
    }
  }
  if (n < 0) {
    if (errno == ETIMEDOUT) {
      FXT_LOGE("no final result within %d ms", g_fxt_cfg.m_at_answer_timeout_ms);
    } else {
      FXT_LOGE("read from AT channel fail: %d - %s", errno, strerror(errno));
    }
    return ERR_OPERATION_FAILED;
  }
  if (n == 0) return ERR_OPERATION_FAILED;
  FXT_LOGD("receive <== %.*s", static_cast<int>(n), buf);
  *length = static_cast<uint32_t>(n);
  return ERR_NONE;
}

// Uses wait_fd, write and read directly instead of write_at and read_at. Those may call reopen_at,
// which calls this function again. The request deadline is not touched; each wait has its own
// limit of 5 seconds.
int32_t disable_unsolicited_code(int32_t fd) {
  if (fd <= 0) return ERR_INVALID_PARAM;
  short rev = 0;
  int w = wait_fd(fd, POLLOUT, kDlksWaitMs, &rev);
  if (w == 0) {
    FXT_LOGE("wait %d seconds to write time out", kDlksWaitMs / 1000);
    return ERR_WRITE_TIMEOUT;
  }
  if (w < 0) return ERR_SYSCALL_FAILED;
  // A hang-up or error without POLLOUT also wakes the wait and must not lead to a write.
  if (!(rev & POLLOUT)) return ERR_OPERATION_FAILED;
  const ssize_t n = write(fd, kDlks, sizeof(kDlks) - 1);
  if (n < 0) return ERR_SYSCALL_FAILED;
  if (n != static_cast<ssize_t>(sizeof(kDlks) - 1)) return ERR_SHORT_WRITE;
  FXT_LOGD("send ==> %s", kDlks);
  // The answer may come in pieces: every check looks at all that was read.
  char got[512];
  size_t held = 0;
  for (;;) {
    // Stops before a read could run past the buffer. With full reads of 18 bytes, 28 of them fill
    // 504 of the 512 bytes, and the next check, 522 > 512, ends the attempt.
    if (held + 18 > sizeof(got)) return ERR_OPERATION_FAILED;
    w = wait_fd(fd, POLLIN, kDlksWaitMs, nullptr);
    if (w == 0) {
      FXT_LOGE("read time out: %d s", kDlksWaitMs / 1000);
      return ERR_SYSCALL_FAILED;
    }
    if (w < 0) return ERR_SYSCALL_FAILED;
    const ssize_t r = read(fd, got + held, 18);
    if (r <= 0) return ERR_SYSCALL_FAILED;
    held += static_cast<size_t>(r);
    if (contains(got, held, "\r\nOK\r\n")) return ERR_NONE;
    if (contains(got, held, "\r\nERROR\r\n") || contains(got, held, "\r\n+CME ERROR: ") ||
        contains(got, held, "\r\n+CMS ERROR: ")) {
      return ERR_OPERATION_FAILED;
    }
  }
}

// General handler for the ids in kAppModemIds. It wraps the request in an AT^DTTEST command,
// decodes the hexadecimal information line of the answer and sends the converted message. Errors
// are returned without a reply of its own, which leaves the error reply to fxt_handle_app_request.
int32_t fxt_modem_handle_req(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  if (channel == 0 || channel >= 255 || req == nullptr || rsp == nullptr ||
      fxt_msg_get_length(req->data) == 0) {
    return ERR_INVALID_PARAM;
  }
  if (no_modem()) return ERR_AT_CHANNEL_NOT_OPEN;
  handle_context_st& c = g_fxt_ctx;
  memset(&c.m_at_cmd, 0, sizeof(c.m_at_cmd));
  memset(&answer(), 0, sizeof(answer()));
  memset(&c.m_at_bin_req, 0, sizeof(c.m_at_bin_req));
  char* cmd = reinterpret_cast<char*>(c.m_at_cmd.data);
  uint32_t o = 0;
  int32_t rc = fxt_build_dttest_command(req->data, c.m_at_bin_req.data, cmd, &o);
  if (rc != ERR_NONE) return rc;
  c.m_at_cmd.length = o;
  begin_request();
  rc = write_at(cmd, o);
  if (rc != ERR_NONE) return rc;
  // Remembers the outcome of the information line while reading goes on to the final result.
  // Returning earlier would leave the "OK" in the channel for the next request.
  int32_t answered = ERR_NONE;
  static const char kInfo[] = "\r\n^DTTEST: ";
  for (;;) {
    rc = read_more();
    if (rc != ERR_NONE) return rc;
    fxt_record_st& a = answer();
    char* d = reinterpret_cast<char*>(a.data);
    char* info = static_cast<char*>(memmem(d, a.length, kInfo, sizeof(kInfo) - 1));
    if (info != nullptr) {
      char* text = info + sizeof(kInfo) - 1;
      // The line may arrive in pieces. Without its line end nothing is decoded, and the next read
      // completes it in the record.
      char* end = static_cast<char*>(memmem(text, a.length - (text - d), "\r\n", 2));
      if (end != nullptr) {
        memset(&c.m_at_decoded, 0, sizeof(c.m_at_decoded));
        // Decoding must come before the memmove below, because text and end point into the record
        // that is about to be shifted.
        const int32_t bytes = fxt_hex_decode(text, static_cast<size_t>(end - text),
                                             c.m_at_decoded.data, FXT_MSG_MAX);
        // The information line leaves the answer record; the final result stays.
        const size_t line_end = static_cast<size_t>(end + 2 - d);
        // Example: "\r\n^DTTEST: 0A\r\n" followed by "\r\nOK\r\n" is 21 bytes long. The prefix
        // takes 11 bytes, the text ends at 13 and line_end is 15, so the 6 bytes of the final
        // result move to the front and the length becomes 6.
        memmove(info, end + 2, a.length - line_end);
        a.length -= static_cast<uint32_t>(line_end - (info - d));
        memset(d + a.length, 0, FXT_MSG_MAX - a.length);
        if (bytes < 0) {
          FXT_LOGE("^DTTEST answer is not hexadecimal");
          answered = ERR_INVALID_PARAM;
        } else {
          c.m_at_decoded.length = static_cast<uint32_t>(bytes);
          memset(rsp, 0, sizeof(*rsp));
          answered = fxt_convert_rsp_at_data_2_fxt_data(c.m_at_decoded.data, c.m_at_decoded.length,
                                                        rsp->data, FXT_MSG_MAX);
          if (answered == ERR_NONE) answered = send_msg(channel, rsp);
        }
      }
    }
    // Comes after the information line has been handled, since both can arrive in one read and
    // checking first would skip the reply. Hexadecimal digits cannot form "OK", so the short text
    // is enough here.
    if (contains(d, a.length, "OK")) return answered;
    if (is_error_answer(d, a.length)) return ERR_OPERATION_FAILED;
  }
}

namespace {

using text_parser = int32_t (*)(const char*, size_t, char*, size_t);

// A request answered with one text value of the modem's answer: the value as atom `atom`
// (bytes or string) and the result 0, or the error reply with result 10.
int32_t answer_text_value(uint32_t channel, fxt_record_st* rsp, const char* cmd, text_parser parse,
                          uint8_t rsp_id, uint8_t atom, bool as_bytes) {
  if (no_modem()) return ERR_AT_CHANNEL_NOT_OPEN;
  char value[40];
  // The parser runs only if the command succeeded, and a negative value from it counts as failure.
  // Both cases give the same error reply.
  if (at_command(cmd) != ERR_NONE || parse(answer_text(), answer().length, value, sizeof(value)) < 0) {
    return modem_error_reply(channel, rsp, rsp_id);
  }
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, rsp_id);
  if (as_bytes) {
    fxt_msg_add_bytes(rsp->data, atom, value, static_cast<uint32_t>(strlen(value)));
  } else {
    fxt_msg_add_string(rsp->data, atom, value);
  }
  fxt_msg_add_int(rsp->data, 1, 0);
  return send_msg(channel, rsp);
}

}  // namespace

int32_t fxt_read_serial_number(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  return answer_text_value(channel, rsp, "AT^DMSN\r", fxt_parse_dmsn, 235, 163, true);
}

int32_t fxt_modem_handle_read_board(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  // Sends the same command as fxt_read_serial_number, but answers with id 86 and the value as a
  // string in atom 38 instead of bytes in atom 163.
  return answer_text_value(channel, rsp, "AT^DMSN\r", fxt_parse_dmsn, 86, 38, false);
}

int32_t fxt_modem_handle_read_outdate(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  return answer_text_value(channel, rsp, "AT^DMFD??\r", fxt_parse_dmfd, 66, 27, false);
}

int32_t fxt_modem_read_test_result(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  if (no_modem()) return ERR_AT_CHANNEL_NOT_OPEN;
  char cmd[48];
  snprintf(cmd, sizeof(cmd), "AT^DATOMR=1,%ld\r", static_cast<long>(fxt_msg_get_int(req->data, 39)));
  fxt_datomr_st r;
  if (at_command(cmd) != ERR_NONE || fxt_parse_datomr(answer_text(), answer().length, &r) != 0) {
    return modem_error_reply(channel, rsp, 90);
  }
  // Also stores the modem's result locally. A failure to store is logged and does not change the
  // reply, which carries the values the modem gave.
  const int32_t saved = fxt_station_write_result(static_cast<uint32_t>(r.station), r.result);
  if (saved != 0) FXT_LOGE("save station %d result fail: %d", r.station, saved);
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, 90);
  fxt_msg_add_int(rsp->data, 39, r.station);
  fxt_msg_add_int(rsp->data, 36, r.result);
  fxt_msg_add_string(rsp->data, 37, r.description);
  fxt_msg_add_int(rsp->data, 1, 0);
  return send_msg(channel, rsp);
}

int32_t fxt_modem_write_test_result(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  if (no_modem()) return ERR_AT_CHANNEL_NOT_OPEN;
  const long station = fxt_msg_get_int(req->data, 39);
  const long result = fxt_msg_get_int(req->data, 36);
  // Saved before the modem is asked, so the local result stays even if the description is refused
  // or the modem reports an error.
  const int32_t saved = fxt_station_write_result(static_cast<uint32_t>(station),
                                                 static_cast<int32_t>(result));
  if (saved != 0) FXT_LOGE("save station %ld result fail: %d", station, saved);
  char desc[127];
  fxt_msg_get_string(req->data, 37, desc, sizeof(desc));
  // The description goes into the command line: a control character would end it and let
  // the rest run as another command.
  if (fxt_has_control_char(desc)) {
    FXT_LOGE("test result description holds a control character, not sent");
    return modem_error_reply(channel, rsp, 92);
  }
  // Large enough for the longest command: 10 characters of prefix, two numbers of up to 20, two
  // commas, 126 characters of description, the carriage return and the final zero make 180.
  char cmd[200];
  if (desc[0] != '\0') {
    snprintf(cmd, sizeof(cmd), "AT^DATOMW=%ld,%ld,%s\r", station, result, desc);
  } else {
    snprintf(cmd, sizeof(cmd), "AT^DATOMW=%ld,%ld\r", station, result);
  }
  if (at_command(cmd) != ERR_NONE) return modem_error_reply(channel, rsp, 92);
  return fxt_handle_send_rsp_ok(channel, rsp, 92);
}

int32_t fxt_dtoc_checkSIM(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  if (no_modem()) return ERR_AT_CHANNEL_NOT_OPEN;
  int32_t sim_type = 0;
  if (at_command("AT^DTOC\r") != ERR_NONE ||
      fxt_parse_dtoc(answer_text(), answer().length, &sim_type) != 0) {
    return modem_error_reply(channel, rsp, 100);
  }
  FXT_LOGD("fxt_dtoc_checkSIM simtype=%d", sim_type);
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, 100);
  // Types 1 and 2 are reported as 1 and other types as 0, so type 2 gives 1 and type 3 gives 0.
  fxt_msg_add_byte(rsp->data, 41, (sim_type == 1 || sim_type == 2) ? 1 : 0);
  return send_msg(channel, rsp);
}

// Switches the modem, records the new mode for the next start, answers and then ends this process.
// A modem failure returns before the property is changed, so the service stays in its present
// mode.
int32_t fxt_handle_normal_to_fxt(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  if (no_modem()) return ERR_AT_CHANNEL_NOT_OPEN;
  char cmd[48];
  snprintf(cmd, sizeof(cmd), "AT^DSWFXT=%d\r", fxt_msg_get_int(req->data, 201));
  // The second command is sent only if the first succeeded.
  if (at_command("AT^DMPCHN=0\r") != ERR_NONE || at_command(cmd) != ERR_NONE) {
    return modem_error_reply(channel, rsp, 196);
  }
  FXT_LOGD("set property(%s) to %s.", FXT_SWITCH_PROP, "1");
  property_set(FXT_SWITCH_PROP, "1");
  // The reply has to go out before the signal below, because the stop closes the pty it is written
  // to.
  const int32_t sent = fxt_handle_send_rsp_ok(channel, rsp, 196);
  char usb[PROPERTY_VALUE_MAX] = {};
  property_get("sys.usb.config", usb, "");
  // A configuration that already contains "serial" is left alone, as with "serial,adb". An empty
  // one, or one such as "mtp,adb", is replaced.
  if (usb[0] != '\0' && strstr(usb, "serial") != nullptr) {
    FXT_LOGD("already activate serial, do not reset. ");
  } else {
    FXT_LOGD("will set property(%s) to %s.", "sys.usb.config", "serial,adb");
    property_set("sys.usb.config", "serial,adb");
  }
  FXT_LOGD("will exit program.");
  usleep(500 * 1000);
  // The stop request is made inside the arguments of the log call, so removing this line would
  // remove the request as well.
  FXT_LOGD("stop kt-qsv-wrp return: %d", property_set("ctl.stop", "kt-qsv-wrp0"));
  // The signal thread receives this and runs signal_treatment, which stops the workers and exits.
  kill(getpid(), SIGTERM);
  return sent;
}

int32_t fxt_query_fxt_support(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  if (no_modem()) return ERR_AT_CHANNEL_NOT_OPEN;
  fxt_dmcc_st m;
  if (at_command("AT^DMCC?\r") != ERR_NONE ||
      fxt_parse_dmcc(answer_text(), answer().length, &m) != 0) {
    return modem_error_reply(channel, rsp, 198);
  }
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, 198);
  fxt_msg_add_int(rsp->data, 202, m.standby0_rat);
  fxt_msg_add_int(rsp->data, 1, 0);
  return send_msg(channel, rsp);
}

// Failures after the id check are returned without a reply here; the dispatcher then sends id 232
// + 1 = 233 with result 1, the same id as the success reply.
int32_t fxt_at_to_modem(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  if (no_modem()) return ERR_AT_CHANNEL_NOT_OPEN;
  if (fxt_msg_get_id(req->data) != 232) return ERR_NONE;
  // fxt_channel_switch: one answer read of at most 100 bytes must hold "OK".
  char cmd[48];
  snprintf(cmd, sizeof(cmd), "AT^DMPCHN=%d\r", fxt_msg_get_int(req->data, 159));
  begin_request();
  int32_t rc = write_at(cmd, static_cast<uint32_t>(strlen(cmd)));
  if (rc != ERR_NONE) return rc;
  char got[101] = {};
  uint32_t n = 0;
  // Reads into a local buffer, so m_at_rsp keeps the answer of the previous command.
  rc = read_at(got, 100, &n);
  if (rc != ERR_NONE || !contains(got, n, "OK")) return ERR_OPERATION_FAILED;
  return fxt_handle_send_rsp_ok(channel, rsp, 233);
}

// Fetches one version text into the caller's buffer. *length is set to 0 before the modem is asked
// and gets its real value only on success. The text is logged by length, so it need not end with a
// zero.
int32_t fxt_modem_handle_l1_hls_version(int32_t type, uint8_t* out, uint32_t size,
                                        uint32_t* length) {
  if (out == nullptr || length == nullptr) return ERR_INVALID_PARAM;
  *length = 0;
  if (no_modem()) return ERR_AT_CHANNEL_NOT_OPEN;
  char cmd[32];
  snprintf(cmd, sizeof(cmd), "AT^DCMR=%d\r", type);
  int32_t n = -1;
  if (at_command(cmd) == ERR_NONE) n = fxt_parse_dcmr(answer_text(), answer().length, out, size);
  if (n < 0) {
    FXT_LOGE("get version failure for type: 0x%02x", type);
    return ERR_OPERATION_FAILED;
  }
  *length = static_cast<uint32_t>(n);
  FXT_LOGD("get version success.type:%d, version:[len:%d content:%.*s]", type, n, n,
           reinterpret_cast<const char*>(out));
  return ERR_NONE;
}
