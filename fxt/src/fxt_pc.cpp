// The PC channel's threads: the PC reader hands each burst to the dispatcher, the modem reader
// copies the modem's answers back to the PC and confirms captured identities; the PC's own
// handlers and the real I/O of the dispatcher.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "board/power.h"
#include "fxt/fxt_file.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_service.h"
#include "support/pub_util.h"

namespace {

constexpr uint32_t kModemOpenTries = 60;
// The modem descriptor is replaced (dup2) under this lock, so its number is never free while
// the modem reader may be blocked on it.
std::mutex g_modem_fd_lock;
fxt_pc_io_st g_default_io;

// Either letter case is accepted, and the length test comes first so that short input is not read
// past its end.
bool starts_with_at_cr(const uint8_t* p, uint32_t n) {
  return n >= 3 && (p[0] == 'A' || p[0] == 'a') && (p[1] == 'T' || p[1] == 't') && p[2] == '\r';
}

// The text ends at the first zero byte or at the record's length, whichever comes first, so a
// binary frame yields only its leading part.
std::string input_text(const fxt_record_st* rec) {
  const uint32_t n = rec->length < FXT_MSG_MAX ? rec->length : FXT_MSG_MAX;
  const char* p = reinterpret_cast<const char*>(rec->data);
  return std::string(p, strnlen(p, n));
}

// The table is looked up on every call, so handlers use whichever I/O table is current at that
// moment.
fxt_pc_io_st& io() { return *fxt_pc_current_io(); }

}  // namespace

// ---- Real I/O --------------------------------------------------------------------------------

int32_t fxt_modem_reopen() {
  // The device is opened into a local descriptor before the lock is taken, so writers are not held
  // up during the retries, and a failed open leaves the current descriptor as it was.
  int32_t fd = -1;
  const int32_t rc = pub_util_try_to_open_device(&fd, g_fxt_cfg.m_tty_modem_a, O_RDWR | O_NOCTTY,
                                                 kModemOpenTries,
                                                 static_cast<uint32_t>(g_fxt_cfg.m_open_retry_ms));
  FXT_LOGD("pub_util_try_to_open_device, handle_context_st.m_fd_modem  = %d, "
           "fxt_cfg_st.m_tty_modem_a = %s\n",
           fd, g_fxt_cfg.m_tty_modem_a);
  if (rc != ERR_NONE) return rc;
  // Only the nine characters of the prefix are compared, so /dev/ttyS1 matches as well. Other
  // device names keep their settings, as no baud rate is applied to them.
  if (strncmp(g_fxt_cfg.m_tty_modem_a, "/dev/ttyS", 9) == 0) {
    pub_util_set_serial_dev_attr(fd, static_cast<uint32_t>(g_fxt_cfg.m_uart_fxt_baudrate));
  }
  std::lock_guard<std::mutex> lock(g_modem_fd_lock);
  // With the old descriptor 7 and the new one 9, dup2 makes 7 refer to the new port and 9 is
  // closed. A stored value of 2 or less is not treated as an open modem, so there the new number
  // is simply stored.
  if (g_fxt_ctx.m_fd_modem > 2) {
    dup2(fd, g_fxt_ctx.m_fd_modem);
    close(fd);
  } else {
    g_fxt_ctx.m_fd_modem = fd;
  }
  return ERR_NONE;
}

namespace {

int32_t real_modem_write(const uint8_t* data, uint32_t n) {
  ssize_t w;
  {
    // The lock covers only the write itself. It must be released before the error handling,
    // because fxt_modem_reopen takes the same non-recursive mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(g_modem_fd_lock);
    w = write(g_fxt_ctx.m_fd_modem, data, n);
  }
  if (w < 0) {
    const int e = errno;
    // These two errors mean that the descriptor no longer reaches a usable device, so the port is
    // opened anew and the result of that becomes the return value. Other errors leave the port
    // alone.
    if (e == EIO || e == EBADF) {
      FXT_LOGE("write error 1, errno[%d]", e);
      return fxt_modem_reopen();
    }
    FXT_LOGE("write error 2, errno[%d]", e);
    return ERR_OPERATION_FAILED;
  }
  if (static_cast<uint32_t>(w) != n) return ERR_OPERATION_FAILED;
  fxt_log_hex("write to modem: ", data, n);
  return ERR_NONE;
}

int32_t real_enter_idle() { return fxt_make_ue_enter_idle(); }

// The two-second wait gives an answer sent just before, as in fxt_handle_power_off, time to leave.
// The log line is reached only if board_power_off returns.
void real_power_off() {
  sleep(2);
  board_power_off();
  FXT_LOGE("power off fail: %d - %s", errno, strerror(errno));
}

// The constructor of the single static instance fills g_default_io during static initialisation,
// so no explicit setup call is needed. A new member of the I/O table needs its real function
// assigned here too.
struct DefaultIo {
  DefaultIo() {
    g_default_io.send_rsp = fxt_handle_send_rsp;
    g_default_io.send_rsp_err = fxt_handle_send_rsp_err;
    g_default_io.modem_write = real_modem_write;
    g_default_io.enter_idle = real_enter_idle;
    g_default_io.boot_dl_fin_read = fxt_boot_dl_fin_read;
    g_default_io.power_off = real_power_off;
  }
} g_default_io_init;

}  // namespace

fxt_pc_io_st* fxt_pc_real_io() { return &g_default_io; }

void fxt_power_off_board() { io().power_off(); }

// Reads a burst into m_req, serves it on this same thread through handle_fxt_pc_req and clears it,
// so the next read waits until the request is finished. A stop request seen right after a read
// ends only this thread, while a read error ends the process.
void* fxt_handle_read_pc_loop(void*) {
  pub_util_init_thread_signal();
  handle_context_st& c = g_fxt_ctx;
  memset(&c.m_req, 0, sizeof(c.m_req));
  memset(&c.m_rsp, 0, sizeof(c.m_rsp));
  while (!pub_util_thread_stop_requested() && c.m_fd_pc > 0 && c.m_fd_modem > 0) {
    FXT_LOGD("read_pc_loop, read ready, m_fd_pc=%d", c.m_fd_pc);
    const uint32_t held = c.m_req.length;
    // Reading at most FXT_MSG_MAX - 1 bytes in total into the cleared record keeps a zero byte
    // behind the data.
    const ssize_t n = read(c.m_fd_pc, c.m_req.data + held, FXT_MSG_MAX - 1 - held);
    if (pub_util_thread_stop_requested()) return nullptr;
    if (n < 0) {
      if (errno == EINTR) continue;
      FXT_LOGE("pc read error: %d - %s", errno, strerror(errno));
      break;
    }
    if (n == 0) {
      FXT_WARN("pc read empty data");
      // An empty read returns at once, so without this pause the loop would spin while the port
      // has nothing to give.
      usleep(100 * 1000);
      continue;
    }
    c.m_req.length = held + static_cast<uint32_t>(n);
    fxt_log_hex("handle PC req data: ", c.m_req.data, c.m_req.length);
    fxt_usb_pc_data_arrived();
    const uint8_t* d = c.m_req.data;
    const uint32_t len = c.m_req.length;
    if (starts_with_at_cr(d, len)) {
      // A burst of up to five bytes starting with AT and a carriage return is a lone probe, and a
      // serial modem port is switched to the AT baud rate for it. The lock keeps fxt_modem_reopen
      // from swapping the device meanwhile.
      if (len <= 5 && strncmp(g_fxt_cfg.m_tty_modem_a, "/dev/ttyS", 9) == 0) {
        std::lock_guard<std::mutex> lock(g_modem_fd_lock);
        pub_util_set_serial_dev_attr(c.m_fd_modem,
                                     static_cast<uint32_t>(g_fxt_cfg.m_uart_at_baudrate));
      }
      // The second case catches two probes in one read: in "AT\r\nAT\r\n" the first takes four
      // bytes, so the next begins at offset 4.
      if (len <= 5 || (len > 4 && starts_with_at_cr(d + 4, len - 4))) {
        static const char kProbe[] = "AT;^DLKS=1\r";
        // The PC's bytes are replaced, so handle_fxt_pc_req below sees this command instead of the
        // bare probe. The length leaves out the literal's NUL.
        memset(&c.m_req, 0, sizeof(c.m_req));
        memcpy(c.m_req.data, kProbe, sizeof(kProbe) - 1);
        c.m_req.length = sizeof(kProbe) - 1;
        // Repeated probes still get the command, but the mode change and the charge control call
        // happen only on entering the mode.
        if (g_fxt_mode != FXT_MODE_PC_AT) {
          g_fxt_mode = FXT_MODE_PC_AT;
          FXT_LOGD("mark to enter fxt4");
          const int32_t r = fxt_usb_charge_ctrl(1);
          FXT_LOGD("call fxt_usb_charge_ctrl for fxt4. return:%d, current fxt mode:%d.", r,
                   g_fxt_mode.load());
        }
      }
    }
    if (handle_fxt_pc_req() != ERR_NONE && !pub_util_thread_stop_requested()) {
      // A failed request is answered with the error reply; serving goes on.
    }
    // This also resets the length to 0, so the next burst starts at the front of the buffer.
    memset(&c.m_req, 0, sizeof(c.m_req));
  }
  FXT_LOGD("PC reader ends");
  // exit ends the whole process and not just this thread, so the cleanup has to come first.
  fxt_handle_deinit();
  exit(0);
}

// Copies each burst from the modem to the PC through m_modem_in, which only holds one burst at a
// time. A failed modem read is retried, whereas a failed or short write to the PC ends the loop
// and with it the process.
void* fxt_handle_read_modem_loop(void*) {
  pub_util_init_thread_signal();
  handle_context_st& c = g_fxt_ctx;
  memset(&c.m_modem_in, 0, sizeof(c.m_modem_in));
  while (!pub_util_thread_stop_requested() && c.m_fd_pc > 0 && c.m_fd_modem > 0) {
    FXT_LOGD("read_modem_loop, read ready, m_fd_modem=%d", c.m_fd_modem);
    const ssize_t n = read(c.m_fd_modem, c.m_modem_in.data, FXT_MSG_MAX - 1);
    if (pub_util_thread_stop_requested()) return nullptr;
    if (n <= 0) {
      // An interrupted read is retried at once. Other errors wait like an empty read, which gives
      // fxt_modem_reopen time to put a new device behind the same descriptor number.
      if (n < 0 && errno == EINTR) continue;
      FXT_WARN("modem read empty data");
      usleep(100 * 1000);
      continue;
    }
    c.m_modem_in.length = static_cast<uint32_t>(n);
    fxt_log_hex("receive Modem data: ", c.m_modem_in.data, c.m_modem_in.length);
    // Done before the burst is forwarded, so a confirmed identity has been through its save by the
    // time the PC sees the modem's answer and can send its next request.
    fxt_modem_confirm_capture(&c.m_modem_in);
    const ssize_t w = write(c.m_fd_pc, c.m_modem_in.data, c.m_modem_in.length);
    FXT_LOGD("write to pc, m_buf_len=%d, write_len=%d", static_cast<int>(c.m_modem_in.length),
             static_cast<int>(w));
    if (w < 0) {
      FXT_LOGE("write error, errno[%d]", errno);
      break;
    }
    if (static_cast<uint32_t>(w) != c.m_modem_in.length) break;
    memset(&c.m_modem_in, 0, sizeof(c.m_modem_in));
    fxt_usb_modem_data_forwarded();
  }
  FXT_LOGD("modem reader ends");
  fxt_handle_deinit();
  exit(0);
}

// Looks for the modem's approval in two forms: the text OK on a line of its own, or a frame whose
// message has id 6 or 88 and error code 0 in atom 1. With no IMEI or SN capture pending, it
// returns without examining the burst.
void fxt_modem_confirm_capture(const fxt_record_st* burst) {
  // The kind is read once and kept, so the save and the final compare-and-exchange concern the
  // same capture even if another one is registered in between.
  const int kind = g_fxt_pending_capture.load();
  FXT_LOGD("g_cur_treat_cmd_type:%d;", kind);
  if (kind != FXT_CAPTURE_IMEI && kind != FXT_CAPTURE_SN) return;
  const std::string text = input_text(burst);
  bool confirmed = text.find("\r\nOK\r\n") != std::string::npos;
  if (!confirmed) {
    // The modem reader's burst goes to the PC unchanged: the frame is unwrapped in a copy.
    fxt_record_st copy;
    memcpy(&copy, burst, sizeof(copy));
    if (fxt_convert_pc_2_app(&copy) == ERR_NONE) {
      const uint8_t id = fxt_msg_get_id(copy.data);
      if (id == 6 || id == 88) {
        const int32_t err = fxt_msg_get_int(copy.data, 1);
        FXT_LOGD("getted error-code from modem: err-code:%d;", err);
        confirmed = err == 0;
      }
    }
  }
  if (!confirmed) return;
  // The lock is taken only after a confirmation, so ordinary modem traffic never waits for it
  // here.
  std::lock_guard<std::mutex> lock(fxt_capture_lock());
  const int32_t rc = handle_fxt_imei_and_sn_save_file(static_cast<uint32_t>(kind));
  if (rc != ERR_NONE) FXT_LOGE("save captured identity fail: %d", rc);
  int expected = kind;  // a newer capture that came meanwhile stays pending
  g_fxt_pending_capture.compare_exchange_strong(expected, FXT_CAPTURE_NONE);
}

// ---- PC handlers -------------------------------------------------------------------------------

int32_t handle_fxt_pc_req_version(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  // A request without atom 19 reads as type 0, which falls into the default case and fails.
  const int32_t type = fxt_msg_get_int(req->data, 19);
  FXT_LOGD("version type: 0x%02x - %s", type, fxt_version_module_name(type));
  // fxt_fixed_version_text is not told the size of this buffer, so it must have room for at least
  // FXT_FIXED_VERSION_LEN bytes.
  uint8_t value[FXT_SW_VERSION_MAX + 1] = {};
  uint32_t len = 0;
  switch (type) {
    // These types are turned down before anything has been sent, so the caller can still deal with
    // the request as a whole.
    case 17:
    case 18:
    case 32:
      return ERR_NOT_HANDLED;
    case 1:
    case 19:
    case 20:
    case 64:
      len = fxt_fixed_version_text(value);
      break;
    case 16: {
      const int32_t n = get_ap_sw_version(reinterpret_cast<char*>(value), sizeof(value));
      // A failed or empty lookup gives length 0, and the reply then still carries atom 18, with an
      // empty value.
      len = n > 0 ? static_cast<uint32_t>(n) : 0;
      break;
    }
    default:
      FXT_LOGE("unknown version type: 0x%02x", type);
      return ERR_OPERATION_FAILED;
  }
  // The PC gets two frames for one request: this fixed preliminary one, then the version itself.
  // Only the result of the second send is returned.
  fxt_record_st pre;
  fxt_fill_pre_rsp(&pre);
  io().send_rsp(channel, &pre);
  // Zeroing the record also sets its length to 0, which makes fxt_convert_app_2_pc take the length
  // from the message header.
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, 46);
  fxt_msg_add_int(rsp->data, 19, type);
  fxt_msg_add_bytes(rsp->data, 18, value, len);
  fxt_msg_add_int(rsp->data, 1, 0);
  const int32_t rc = fxt_convert_app_2_pc(rsp);
  if (rc != ERR_NONE) return rc;
  return io().send_rsp(channel, rsp);
}

// Stores the station result as a side step and returns ERR_NOT_HANDLED whether or not the write
// worked. No answer is sent from here, and a failed write shows only in the log.
int32_t fxt_modem_write_pc_test_result(uint32_t, fxt_record_st* req, fxt_record_st*) {
  const int32_t station = fxt_msg_get_int(req->data, 39);
  const int32_t result = fxt_msg_get_int(req->data, 36);
  FXT_LOGD("fxt_modem_write_pc_test_result station_num=%d,station_result=%d", station, result);
  const int32_t rc = fxt_station_write_result(static_cast<uint32_t>(station), result);
  FXT_LOGD("fxt_modem_write_pc_test_result result: %d", rc);
  return ERR_NOT_HANDLED;
}

// Sends the answer message built in rsp: framed on the PC, bare on the application channel.
int32_t fxt_send_msg(uint32_t channel, fxt_record_st* rsp) {
  // Framing happens inside rsp, so after a send to the PC it holds the frame and must be rebuilt
  // before it is used for another message.
  if (channel == FXT_CHANNEL_PC) {
    const int32_t rc = fxt_convert_app_2_pc(rsp);
    if (rc != ERR_NONE) return rc;
  }
  return io().send_rsp(channel, rsp);
}

namespace {

// Builds the common success answer, the value in the given atom followed by 0 in atom 1, the atom
// that fxt_modem_confirm_capture reads as an error code.
int32_t answer_one_int(uint32_t channel, fxt_record_st* rsp, uint8_t id, uint8_t atom,
                       int32_t value) {
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, id);
  fxt_msg_add_int(rsp->data, atom, value);
  fxt_msg_add_int(rsp->data, 1, 0);
  return fxt_send_msg(channel, rsp);
}

}  // namespace

// The test's outcome travels in atom 70 whatever it is. Only a test that could not be carried out
// returns an error, and then rsp is left untouched.
int32_t handle_fxt_device_gpio_test(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  int32_t result = 0;
  if (fxt_device_gpio_test(&result) != ERR_NONE) {
    FXT_LOGE("read error");
    return ERR_OPERATION_FAILED;
  }
  return answer_one_int(channel, rsp, 104, 70, result);
}

int32_t fxt_modem_boot_dl_fin_read(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  int32_t flag = 0;
  // The flag is read through the I/O table, so a replaced table can supply it without the real
  // storage.
  if (io().boot_dl_fin_read(&flag) != ERR_NONE) {
    FXT_LOGE("read error");
    return ERR_OPERATION_FAILED;
  }
  return answer_one_int(channel, rsp, 245, 204, flag);
}

// The answer has to go out before the power does, since nothing after a successful power-off runs.
// The board is switched off even if sending failed, and rc reaches the caller only if power_off
// returns.
int32_t fxt_handle_power_off(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  const int32_t rc = fxt_handle_send_rsp_ok(channel, rsp, 237);
  io().power_off();
  return rc;
}

// OK is sent only after the operation has succeeded. The flag is passed because the call takes it,
// and it is not looked at afterwards.
int32_t fxt_handle_not_permit_handshake(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  uint32_t flag = 0;
  if (handle_fxt_dfxt1_operation(0, &flag) != ERR_NONE) return ERR_OPERATION_FAILED;
  return fxt_handle_send_rsp_ok(channel, rsp, 220);
}

// Unknown types, including the 0 read from a missing atom, get a placeholder text, so the result
// is never null and can go straight into a %s log.
const char* fxt_version_module_name(int32_t type) {
  switch (type) {
    case 1: return "FXT_PRODUCT_MODULE";
    case 16: return "FXT_SOFTWARE_MODULE";
    case 17: return "FXT_L1_MODULE";
    case 18: return "FXT_HLS_MODULE";
    case 19: return "FXT_PLATFORM_MODULE";
    case 20: return "FXT_APP_MODULE";
    case 32: return "FXT_HARDWARE_MODULE";
    case 64: return "FXT_WHOLE_MODULE";
    default: return "(undefined)";
  }
}

// The text takes the first 22 bytes and newlines fill the rest up to FXT_FIXED_VERSION_LEN. No NUL
// is written, so callers must use the returned length, and out must have room for all of it.
uint32_t fxt_fixed_version_text(uint8_t* out) {
  static const char kText[] = "\rAndroid4.2,2013-01-21";
  memset(out, '\n', FXT_FIXED_VERSION_LEN);
  memcpy(out, kText, sizeof(kText) - 1);
  return FXT_FIXED_VERSION_LEN;
}
