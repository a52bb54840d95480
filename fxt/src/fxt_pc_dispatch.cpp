// The PC dispatcher: frames to the PC handlers, the AT-text commands answered by the board,
// everything else to the modem's data device; on the way the identities the PC writes into
// the modem are captured.
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "fxt/fxt_file.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_service.h"
#include "hzr.h"
#include "support/pub_util.h"

// Takes one burst from the PC, held in the shared context g_fxt_ctx, and finds who answers it. A
// burst that converts to a frame goes to the handler its id selects, other bursts are compared
// with the AT commands answered on the board, and what neither takes is written to the modem as
// received. After the handler and before the AT matching, identities carried by the burst are
// copied into globals under fxt_capture_lock. Replies are built in g_fxt_ctx.m_rsp and leave
// through a replaceable set of I/O functions, so sending, modem writes and power control can be
// stubbed.
std::atomic<int> g_fxt_pending_capture{FXT_CAPTURE_NONE};
// Remembers the channel of the last AT^DWLTRD start, because the stop form carries no channel. A
// stop before any start passes 6.
int g_fxt_at_rx_channel = 6;

// The mutex is a function-local static, so it is constructed on first use, even if that is during
// the start-up of another file. Hold it when touching the captured values or the pending kind,
// which capture() changes together.
std::mutex& fxt_capture_lock() {
  static std::mutex m;
  return m;
}

namespace {

constexpr char kOk[] = "\r\nOK\r\n";
constexpr char kError[] = "\r\nERROR\r\n";
// Used by the address and version commands; the other commands report failure with plain ERROR or
// an error frame.
constexpr char kCme100[] = "\r\n+CME ERROR: 100\r\n";

fxt_pc_io_st* g_io = nullptr;

// Looked up on each call, so a stub set by fxt_pc_set_io takes effect with the next send; null
// means the real functions.
fxt_pc_io_st& io() { return g_io != nullptr ? *g_io : *fxt_pc_real_io(); }

// The input as text: up to its first zero byte, so a frame (whose length field holds zero
// bytes) never reads as an AT-text command.
std::string input_text(const fxt_record_st* rec) {
  // The record's length is capped first, so the scan for a zero byte stays within FXT_MSG_MAX
  // whatever length the record claims.
  const uint32_t n = rec->length < FXT_MSG_MAX ? rec->length : FXT_MSG_MAX;
  const char* p = reinterpret_cast<const char*>(rec->data);
  return std::string(p, strnlen(p, n));
}

// Builds the answer in the shared m_rsp, overwriting what was there, and cuts text beyond
// FXT_MSG_MAX. If the send fails, an error reply with id 0 is tried and its result is returned, so
// ERR_NONE can also mean that the fallback got through.
int32_t send_text(const char* text) {
  fxt_record_st& rsp = g_fxt_ctx.m_rsp;
  memset(&rsp, 0, sizeof(rsp));
  const size_t n = strnlen(text, FXT_MSG_MAX);
  memcpy(rsp.data, text, n);
  rsp.length = static_cast<uint32_t>(n);
  int32_t rc = io().send_rsp(FXT_CHANNEL_PC, &rsp);
  if (rc != ERR_NONE) {
    FXT_LOGE("send AT answer fail: %d", rc);
    rc = io().send_rsp_err(FXT_CHANNEL_PC, &rsp, 0, 1);
  }
  return rc;
}

// fmt must hold exactly one %s and no other conversion. The result is cut to 255 characters, and a
// cut would remove the closing OK, so the value has to stay well below that.
int32_t send_fmt(const char* fmt, const char* a) {
  char buf[256];
  snprintf(buf, sizeof(buf), fmt, a);
  return send_text(buf);
}

int32_t send_error_frame(uint8_t id) {
  // The answer id is the request id plus one, kept to a byte: request 5 is answered as 6, and the
  // 255 of an unframed burst wraps to 0.
  return io().send_rsp_err(FXT_CHANNEL_PC, &g_fxt_ctx.m_rsp, static_cast<uint8_t>(id + 1), 1);
}

// The comma-separated fields after prefix: up to `max` decimal values; returns how many were
// present (a field counts when it is not empty).
int fields_after(const std::string& text, const char* prefix, int* out, int max) {
  std::string rest;
  // A missing prefix counts as zero fields and leaves out untouched, so callers test the count
  // before they read a value.
  if (fxt_at_fields(text.c_str(), prefix, &rest) != ERR_NONE) return 0;
  return fxt_split_int_fields(rest.c_str(), out, max);
}

// The address of an address write: the text after the opening quote up to the next quote,
// at most 19 characters.
std::string quoted_address(const std::string& text, const char* prefix) {
  // The prefix has to include the opening quote. Without a closing quote the rest of the text is
  // taken, line end included.
  const size_t p = text.find(prefix);
  if (p == std::string::npos) return "";
  const size_t from = p + strlen(prefix);
  const size_t to = text.find('"', from);
  std::string a = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
  // Matches bt_addr_read, whose 20-byte buffer takes 19 characters and the terminator.
  if (a.size() > 19) a.resize(19);
  return a;
}

int32_t bt_addr_read() {
  FXT_LOGD("bt_addr_read");
  const char* path = get_bt_addr_file();
  char word[20] = {};
  FILE* f = path != nullptr ? fopen(path, "re") : nullptr;
  bool ok = false;
  if (f != nullptr) {
    // Reads the first whitespace-delimited word, so the newline bt_addr_write appends is not part
    // of the answer. An empty file gives no conversion and is answered like a missing one.
    ok = fscanf(f, "%19s", word) == 1;
    fclose(f);
  }
  if (!ok) return send_text(kCme100);
  return send_fmt("\r\n^DBTADDR: \"%s\"\r\n\r\nOK\r\n", word);
}

int32_t bt_addr_write(const std::string& text) {
  FXT_LOGD("bt_addr_write");
  const std::string addr = quoted_address(text, "AT^DBTADDR=\"");
  const char* path = get_bt_addr_file();
  if (addr.empty() || path == nullptr) return send_text(kCme100);
  // The file is never created here: only an existing one is rewritten.
  const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = false;
  if (fd >= 0) {
    const std::string line = addr + "\n";
    // A short write counts as failure, so OK means the whole line was accepted.
    ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
  }
  // The sync comes before the reply, so the PC does not see OK ahead of it.
  fxt_sync_twice();
  return send_text(ok ? kOk : kCme100);
}

// Reached when one of the three forms is present: query, test or quoted write. The first two are
// tried first, and whatever remains is parsed as a write.
int32_t wifi_at(const std::string& text) {
  FXT_LOGD("handle_fxt_wifi_at");
  if (text.find("AT^DWIFIADDR?\r") != std::string::npos) {
    char addr[64] = {};
    // A read that succeeds but yields an empty address is reported as an error, not as an empty
    // pair of quotes.
    if (fxt_read_wifi_address(addr, sizeof(addr)) != ERR_NONE || addr[0] == '\0') {
      return send_text(kCme100);
    }
    return send_fmt("\r\n^DWIFIADDR: \"%s\"\r\n\r\nOK\r\n", addr);
  }
  if (text.find("AT^DWIFIADDR=?\r") != std::string::npos) return send_text(kOk);
  const std::string addr = quoted_address(text, "AT^DWIFIADDR=\"");
  if (addr.empty() || fxt_write_wifi_address(addr.c_str()) != ERR_NONE) return send_text(kCme100);
  return send_text(kOk);
}

// Takes "1" to read the number and "2,<sn>" to write it. A missing type or number is answered with
// an error frame, while an unknown type or a failed operation gets the text ERROR.
int32_t pcba_sn_at(const std::string& text, uint8_t id) {
  FXT_LOGD("handle_fxt_pcba_sn_at");
  std::string rest;
  fxt_at_fields(text.c_str(), "AT^DPCBACTRL=", &rest);
  std::string type_s;
  std::string sn;
  const size_t comma = rest.find(',');
  // With no comma, substr takes everything, so "1" gives type "1" and an empty sn; "2,AB12" gives
  // type "2" and sn "AB12".
  type_s = rest.substr(0, comma);
  if (comma != std::string::npos) sn = rest.substr(comma + 1);
  if (type_s.empty()) {
    FXT_LOGE("type is null!!!");
    return send_error_frame(id);
  }
  // Text that is not a number becomes 0 here and ends as an unknown type.
  const unsigned type = static_cast<unsigned>(atoi(type_s.c_str()));
  if (type == 1) {
    char buf[30] = {};
    if (fxt_read_pcba_sn(buf) != ERR_NONE) return send_text(kError);
    return send_fmt("\r\n^DPCBACTRL: %s\r\n\r\nOK\r\n", buf);
  }
  if (type == 2) {
    if (sn.empty()) {
      FXT_LOGE("pcba-sn is null!!!");
      return send_error_frame(id);
    }
    // 29 characters and a terminator fill the 30-byte buffer that type 1 reads back into.
    if (sn.size() > 29) sn.resize(29);
    return send_text(fxt_write_pcba_sn(sn.c_str(), FXT_SN2_FILE) == ERR_NONE ? kOk : kError);
  }
  FXT_LOGE("unknown operation type: %u", type);
  return send_text(kError);
}

int32_t dfxt1_at(const std::string& text, uint8_t id) {
  FXT_LOGD("handle_fxt_not_permit_handshake_at. start.");
  int v[1];
  if (fields_after(text, "AT^DFXT1=", v, 1) < 1) return send_error_frame(id);
  uint32_t flag = 0;
  if (handle_fxt_dfxt1_operation(static_cast<uint32_t>(v[0]), &flag) != ERR_NONE) {
    return send_text(kError);
  }
  // Operation 2 is the one that reports the flag; the others that succeed are answered with a bare
  // OK.
  if (v[0] == 2) {
    char buf[64];
    snprintf(buf, sizeof(buf), "\r\n^DFXT1: %d\r\n\r\nOK\r\n", static_cast<int>(flag));
    return send_text(buf);
  }
  return send_text(kOk);
}

// The radio-test calls report success as 0, and every other value becomes ERROR.
int32_t ok_or_error(int rc) { return send_text(rc == 0 ? kOk : kError); }

// The device checks and controls of the radio-test library.
int32_t device_at(const std::string& text, uint8_t id) {
  FXT_LOGD("handle_fxt_device_at");
  FXT_LOGD("received at command:%s", text.c_str());
  // Four is the longest list, that of AT^DWLTSD: control, channel, rate, power. Zeroed so that
  // absent fields have a defined value.
  int v[4] = {};
  if (text.find("AT^DDEVCONNCHK=") != std::string::npos) {
    FXT_LOGD("handle_fxt_device_conn_chk");
    if (fields_after(text, "AT^DDEVCONNCHK=", v, 1) < 1) return send_text(kError);
    // 0 checks Wi-Fi, 1 GPS and 3 Bluetooth; 2 has no check and is answered with ERROR.
    if (v[0] == 0) return ok_or_error(hzr_wifiCheck());
    if (v[0] == 1) return ok_or_error(hzr_gpsCheck());
    if (v[0] == 3) return ok_or_error(hzr_btCheck());
    return send_text(kError);
  }
  if (text.find("AT^DBTCTRL=") != std::string::npos) {
    FXT_LOGD("handle_fxt_device_bt_ctrl");
    // The value is limited to 0 or 1 before it reaches the library.
    if (fields_after(text, "AT^DBTCTRL=", v, 1) < 1 || (v[0] != 0 && v[0] != 1)) {
      return send_text(kError);
    }
    return ok_or_error(hzr_btCtrl(v[0]));
  }
  if (text.find("AT^DGPSCTRL=") != std::string::npos) {
    FXT_LOGD("handle_fxt_device_gps_ctrl");
    // First field 0 makes the library call with 0, and 2 asks for one satellite by the index in
    // the second field. "2,3" makes call 1, then call 2 with index 3, and answers with the svid
    // and cnr it filled in. A first field of 1 is refused.
    const int n = fields_after(text, "AT^DGPSCTRL=", v, 2);
    if (n < 1) {
      FXT_LOGE("flag is null!!!");
      return send_error_frame(id);
    }
    if (v[0] == 0) return ok_or_error(hzr_gpsCtrl(0, 0, nullptr, nullptr));
    if (v[0] != 2) return send_text(kError);
    if (hzr_gpsCtrl(1, 0, nullptr, nullptr) != 0) return send_text(kError);
    if (n < 2) {
      FXT_LOGE("index is null!!!");
      return send_text(kError);
    }
    int svid = 0;
    int cnr = 0;
    if (hzr_gpsCtrl(2, v[1], &svid, &cnr) != 0) return send_text(kError);
    char buf[80];
    snprintf(buf, sizeof(buf), "\r\n^DGPSCTRL: %d,%d\r\n\r\nOK\r\n", svid, cnr);
    return send_text(buf);
  }
  if (text.find("AT^DWLTSD=") != std::string::npos) {
    FXT_LOGD("handle_fxt_device_wifi_tx_ctrl");
    const int n = fields_after(text, "AT^DWLTSD=", v, 4);
    if (n < 1) {
      FXT_LOGE("control is null!!!");
      return send_error_frame(id);
    }
    if (v[0] == 0) {
      const int tx = hzr_TxTest(0, 0, 0, 0);
      // The transmit test is stopped before Wi-Fi is turned off. If stopping fails, Wi-Fi is left
      // as it is and that failure decides the answer.
      return ok_or_error(tx != 0 ? tx : hzr_wifiCtrl(0));
    }
    if (v[0] != 1) return send_text(kError);
    if (n < 4) {
      // Fields are positional, so the count tells which one is the first missing: 1 means channel,
      // 2 means rate, 3 means power.
      FXT_LOGE(n < 2 ? "channel is null!!!" : n < 3 ? "rate is null!!!" : "power is null!!!");
      return send_text(kError);
    }
    if (hzr_wifiCtrl(1) != 0) return send_text(kError);
    // The library takes the values in the reverse order of the command: "1,6,11,15" becomes power
    // 15, rate 11, channel 6.
    return ok_or_error(hzr_TxTest(1, static_cast<int16_t>(v[3]), static_cast<uint16_t>(v[2]),
                                  static_cast<uint8_t>(v[1])));
  }
  FXT_LOGD("handle_fxt_device_wifi_rx_ctrl");
  // at_text_commands passes on five prefixes and four are handled above, so what arrives here is
  // AT^DWLTRD.
  const int n = fields_after(text, "AT^DWLTRD=", v, 3);
  if (n < 1) {
    FXT_LOGE("control is null!!!");
    return send_error_frame(id);
  }
  if (v[0] == 0) {
    int count = 0;
    // Stopping uses the channel remembered at the start. The count goes to the log, and the answer
    // depends on turning Wi-Fi off.
    hzr_RxTest(0, g_fxt_at_rx_channel, 0, &count);
    FXT_LOGD("received count: %d", count);
    return ok_or_error(hzr_wifiCtrl(0));
  }
  if (v[0] != 1) return send_text(kError);
  if (n < 3) {
    FXT_LOGE(n < 2 ? "channel is null!!!" : "rate is null!!!");
    return send_text(kError);
  }
  if (hzr_wifiCtrl(1) != 0) return send_text(kError);
  hzr_RxTest(1, v[1], v[2], nullptr);
  // Kept for the later stop, which needs the same channel.
  g_fxt_at_rx_channel = v[1];
  return send_text(kOk);
}

// The AT-text commands the board answers itself. -104 when none matched.
int32_t at_text_commands(const std::string& text, uint8_t id) {
  FXT_LOGD("handle_fxt_pc_req_at");
  // Matches anywhere in the text, and the first hit in the order below wins. Forms ending in \r
  // must be complete, so "AT^DSVER" without its line end is not taken here and goes on to the
  // modem.
  auto has = [&text](const char* s) { return text.find(s) != std::string::npos; };
  if (has("AT^DBTADDR?\r")) return bt_addr_read();
  if (has("AT^DBTADDR=?\r")) return send_text(kOk);
  if (has("AT^DBTADDR=\"")) return bt_addr_write(text);
  if (has("AT^DWIFIADDR?\r") || has("AT^DWIFIADDR=?\r") || has("AT^DWIFIADDR=\"")) {
    return wifi_at(text);
  }
  if (has("AT^DSVER\r")) {
    FXT_LOGD("handle_fxt_sw_version_at");
    char ver[FXT_SW_VERSION_MAX + 1] = {};
    // The return value is a length or an error code, so zero and any negative code are both
    // answered as a failure.
    if (get_ap_sw_version(ver, sizeof(ver)) <= 0) return send_text(kCme100);
    return send_fmt("\r\n^DSVER: %s\r\n\r\nOK\r\n", ver);
  }
  if (has("AT^DFXTOFF\r")) {
    FXT_LOGD("handle_fxt_power_off_at");
    // The OK goes out before the power-off, since afterwards there may be no one left to send it.
    // The result returned is that of the send.
    const int32_t rc = send_text(kOk);
    io().power_off();
    return rc;
  }
  for (const char* dev : {"AT^DDEVCONNCHK=", "AT^DBTCTRL=", "AT^DGPSCTRL=", "AT^DWLTSD=",
                          "AT^DWLTRD="}) {
    if (has(dev)) return device_at(text, id);
  }
  if (has("AT^DPCBACTRL=")) return pcba_sn_at(text, id);
  if (has("AT^DFXT1=")) return dfxt1_at(text, id);
  // Matched without a line end or "=", so any suffix is accepted; AT^DBOOTDLFIN below works the
  // same way.
  if (has("AT^DENTERIDLE")) {
    FXT_LOGD("handle_fxt_enter_idle_at");
    return send_text(io().enter_idle() == 0 ? kOk : kError);
  }
  if (has("AT^DBOOTDLFIN")) {
    FXT_LOGD("handle_fxt_boot_dl_fin_read_at. at:%s.", text.c_str());
    int32_t flag = 0;
    if (io().boot_dl_fin_read(&flag) != ERR_NONE) return send_text(kError);
    char buf[64];
    snprintf(buf, sizeof(buf), "\r\n^DBOOTDLFIN: %d\r\n\r\nOK\r\n", static_cast<int>(flag));
    return send_text(buf);
  }
  return ERR_NOT_HANDLED;
}

// Remembers identities without consuming the burst. Text prefixes are tried first, then the binary
// fields of a frame; copy is null when the burst was not a frame. The id 255 stands for unframed
// bursts, so it has to pass the filter.
void capture(const std::string& text, uint8_t id, const fxt_record_st* copy) {
  if (id != 0 && id != 5 && id != 87 && id != 232 && id != 255) return;
  FXT_LOGD("handle_fxt_imei_and_sn--->req_id_en:%d.", id);
  // Held to the end, so that a value and its pending kind are seen to change together by others
  // using the lock.
  std::lock_guard<std::mutex> lock(fxt_capture_lock());
  char para[FXT_AT_PARA_MAX + 1] = {};
  uint32_t len = 0;
  struct Prefix {
    const char* text;
    char* dst;
    int kind;
  };
  const Prefix prefixes[] = {{"AT^DCGSNW=", g_fxt_captured_imei, FXT_CAPTURE_IMEI},
                             {"AT^DMSN=", g_fxt_captured_sn, FXT_CAPTURE_SN}};
  for (const Prefix& p : prefixes) {
    // The first prefix found ends the capture, even if its value cannot be parsed; a burst with
    // both commands yields the IMEI.
    if (text.find(p.text) == std::string::npos) continue;
    const int32_t rc = fxt_get_at_para(text.data(), text.size(), p.text, para, sizeof(para), &len);
    FXT_LOGD("received at command in fxt4:%s", text.c_str());
    FXT_LOGD("getted parameter:%s. prefix:%s; rtn:%d.", para, p.text, rc);
    if (rc == ERR_NONE) {
      // Keeps at most 20 characters and the terminator.
      snprintf(p.dst, 21, "%s", para);
      // There is one pending slot, so a later capture replaces the kind of an earlier one. Storing
      // it after the value keeps the two in step.
      g_fxt_pending_capture = p.kind;
    }
    return;
  }
  if (text.find("AT^DMPCHN=") != std::string::npos) {
    if (fxt_get_at_para(text.data(), text.size(), "AT^DMPCHN=", para, sizeof(para), &len) ==
        ERR_NONE) {
      // The number is reduced to a byte: "11" gives 11 and "256" gives 0. A channel sets no
      // pending kind.
      g_fxt_channel_number = static_cast<uint8_t>(atoi(para));
    }
    return;
  }
  if (copy == nullptr) return;
  if (id == 87) {
    fxt_msg_get_string(copy->data, 38, g_fxt_captured_sn, sizeof(g_fxt_captured_sn));
    FXT_LOGD("getted write-board command in fxt1: board:%s;", g_fxt_captured_sn);
    g_fxt_pending_capture = FXT_CAPTURE_SN;
  } else if (id == 232) {
    // Only the low byte of the field is kept, so 267 (0x10B) becomes 11 (0x0B).
    g_fxt_channel_number = static_cast<uint8_t>(fxt_msg_get_int(copy->data, 159) & 0xFF);
    FXT_LOGD("getted switch-channel command in fxt1: channel:%d;", g_fxt_channel_number);
  } else if (id == 5) {
    fxt_msg_get_string(copy->data, 21, g_fxt_captured_imei, sizeof(g_fxt_captured_imei));
    FXT_LOGD("getted write-imei command in fxt1: imei:%s;", g_fxt_captured_imei);
    g_fxt_pending_capture = FXT_CAPTURE_IMEI;
  }
}

// Does not retry. A failure is held back for 20 ms before it is returned, which slows a caller
// that keeps sending to a modem that does not accept data.
int32_t write_to_modem(const fxt_record_st* req) {
  int32_t rc = io().modem_write(req->data, req->length);
  if (rc != ERR_NONE) usleep(20 * 1000);
  return rc;
}

}  // namespace

// The pointer is kept, not the contents, so the stub must outlive its use. Passing null goes back
// to the real functions.
void fxt_pc_set_io(fxt_pc_io_st* stub) { g_io = stub; }

fxt_pc_io_st* fxt_pc_current_io() { return &io(); }

// Copies the value between prefix and line end, or the end of the text, into buf. With prefix
// "AT^DMSN=", the input "AT^DMSN= AB12\r" gives "AB12" and length 4. Once the arguments pass the
// check, a missing prefix leaves buf empty and length 0.
int32_t fxt_get_at_para(const char* input, size_t n, const char* prefix, char* buf, size_t size,
                        uint32_t* length) {
  if (input == nullptr || prefix == nullptr || buf == nullptr || size == 0 || length == nullptr) {
    return ERR_INVALID_PARAM;
  }
  *length = 0;
  buf[0] = '\0';
  // Bounded by n as well as by a zero byte, so the input need not be terminated.
  const std::string text(input, strnlen(input, n));
  const size_t p = text.find(prefix);
  if (p == std::string::npos) {
    FXT_LOGE("at cmd[%s] do not include (%s).", text.c_str(), prefix);
    return ERR_OPERATION_FAILED;
  }
  // Blanks and tabs directly after the prefix are skipped; those before the line end stay in the
  // value.
  size_t from = p + strlen(prefix);
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) from++;
  size_t to = text.find('\r', from);
  if (to == std::string::npos) to = text.size();
  size_t len = to - from;
  if (len > FXT_AT_PARA_MAX) len = FXT_AT_PARA_MAX;
  // Leaves room for the terminator: a size of 1 yields an empty string. An overlong value is cut
  // and still reported as success, with the cut length.
  if (len > size - 1) len = size - 1;
  memcpy(buf, text.data() + from, len);
  buf[len] = '\0';
  *length = static_cast<uint32_t>(len);
  return ERR_NONE;
}

// Searches the request as received, not the converted copy. No size is passed, so buf must hold
// FXT_AT_PARA_MAX + 1 bytes.
int32_t handle_fxt_get_at_para(const char* prefix, char* buf, uint32_t* length) {
  const fxt_record_st& r = g_fxt_ctx.m_req;
  return fxt_get_at_para(reinterpret_cast<const char*>(r.data), r.length, prefix, buf,
                         FXT_AT_PARA_MAX + 1, length);
}

// Unlike fxt_get_at_para it needs terminated input, keeps leading blanks and does not limit the
// length. rest must not be null and is left empty on failure.
int32_t fxt_at_fields(const char* input, const char* prefix, std::string* rest) {
  rest->clear();
  if (input == nullptr || prefix == nullptr) return ERR_INVALID_PARAM;
  const char* p = strstr(input, prefix);
  if (p == nullptr) return ERR_OPERATION_FAILED;
  p += strlen(prefix);
  const char* end = strchr(p, '\r');
  *rest = end != nullptr ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
  return ERR_NONE;
}

int fxt_split_int_fields(const char* text, int* out, int max) {
  if (text == nullptr || out == nullptr) return 0;
  int n = 0;
  const char* p = text;
  while (n < max) {
    const char* comma = strchr(p, ',');
    const size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
    // An empty field ends the list, which also covers empty text and a trailing comma: "1,6,,4"
    // gives 1 and 6 and returns 2.
    if (len == 0) break;
    char field[16] = {};
    // At most 15 characters of a field are converted, and the zeroed buffer supplies the
    // terminator. A field without leading digits counts as present with value 0.
    memcpy(field, p, len < sizeof(field) - 1 ? len : sizeof(field) - 1);
    out[n++] = atoi(field);
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return n;
}

// Returns the length written without the terminator, or an error code. An unset property yields
// the text "null", which is passed on as a version like any other.
int32_t get_ap_sw_version(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return ERR_INVALID_PARAM;
  char customer[PROPERTY_VALUE_MAX];
  char maker[PROPERTY_VALUE_MAX];
  property_get("ro.build.customer", customer, "null");
  property_get("ro.product.manufacturer", maker, "null");
  std::string v;
  if (strcasecmp(customer, "TALVEK") == 0 || strcasecmp(maker, "Talvek") == 0) {
    char inc[PROPERTY_VALUE_MAX];
    char id[PROPERTY_VALUE_MAX];
    property_get("ro.build.version.incremental", inc, "null");
    v = std::string("VRSK ") + inc;
    // property_get returns the value's length, so the brackets appear only when the id is set:
    // incremental "1.2" and id "B7" give "VRSK 1.2(B7)".
    if (property_get("ro.build.display.kt.id", id, "") > 0) v += std::string("(") + id + ")";
  } else {
    char id[PROPERTY_VALUE_MAX];
    property_get("ro.build.display.id", id, "null");
    v = id;
  }
  // The smaller of the caller's room and FXT_SW_VERSION_MAX, with one byte kept for the
  // terminator; a longer version is cut.
  const size_t cap = size - 1 < FXT_SW_VERSION_MAX ? size - 1 : FXT_SW_VERSION_MAX;
  if (v.size() > cap) {
    FXT_LOGE("buf's len(%d) is smaller than sw's len(%d). data will be discard",
             static_cast<int>(cap), static_cast<int>(v.size()));
    v.resize(cap);
  }
  memcpy(buf, v.data(), v.size());
  buf[v.size()] = '\0';
  FXT_LOGD("getted sw-module: %s", buf);
  return static_cast<int32_t>(v.size());
}

int32_t handle_fxt_pc_req() {
  handle_context_st& c = g_fxt_ctx;
  if (c.m_req.length == 0) return ERR_INVALID_PARAM;
  // The conversion works on a copy, because the AT matching and the modem need the bytes exactly
  // as they came.
  memcpy(&c.m_req_copy, &c.m_req, sizeof(c.m_req_copy));
  uint8_t id = 255;
  int32_t rc = ERR_NOT_HANDLED;
  const bool framed = fxt_convert_pc_2_app(&c.m_req_copy) == ERR_NONE;
  if (framed) {
    id = fxt_msg_get_id(c.m_req_copy.data);
    FXT_LOGD("receive command id: %d(0x%02X) - %s", id, id, fxt_cmd_name(id));
    if (g_fxt_mode != FXT_MODE_PC_BIN) {
      g_fxt_mode = FXT_MODE_PC_BIN;
      FXT_LOGD("mark to enter fxt1");
    }
    // The bound is checked before the table is read. An id outside it or an empty slot leaves rc
    // at ERR_NOT_HANDLED, which sends the frame to the modem.
    fxt_handle_func h = id < FXT_HANDLER_COUNT ? c.m_handle_pc_func_a[id] : nullptr;
    if (h != nullptr) {
      // These two handlers run without the preliminary reply that is sent ahead of all the others.
      if (h != handle_fxt_pc_req_version && h != fxt_modem_write_pc_test_result) {
        fxt_record_st pre;
        io().send_rsp(FXT_CHANNEL_PC, (fxt_fill_pre_rsp(&pre), &pre));
      }
      rc = h(FXT_CHANNEL_PC, &c.m_req_copy, &c.m_rsp);
    }
  }
  if (rc == ERR_NOT_HANDLED) {
    FXT_LOGD("handle_context_st.m_handle_pc_func_a[%d] =%p", id, static_cast<void*>(nullptr));
  }
  const std::string text = input_text(&c.m_req);
  // Placed ahead of the returns below, so an identity is remembered whether the handler succeeded,
  // failed or did not exist.
  capture(text, id, framed ? &c.m_req_copy : nullptr);
  if (rc != ERR_NOT_HANDLED) {
    if (rc == ERR_NONE) return ERR_NONE;
    // The caller gets the result of sending the error frame, not the handler's own code.
    return send_error_frame(id);
  }
  // AT text is only looked for in bursts that are not frames: a frame's text ends in its
  // length field, and a burst that merely begins with the frame magic is still a frame.
  if (!framed) {
    rc = at_text_commands(text, id);
    if (rc != ERR_NOT_HANDLED) return rc;
  }
  rc = write_to_modem(&c.m_req);
  if (rc != ERR_NONE) {
    // Here the modem's error is what the caller gets; a failure to send the error frame is only
    // logged.
    const int32_t sent = send_error_frame(id);
    if (sent != ERR_NONE) FXT_LOGE("send error reply fail: %d", sent);
  }
  return rc;
}

