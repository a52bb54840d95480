// Requests written to the modem: access, release, sleep mode, access indication reply and
// acknowledgement for the three frame formats; filter upload; start and stop of a channel's
// modem logging; the callbacks of the program that uses the engine.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "elog/elog_engine.h"

// Builds the requests for the modem and drives a channel's start and stop with them. The start and
// stop calls go through sendModemRequest, which has elog_build_request choose the frame form by
// channel, writes the bytes to the device and passes the same bytes to the registered up-data
// callback. An hls start goes further, in a fixed order: access request, wait for the
// confirmation, filter file, print control, sleep mode. The access codes are shared under a mutex;
// the code index and the access result are atomics, so other threads can change them between
// requests.
elog_update_ts_fn g_elog_update_ts = nullptr;
elog_msg_treat_fn g_elog_msg_treat = nullptr;
elog_updata_fn g_elog_updata = nullptr;
elog_notify_fn g_elog_notify = nullptr;

namespace {

// The three access codes offered in turn in an hls access request: a setting, loaded from a
// file readable by its owner only; never compiled in, never logged.
uint8_t g_access_codes[3][16];
int g_access_codes_state = 0;  // 0 not tried, 1 loaded, -1 unavailable (zeros)
// Guards the codes together with their state, so that an access request cannot copy a code while a
// load is replacing it.
pthread_mutex_t g_access_codes_lock = PTHREAD_MUTEX_INITIALIZER;
// Grows by one with each advance and may pass 2; build_hls sets it back to 0 when it next builds
// an access request.
uint32_t g_access_code_index = 0;
uint32_t g_access_result = 0;
// Only the value 1 selects the open form of the print messages; other values select the close
// form.
uint32_t g_hls_print = 0;

// Each of the 63 items becomes a three-byte record in elog_build_hls_except. Adding or removing
// one changes that message's length, which is fixed at 223 there.
const uint8_t kExceptItems[63] = {
    0x0C, 0x03, 0x06, 0x12, 0xE1, 0x09, 0x19, 0x82, 0x86, 0x84, 0x83, 0xCC, 0xCB, 0x3C, 0x41, 0x3D,
    0xFF, 0x1D, 0xCA, 0xC9, 0x00, 0x01, 0x42, 0x14, 0x05, 0x08, 0x1A, 0x1B, 0x1C, 0x0D, 0x28, 0x21,
    0x1F, 0x20, 0x3E, 0xE0, 0xE2, 0xE3, 0xE4, 0x0E, 0xFF, 0x04, 0x22, 0xAB, 0x0B, 0xE5, 0x13, 0x11,
    0x02, 0x25, 0x24, 0x23, 0x18, 0x0A, 0x2A, 0x85, 0x26, 0x1E, 0x27, 0xDD, 0xDF, 0xDE, 0x00};

// Header of the four print and exception-report messages.
void print_ctrl_header(uint8_t* b, uint16_t total) {
  const uint8_t h[26] = {0xF3, 0x64, 0,    0,    0x00, 0x02, 0x00, 0x01, 0,    0,    0xFF, 0xFF, 0x09,
                         0xE0, 0x00, 0x00, 0x32, 0xCA, 0x00, 0x00, 0x2F, 0x96, 0x00, 0x00, 0x00, 0x00};
  memcpy(b, h, 26);
  // Both lengths are big-endian and leave out the bytes before them: a total of 34 gives 32 and
  // 26, a total of 223 gives 221 and 215.
  elog_put_be16(b + 2, static_cast<uint16_t>(total - 2));
  elog_put_be16(b + 8, static_cast<uint16_t>(total - 8));
}

// Handles access, release and access acknowledgement; other types return -1 with out untouched.
// The three messages differ only in the flag and control bytes, and the length is 9 for each.
int32_t build_pf(int32_t type, uint8_t* out) {
  elog_engine_log("%s()", "addPfMsgToBuffer");
  uint8_t flag = 0, ctl = 0;
  if (type == ELOG_REQ_ACCESS) {
    flag = 1;
    ctl = PF_ACCESS_REQ;
  } else if (type == ELOG_REQ_RELEASE) {
    ctl = PF_RELEASE_REQ;
  } else if (type == ELOG_REQ_ACCESS_ACK) {
    ctl = PF_ACCESS_ACK;
  } else {
    return -1;
  }
  const uint8_t m[9] = {0xB9, 0x01, 0x00, 0x00, flag, ctl, 0x00, 0x00, 0x00};
  memcpy(out, m, 9);
  return 9;
}

// Fills a local payload by type, then puts it behind the common 26-byte header. An access request
// is 50 bytes long, the other types 33. An unknown type returns -1 before out is written.
int32_t build_hls(int32_t type, uint8_t* out) {
  elog_engine_log("%s()", "addHlsMsgToBuffer");
  uint16_t len = 33;
  uint32_t id = 0;
  uint8_t payload[24] = {0x00, 0x01};
  switch (type) {
    case ELOG_REQ_RELEASE:
      elog_engine_log("%s()", "addHlsReleaseReqMsg");
      id = HLS_RELEASE_REQ;
      payload[2] = 0x01;
      break;
    case ELOG_REQ_ACCESS: {
      elog_engine_log("%s()", "addHlsAccessReqMsg");
      id = HLS_ACCESS_REQ;
      len = 50;
      uint32_t code = __atomic_load_n(&g_access_code_index, __ATOMIC_ACQUIRE);
      // Three advances from 0 give 3, which has no code, so the request goes back to the first one
      // and stores 0 for later readers.
      if (code > 2) {
        code = 0;
        __atomic_store_n(&g_access_code_index, code, __ATOMIC_RELEASE);
      }
      payload[1] = 0x12;
      payload[2] = 17;
      payload[3] = 2;
      pthread_mutex_lock(&g_access_codes_lock);
      // The first access request loads the codes. The mutex is released around the load because
      // elog_load_access_codes takes it too and would block on it. A failed load leaves -1, so it
      // is not tried again here; only another call of the loader can change that.
      if (g_access_codes_state == 0) {
        pthread_mutex_unlock(&g_access_codes_lock);
        elog_load_access_codes(ELOG_ACCESS_CODE_FILE);
        pthread_mutex_lock(&g_access_codes_lock);
      }
      // Without loaded codes the 16 code bytes keep the zeros of the payload's initializer, and
      // the request is still sent.
      if (g_access_codes_state == 1) {
        memcpy(payload + 4, g_access_codes[code], 16);
      } else {
        elog_engine_log("hls access codes are not set: the access request carries zeros.");
      }
      pthread_mutex_unlock(&g_access_codes_lock);
      break;
    }
    case ELOG_REQ_SLEEP_ENABLE:
    case ELOG_REQ_SLEEP_DISABLE:
      elog_engine_log("%s()", "addHlsSleepModeReqMsg");
      id = HLS_SLEEP_REQ;
      payload[2] = type == ELOG_REQ_SLEEP_ENABLE ? 0x01 : 0x00;
      break;
    case ELOG_REQ_ACCESS_IND_REPLY:
      elog_engine_log("%s()", "addHlsAccessIndMsg");
      id = HLS_ACCESS_IND_REPLY;
      payload[2] = static_cast<uint8_t>(g_access_result);
      break;
    default:
      return -1;
  }
  memset(out, 0, len);
  addHlsHeaderMsg(out, len, id);
  // Copies only what fits the message: 33 - 26 = 7 payload bytes for the short messages, and 50 -
  // 26 = 24, the whole array, for an access request.
  memcpy(out + 26, payload, len - 26u < sizeof(payload) ? len - 26u : sizeof(payload));
  return len;
}

// Supports access and release only. The message is 1152 bytes whatever the type, mostly zeros, so
// the buffer must have that size.
int32_t build_phy(int32_t type, uint8_t* out) {
  elog_engine_log("%s()", "addPhyMsgToBuffer");
  uint32_t id;
  if (type == ELOG_REQ_ACCESS) {
    elog_engine_log("%s()", "addPhyAccessReqMsg");
    id = PHY_ACCESS_REQ;
  } else if (type == ELOG_REQ_RELEASE) {
    elog_engine_log("%s()", "addPhyGeneralReqMsg");
    id = PHY_RELEASE_REQ;
  } else {
    return -1;
  }
  elog_engine_log("%s()", "addPhyHeaderMsg");
  memset(out, 0, 1152);
  const uint8_t s[4] = {0xF4, 0x64, 0xF3, 0x64};
  memcpy(out, s, 4);
  // The numbers of this form are little-endian, unlike those of the hls header.
  elog_put_le16(out + 4, 564);
  elog_put_le32(out + 16, id);
  if (type == ELOG_REQ_ACCESS) elog_put_le16(out + 24, 1);
  return 1152;
}

}  // namespace

// Writes exactly 26 bytes, with the id big-endian at offset 18. The total counts header and
// payload: 33 gives length fields of 31 and 25, 50 gives 48 and 42.
void addHlsHeaderMsg(uint8_t* b, uint16_t total, uint32_t id) {
  b[0] = 0xF3;
  b[1] = 0x64;
  elog_put_be16(b + 2, static_cast<uint16_t>(total - 2));
  b[4] = 0x00;
  b[5] = 0x02;
  b[6] = b[7] = 0x00;
  elog_put_be16(b + 8, static_cast<uint16_t>(total - 8));
  b[10] = 0xFF;
  b[11] = 0x00;
  b[12] = 0x09;
  b[13] = 0x00;
  elog_put_be32(b + 14, 13002);
  elog_put_be32(b + 18, id);
  memset(b + 22, 0, 4);
}

int32_t elog_build_request(uint32_t index, int32_t type, uint8_t* out, uint32_t size) {
  // The builders take no buffer size, so this check covers them all: 1152 is the longest form, and
  // a smaller buffer is refused even for a 9-byte pf message.
  if (!out || size < 1152 || index >= ELOG_CHANNELS) return -1;
  if (index == ELOG_PF || index == ELOG_PFM) return build_pf(type, out);
  if (index == ELOG_HLS) return build_hls(type, out);
  return build_phy(type, out);
}

// The buffer must hold 34 bytes. The two forms differ only in byte 29; the four bytes after it
// stay zero.
int32_t elog_build_hls_print(uint8_t* out, int open_form) {
  memset(out, 0, 34);
  print_ctrl_header(out, 34);
  out[26] = 0x00;
  out[27] = 0x02;
  out[28] = 0x06;
  out[29] = open_form ? 0x01 : 0x00;
  return 34;
}

// The buffer must hold 223 bytes: 26 of header, 5 of lead-in, 63 * 3 = 189 of records, and 3 at
// the end that keep the zero from memset.
int32_t elog_build_hls_except(uint8_t* out, int open_form) {
  memset(out, 0, 223);
  print_ctrl_header(out, 223);
  uint8_t* p = out + 26;
  *p++ = 0x00;
  *p++ = 0xBF;
  *p++ = 0x02;
  *p++ = 0x3F;
  *p++ = 0x3F;
  // The first byte of a record depends on the form, except for item 0x42, which has 0x50 in both.
  // Item 0x0C gives 3C 00 0C when open and 00 00 0C when closed.
  for (uint8_t item : kExceptItems) {
    *p++ = item == 0x42 ? 0x50 : (open_form ? 0x3C : 0x00);
    *p++ = 0x00;
    *p++ = item;
  }
  return 223;
}

// Sends nothing itself: the flag is read when an hls start builds its control messages, so a
// change shows at the next start.
void elog_set_hls_print(uint32_t flag) {
  elog_engine_log("will set hls-print-ctrl-flag, elog_hl_print:%d, g_elog_hl_print:%d.",
                  static_cast<int>(flag), static_cast<int>(g_hls_print));
  g_hls_print = flag;
}

// Reads exactly three lines of 32 hex digits in either case. Lines may end in LF or CR LF, so a
// valid text has at most 3 * 34 = 102 bytes. On false, codes may already be partly filled and must
// not be used.
bool elog_parse_access_codes(const char* text, size_t len, uint8_t codes[3][16]) {
  size_t pos = 0;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 32; ++i, ++pos) {
      // The length is checked before each character, so the text needs no terminating zero and a
      // short one is refused.
      if (pos >= len) return false;
      char ch = text[pos];
      int v = ch >= '0' && ch <= '9' ? ch - '0'
              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
      if (v < 0) return false;
      // Even positions set the high half and clear the low one, odd positions add the low half:
      // "a7" gives 0xA0, then 0xA7.
      if (i % 2 == 0) {
        codes[c][i / 2] = static_cast<uint8_t>(v << 4);
      } else {
        codes[c][i / 2] = static_cast<uint8_t>(codes[c][i / 2] | v);
      }
    }
    // Each code ends its line; the last line may end the file instead.
    if (pos < len && text[pos] == '\r') ++pos;
    // The first two codes need a line feed. The third may end the text, but another character
    // there is an error.
    if (pos < len && text[pos] == '\n') {
      ++pos;
    } else if (pos < len || c < 2) {
      return false;
    }
  }
  // Anything left after the third line, even an empty line, makes the text invalid.
  return pos == len;
}

// Reads and checks the file without the lock, then replaces codes and state together under it. A
// failure also drops codes loaded earlier: they become zeros and the state -1.
int32_t elog_load_access_codes(const char* path) {
  uint8_t codes[3][16];
  bool ok = false;
  const char* why = "cannot be read";
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. A null path
  // takes the same failure route.
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  if (fd >= 0) {
    struct stat st;
    // The checks use the open descriptor, so they apply to the very file that is read, even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "is not a regular file";
    } else if ((st.st_mode & 077) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
      why = "is open to other users";
    } else {
      char text[128];
      ssize_t n = read(fd, text, sizeof(text));
      // A read that fills all 128 bytes is refused, since the file may be longer than what was
      // read.
      if (n > 0 && n < static_cast<ssize_t>(sizeof(text)) &&
          elog_parse_access_codes(text, static_cast<size_t>(n), codes)) {
        ok = true;
      } else {
        why = "is not three lines of 32 hex digits";
      }
      memset(text, 0, sizeof(text));
    }
    close(fd);
  }
  pthread_mutex_lock(&g_access_codes_lock);
  if (ok) {
    memcpy(g_access_codes, codes, sizeof(codes));
    g_access_codes_state = 1;
  } else {
    memset(g_access_codes, 0, sizeof(g_access_codes));
    g_access_codes_state = -1;
  }
  pthread_mutex_unlock(&g_access_codes_lock);
  memset(codes, 0, sizeof(codes));
  if (!ok) elog_engine_log("hls access-code file %s %s.", path ? path : "(none)", why);
  return ok ? 0 : -1;
}

void elog_advance_access_code(void) { __atomic_add_fetch(&g_access_code_index, 1u, __ATOMIC_ACQ_REL); }
// The result can be above 2 until the next access request is built.
uint32_t elog_access_code_index(void) { return __atomic_load_n(&g_access_code_index, __ATOMIC_ACQUIRE); }
void elog_set_access_result(uint8_t result) { __atomic_store_n(&g_access_result, result, __ATOMIC_RELEASE); }

// A result of 0 does not prove that a request went out: it is also returned while the modem
// restarts and for an invalid index. A null record, a type the channel has no form for and a
// failed write give -1.
int32_t sendModemRequest(pc_log_st* r, int32_t type, uint32_t index) {
  elog_engine_log("sendModemRequest. type_id:%d. msg_type:%d", static_cast<int>(index), type);
  if (!r) {
    elog_engine_log("sendModemRequest Invalid parameter .");
    return -1;
  }
  if (__atomic_load_n(&r->modem_restarting, __ATOMIC_ACQUIRE) == 1) {
    elog_engine_log("tavd restart, will not send message. type_id:%d.", static_cast<int>(index));
    return 0;
  }
  if (index >= ELOG_CHANNELS) {
    elog_engine_log("type_id is not valid. type_id:%d.", static_cast<int>(index));
    return 0;
  }
  uint8_t msg[1152];
  int32_t len = elog_build_request(index, type, msg, sizeof(msg));
  if (len < 0) {
    elog_engine_log("construct msg return err. type_id:%d. msg_type:%d", static_cast<int>(index), type);
    return -1;
  }
  int32_t ret;
  int fd = __atomic_load_n(&r->fd, __ATOMIC_ACQUIRE);
  if (fd < 1) {
    elog_engine_log("writeModemMsg Invalid parameter .");
    ret = -1;
  } else {
    ret = elog_write_device(r, msg, static_cast<uint32_t>(len));
  }
  if (ret == 0) {
    elog_engine_log("write msg OK,type_id:%d.msg_ type:%d write_len=%d.", static_cast<int>(index),
                    type, len);
  } else {
    // Copied first, because the logging that follows may change errno.
    int err = errno;
    elog_engine_log("write msg(%d) error: errno(%d-%s)\n", type, err, strerror(err));
  }
  // Runs after a failed write too, so the callback sees each request that was built, while
  // up_total below counts only written ones.
  if (g_elog_updata) g_elog_updata(index, msg, static_cast<uint32_t>(len));
  if (ret != 0) return -1;
  if (r->catch_mode == 2) __atomic_add_fetch(&r->up_total, static_cast<uint32_t>(len), __ATOMIC_RELAXED);
  return 0;
}

// Sends the file without its first 8 bytes, in blocks of up to 8192. "HEADER01FILTERDATA-HLS" puts
// the 14 bytes "FILTERDATA-HLS" on the device. A file of 8 bytes or fewer sends nothing and
// returns 0, as does catch mode 0.
int32_t send_a_filter_file_to_modem(pc_log_st* r, const char* path) {
  if (!r) {
    elog_engine_log("send_a_filter_file_to_modem invalid parameter.");
    return -1;
  }
  if (r->catch_mode == 0) return 0;
  if (!path || !path[0]) {
    elog_engine_log("invalid parameter(filter_file_ptr)");
    return ELOG_ERR_INVALID_PARAM;
  }
  elog_engine_log("try to send filter tfile \"%s\" to modem. type_id:%d, fd:%d.", path,
                  static_cast<int>(r->index), __atomic_load_n(&r->fd, __ATOMIC_ACQUIRE));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    elog_engine_log("sys call: %s() failed! errno = %d", "open", errno);
    ELOG_FAIL_LINE(ELOG_ERR_DEVICE);
    elog_engine_log("total write filter len = %d. ret_val:%d.", 0, ELOG_ERR_DEVICE);
    return ELOG_ERR_DEVICE;
  }
  int32_t ret = 0, total = 0;
  uint8_t skip[8];
  ssize_t got = read(fd, skip, sizeof(skip));
  if (got == 8) {
    uint8_t block[8192];
    for (;;) {
      ssize_t n = read(fd, block, sizeof(block));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ret = elog_write_device(r, block, static_cast<uint32_t>(n));
      if (ret != 0) break;
      total += static_cast<int32_t>(n);
    }
  }
  close(fd);
  elog_engine_log("total write filter len = %d. ret_val:%d.", total, ret);
  return ret;
}

namespace {

// Writes the print message, then the exception-report message in the same form. The second is sent
// only if the first was written, and the first error is returned.
int32_t send_hls_ctrl_info_to_modem(pc_log_st* r) {
  if (__atomic_load_n(&r->fd, __ATOMIC_ACQUIRE) < 1) {
    ELOG_FAIL_LINE(ELOG_ERR_INVALID_PARAM);
    return ELOG_ERR_INVALID_PARAM;
  }
  int open_form = g_hls_print == 1;
  elog_engine_log("try to send hls-ctrl-info-data to modem. flag:%d.", open_form);
  uint8_t print[34], except[223];
  elog_build_hls_print(print, open_form);
  elog_build_hls_except(except, open_form);
  int32_t ret = elog_write_device(r, print, sizeof(print));
  elog_engine_log(open_form ? "sended hls-open-print-info. return:%d."
                            : "sended hls-close-print-info. return:%d.", ret);
  if (g_elog_updata) g_elog_updata(r->index, print, sizeof(print));
  if (ret == 0) {
    ret = elog_write_device(r, except, sizeof(except));
    elog_engine_log(open_form ? "sended hls-open-except-report-info. return:%d."
                              : "sended hls-close-except-report-info. return:%d.", ret);
    if (g_elog_updata) g_elog_updata(r->index, except, sizeof(except));
  }
  elog_engine_log("after call send_hls_ctrl_info_to_modem. return:%d.", ret);
  return ret;
}

}  // namespace

int32_t elog_start_modem(uint32_t index) {
  if (index >= ELOG_CHANNELS) {
    ELOG_FAIL_LINE(ELOG_ERR_INVALID_PARAM);
    return ELOG_ERR_INVALID_PARAM;
  }
  pc_log_st* r = &listPcLog[index];
  elog_engine_log("will send access-req to modem: type_id:%d", static_cast<int>(index));
  int32_t ret = sendModemRequest(r, ELOG_REQ_ACCESS, index);
  if (ret != 0) return ret;
  // The pf and pfm start ends with the access request; no filter is uploaded from here.
  if (index == ELOG_PF || index == ELOG_PFM) return 0;
  if (index == ELOG_HLS) {
    int i = 0;
    // Polls up to 40 times, 100 ms apart, so about 4 seconds. Another thread has to set the flag,
    // as this one sleeps. Without a confirmation the start goes on all the same.
    for (; i < 40 && __atomic_load_n(&r->access_confirmed, __ATOMIC_ACQUIRE) != 1; ++i) elog_sleep_ms(100);
    if (i == 40) {
      elog_engine_log("do not receive hls access-cnf with %d milli-seconds. will send config file "
                      "directly.", 4);
    }
  }
  if (send_a_filter_file_to_modem(r, r->filter_path) != 0) {
    int err = errno;
    elog_engine_log("send filter-file failure error:%d-%s. type_id:%d.", err, strerror(err),
                    static_cast<int>(index));
    return -1;
  }
  if (index != ELOG_HLS) return 0;
  if (send_hls_ctrl_info_to_modem(r) != 0) {
    int err = errno;
    elog_engine_log("send_hls_ctrl_info_to_modem failure error:%d-%s. type_id:%d.", err,
                    strerror(err), static_cast<int>(index));
    return -1;
  }
  // Comes last, after filter and print control, and its result is that of the whole hls start.
  return sendModemRequest(r, ELOG_REQ_SLEEP_ENABLE, index);
}

// Returns once the release request is written; it does not wait for the modem's confirmation.
int32_t elog_stop_modem(uint32_t index) {
  if (index > 4) {
    ELOG_FAIL_LINE(ELOG_ERR_INVALID_PARAM);
    return ELOG_ERR_INVALID_PARAM;
  }
  elog_engine_log("will send release-req to modem: type_id:%d", static_cast<int>(index));
  return sendModemRequest(&listPcLog[index], ELOG_REQ_RELEASE, index);
}

int32_t reg_handle_func(elog_update_ts_fn ts, elog_msg_treat_fn treat, elog_updata_fn updata,
                        elog_notify_fn notify) {
  // All four callbacks are required: one null pointer leaves the earlier registration unchanged.
  if (!ts || !treat || !updata || !notify) {
    elog_engine_log("reg_handle_func invalid parameter.");
    return -1;
  }
  if (g_elog_update_ts) elog_engine_log("re-register the handle function for updating-timestamp.");
  if (g_elog_msg_treat) elog_engine_log("re-register the handle function for message-treat.");
  if (g_elog_updata) elog_engine_log("re-register the handle function for log-updata.");
  if (g_elog_notify) elog_engine_log("re-register the handle function for send-notify-to-service.");
  g_elog_update_ts = ts;
  g_elog_msg_treat = treat;
  g_elog_updata = updata;
  g_elog_notify = notify;
  elog_engine_log("reg_handle_func end");
  return 0;
}
