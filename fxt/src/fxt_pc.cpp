// The PC channel: the PC reader and its dispatcher (frames to the handlers, AT-text commands
// answered here, everything else to the modem's data device) and the modem reader that copies
// the modem's answers back to the PC. On the way the identities the PC writes into the modem
// are captured and saved once the modem accepts them.
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "board/power.h"
#include "fxt/fxt_file.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_service.h"
#include "support/pub_util.h"

std::atomic<int> g_fxt_pending_capture{FXT_CAPTURE_NONE};

namespace {

constexpr uint32_t kModemOpenTries = 60;
constexpr char kOk[] = "\r\nOK\r\n";
constexpr char kError[] = "\r\nERROR\r\n";
constexpr char kCme100[] = "\r\n+CME ERROR: 100\r\n";

// The captured identities are written by the PC reader and saved by the modem reader.
std::mutex g_capture_lock;
// The modem descriptor is replaced (dup2) under this lock, so its number is never free while
// the modem reader may be blocked on it.
std::mutex g_modem_fd_lock;

fxt_pc_io_st g_default_io;
fxt_pc_io_st* g_io = nullptr;

fxt_pc_io_st& io() { return g_io != nullptr ? *g_io : g_default_io; }

// The input as text: up to its first zero byte, so a frame (whose length field holds zero
// bytes) never reads as an AT-text command.
std::string input_text(const fxt_record_st* rec) {
  const uint32_t n = rec->length < FXT_MSG_MAX ? rec->length : FXT_MSG_MAX;
  const char* p = reinterpret_cast<const char*>(rec->data);
  return std::string(p, strnlen(p, n));
}

bool starts_with_at_cr(const uint8_t* p, uint32_t n) {
  return n >= 3 && (p[0] == 'A' || p[0] == 'a') && (p[1] == 'T' || p[1] == 't') && p[2] == '\r';
}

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

int32_t send_fmt(const char* fmt, const char* a) {
  char buf[256];
  snprintf(buf, sizeof(buf), fmt, a);
  return send_text(buf);
}

int32_t send_error_frame(uint8_t id) {
  return io().send_rsp_err(FXT_CHANNEL_PC, &g_fxt_ctx.m_rsp, static_cast<uint8_t>(id + 1), 1);
}

// The comma-separated fields after prefix: up to `max` decimal values; returns how many were
// present (a field counts when it is not empty).
int fields_after(const std::string& text, const char* prefix, int* out, int max) {
  std::string rest;
  if (fxt_at_fields(text.c_str(), prefix, &rest) != ERR_NONE) return 0;
  return fxt_split_int_fields(rest.c_str(), out, max);
}

// The address of an address write: the text after the opening quote up to the next quote,
// at most 19 characters.
std::string quoted_address(const std::string& text, const char* prefix) {
  const size_t p = text.find(prefix);
  if (p == std::string::npos) return "";
  const size_t from = p + strlen(prefix);
  const size_t to = text.find('"', from);
  std::string a = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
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
    ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
  }
  fxt_sync_twice();
  return send_text(ok ? kOk : kCme100);
}

int32_t wifi_at(const std::string& text) {
  FXT_LOGD("handle_fxt_wifi_at");
  if (text.find("AT^DWIFIADDR?\r") != std::string::npos) {
    char addr[64] = {};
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

int32_t pcba_sn_at(const std::string& text, uint8_t id) {
  FXT_LOGD("handle_fxt_pcba_sn_at");
  std::string rest;
  fxt_at_fields(text.c_str(), "AT^DPCBACTRL=", &rest);
  std::string type_s;
  std::string sn;
  const size_t comma = rest.find(',');
  type_s = rest.substr(0, comma);
  if (comma != std::string::npos) sn = rest.substr(comma + 1);
  if (type_s.empty()) {
    FXT_LOGE("type is null!!!");
    return send_error_frame(id);
  }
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
  if (v[0] == 2) {
    char buf[64];
    snprintf(buf, sizeof(buf), "\r\n^DFXT1: %d\r\n\r\nOK\r\n", static_cast<int>(flag));
    return send_text(buf);
  }
  return send_text(kOk);
}

// The AT-text commands the board answers itself. -104 when none matched.
int32_t at_text_commands(const std::string& text, uint8_t id) {
  FXT_LOGD("handle_fxt_pc_req_at");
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
    if (get_ap_sw_version(ver, sizeof(ver)) <= 0) return send_text(kCme100);
    return send_fmt("\r\n^DSVER: %s\r\n\r\nOK\r\n", ver);
  }
  if (has("AT^DFXTOFF\r")) {
    FXT_LOGD("handle_fxt_power_off_at");
    const int32_t rc = send_text(kOk);
    io().power_off();
    return rc;
  }
  if (has("AT^DPCBACTRL=")) return pcba_sn_at(text, id);
  if (has("AT^DFXT1=")) return dfxt1_at(text, id);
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

void capture(const std::string& text, uint8_t id, const fxt_record_st* copy) {
  if (id != 0 && id != 5 && id != 87 && id != 232 && id != 255) return;
  FXT_LOGD("handle_fxt_imei_and_sn--->req_id_en:%d.", id);
  std::lock_guard<std::mutex> lock(g_capture_lock);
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
    if (text.find(p.text) == std::string::npos) continue;
    const int32_t rc = fxt_get_at_para(text.data(), text.size(), p.text, para, sizeof(para), &len);
    FXT_LOGD("received at command in fxt4:%s", text.c_str());
    FXT_LOGD("getted parameter:%s. prefix:%s; rtn:%d.", para, p.text, rc);
    if (rc == ERR_NONE) {
      snprintf(p.dst, 21, "%s", para);
      g_fxt_pending_capture = p.kind;
    }
    return;
  }
  if (text.find("AT^DMPCHN=") != std::string::npos) {
    if (fxt_get_at_para(text.data(), text.size(), "AT^DMPCHN=", para, sizeof(para), &len) ==
        ERR_NONE) {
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
    g_fxt_channel_number = static_cast<uint8_t>(fxt_msg_get_int(copy->data, 159) & 0xFF);
    FXT_LOGD("getted switch-channel command in fxt1: channel:%d;", g_fxt_channel_number);
  } else if (id == 5) {
    fxt_msg_get_string(copy->data, 21, g_fxt_captured_imei, sizeof(g_fxt_captured_imei));
    FXT_LOGD("getted write-imei command in fxt1: imei:%s;", g_fxt_captured_imei);
    g_fxt_pending_capture = FXT_CAPTURE_IMEI;
  }
}

int32_t write_to_modem(const fxt_record_st* req) {
  int32_t rc = io().modem_write(req->data, req->length);
  if (rc != ERR_NONE) usleep(20 * 1000);
  return rc;
}

}  // namespace

void fxt_pc_set_io(fxt_pc_io_st* stub) { g_io = stub; }

int32_t fxt_get_at_para(const char* input, size_t n, const char* prefix, char* buf, size_t size,
                        uint32_t* length) {
  if (input == nullptr || prefix == nullptr || buf == nullptr || size == 0 || length == nullptr) {
    return ERR_INVALID_PARAM;
  }
  *length = 0;
  buf[0] = '\0';
  const std::string text(input, strnlen(input, n));
  const size_t p = text.find(prefix);
  if (p == std::string::npos) {
    FXT_LOGE("at cmd[%s] do not include (%s).", text.c_str(), prefix);
    return ERR_OPERATION_FAILED;
  }
  size_t from = p + strlen(prefix);
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) from++;
  size_t to = text.find('\r', from);
  if (to == std::string::npos) to = text.size();
  size_t len = to - from;
  if (len > FXT_AT_PARA_MAX) len = FXT_AT_PARA_MAX;
  if (len > size - 1) len = size - 1;
  memcpy(buf, text.data() + from, len);
  buf[len] = '\0';
  *length = static_cast<uint32_t>(len);
  return ERR_NONE;
}

int32_t handle_fxt_get_at_para(const char* prefix, char* buf, uint32_t* length) {
  const fxt_record_st& r = g_fxt_ctx.m_req;
  return fxt_get_at_para(reinterpret_cast<const char*>(r.data), r.length, prefix, buf,
                         FXT_AT_PARA_MAX + 1, length);
}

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
    if (len == 0) break;
    char field[16] = {};
    memcpy(field, p, len < sizeof(field) - 1 ? len : sizeof(field) - 1);
    out[n++] = atoi(field);
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return n;
}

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
    if (property_get("ro.build.display.kt.id", id, "") > 0) v += std::string("(") + id + ")";
  } else {
    char id[PROPERTY_VALUE_MAX];
    property_get("ro.build.display.id", id, "null");
    v = id;
  }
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
    fxt_handle_func h = id < FXT_HANDLER_COUNT ? c.m_handle_pc_func_a[id] : nullptr;
    if (h != nullptr) {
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
  capture(text, id, framed ? &c.m_req_copy : nullptr);
  if (rc != ERR_NOT_HANDLED) {
    if (rc == ERR_NONE) return ERR_NONE;
    return send_error_frame(id);
  }
  rc = at_text_commands(text, id);
  if (rc != ERR_NOT_HANDLED) return rc;
  rc = write_to_modem(&c.m_req);
  if (rc != ERR_NONE) {
    const int32_t sent = send_error_frame(id);
    if (sent != ERR_NONE) FXT_LOGE("send error reply fail: %d", sent);
  }
  return rc;
}

// ---- Real I/O --------------------------------------------------------------------------------

int32_t fxt_modem_reopen() {
  int32_t fd = -1;
  const int32_t rc = pub_util_try_to_open_device(&fd, g_fxt_cfg.m_tty_modem_a, O_RDWR | O_NOCTTY,
                                                 kModemOpenTries,
                                                 static_cast<uint32_t>(g_fxt_cfg.m_open_retry_ms));
  FXT_LOGD("pub_util_try_to_open_device, handle_context_st.m_fd_modem  = %d, "
           "fxt_cfg_st.m_tty_modem_a = %s\n",
           fd, g_fxt_cfg.m_tty_modem_a);
  if (rc != ERR_NONE) return rc;
  if (strncmp(g_fxt_cfg.m_tty_modem_a, "/dev/ttyS", 9) == 0) {
    pub_util_set_serial_dev_attr(fd, static_cast<uint32_t>(g_fxt_cfg.m_uart_fxt_baudrate));
  }
  std::lock_guard<std::mutex> lock(g_modem_fd_lock);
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
    std::lock_guard<std::mutex> lock(g_modem_fd_lock);
    w = write(g_fxt_ctx.m_fd_modem, data, n);
  }
  if (w < 0) {
    const int e = errno;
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

void real_power_off() {
  sleep(2);
  board_power_off();
  FXT_LOGE("power off fail: %d - %s", errno, strerror(errno));
}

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

void fxt_power_off_board() { io().power_off(); }

void* fxt_handle_read_pc_loop(void*) {
  pub_util_init_thread_signal();
  handle_context_st& c = g_fxt_ctx;
  memset(&c.m_req, 0, sizeof(c.m_req));
  memset(&c.m_rsp, 0, sizeof(c.m_rsp));
  while (!pub_util_thread_stop_requested() && c.m_fd_pc > 0 && c.m_fd_modem > 0) {
    FXT_LOGD("read_pc_loop, read ready, m_fd_pc=%d", c.m_fd_pc);
    const uint32_t held = c.m_req.length;
    const ssize_t n = read(c.m_fd_pc, c.m_req.data + held, FXT_MSG_MAX - 1 - held);
    if (pub_util_thread_stop_requested()) return nullptr;
    if (n < 0) {
      if (errno == EINTR) continue;
      FXT_LOGE("pc read error: %d - %s", errno, strerror(errno));
      break;
    }
    if (n == 0) {
      FXT_WARN("pc read empty data");
      usleep(100 * 1000);
      continue;
    }
    c.m_req.length = held + static_cast<uint32_t>(n);
    fxt_log_hex("handle PC req data: ", c.m_req.data, c.m_req.length);
    fxt_usb_pc_data_arrived();
    const uint8_t* d = c.m_req.data;
    const uint32_t len = c.m_req.length;
    if (starts_with_at_cr(d, len)) {
      if (len <= 5 && strncmp(g_fxt_cfg.m_tty_modem_a, "/dev/ttyS", 9) == 0) {
        std::lock_guard<std::mutex> lock(g_modem_fd_lock);
        pub_util_set_serial_dev_attr(c.m_fd_modem,
                                     static_cast<uint32_t>(g_fxt_cfg.m_uart_at_baudrate));
      }
      if (len <= 5 || (len > 4 && starts_with_at_cr(d + 4, len - 4))) {
        static const char kProbe[] = "AT;^DLKS=1\r";
        memset(&c.m_req, 0, sizeof(c.m_req));
        memcpy(c.m_req.data, kProbe, sizeof(kProbe) - 1);
        c.m_req.length = sizeof(kProbe) - 1;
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
    memset(&c.m_req, 0, sizeof(c.m_req));
  }
  FXT_LOGD("PC reader ends");
  fxt_handle_deinit();
  exit(0);
}

void* fxt_handle_read_modem_loop(void*) {
  pub_util_init_thread_signal();
  handle_context_st& c = g_fxt_ctx;
  memset(&c.m_modem_in, 0, sizeof(c.m_modem_in));
  while (!pub_util_thread_stop_requested() && c.m_fd_pc > 0 && c.m_fd_modem > 0) {
    FXT_LOGD("read_modem_loop, read ready, m_fd_modem=%d", c.m_fd_modem);
    const ssize_t n = read(c.m_fd_modem, c.m_modem_in.data, FXT_MSG_MAX - 1);
    if (pub_util_thread_stop_requested()) return nullptr;
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      FXT_WARN("modem read empty data");
      usleep(100 * 1000);
      continue;
    }
    c.m_modem_in.length = static_cast<uint32_t>(n);
    fxt_log_hex("receive Modem data: ", c.m_modem_in.data, c.m_modem_in.length);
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

void fxt_modem_confirm_capture(const fxt_record_st* burst) {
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
  std::lock_guard<std::mutex> lock(g_capture_lock);
  const int32_t rc = handle_fxt_imei_and_sn_save_file(static_cast<uint32_t>(kind));
  if (rc != ERR_NONE) FXT_LOGE("save captured identity fail: %d", rc);
  int expected = kind;  // a newer capture that came meanwhile stays pending
  g_fxt_pending_capture.compare_exchange_strong(expected, FXT_CAPTURE_NONE);
}

// ---- PC handlers -------------------------------------------------------------------------------

int32_t handle_fxt_pc_req_version(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int32_t type = fxt_msg_get_int(req->data, 19);
  FXT_LOGD("version type: 0x%02x - %s", type, fxt_version_module_name(type));
  uint8_t value[FXT_SW_VERSION_MAX + 1] = {};
  uint32_t len = 0;
  switch (type) {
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
      len = n > 0 ? static_cast<uint32_t>(n) : 0;
      break;
    }
    default:
      FXT_LOGE("unknown version type: 0x%02x", type);
      return ERR_OPERATION_FAILED;
  }
  fxt_record_st pre;
  fxt_fill_pre_rsp(&pre);
  io().send_rsp(channel, &pre);
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, 46);
  fxt_msg_add_int(rsp->data, 19, type);
  fxt_msg_add_bytes(rsp->data, 18, value, len);
  fxt_msg_add_int(rsp->data, 1, 0);
  const int32_t rc = fxt_convert_app_2_pc(rsp);
  if (rc != ERR_NONE) return rc;
  return io().send_rsp(channel, rsp);
}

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
  if (channel == FXT_CHANNEL_PC) {
    const int32_t rc = fxt_convert_app_2_pc(rsp);
    if (rc != ERR_NONE) return rc;
  }
  return io().send_rsp(channel, rsp);
}

namespace {

int32_t answer_one_int(uint32_t channel, fxt_record_st* rsp, uint8_t id, uint8_t atom,
                       int32_t value) {
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, id);
  fxt_msg_add_int(rsp->data, atom, value);
  fxt_msg_add_int(rsp->data, 1, 0);
  return fxt_send_msg(channel, rsp);
}

}  // namespace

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
  if (io().boot_dl_fin_read(&flag) != ERR_NONE) {
    FXT_LOGE("read error");
    return ERR_OPERATION_FAILED;
  }
  return answer_one_int(channel, rsp, 245, 204, flag);
}

int32_t fxt_handle_power_off(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  const int32_t rc = fxt_handle_send_rsp_ok(channel, rsp, 237);
  io().power_off();
  return rc;
}

int32_t fxt_handle_not_permit_handshake(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  uint32_t flag = 0;
  if (handle_fxt_dfxt1_operation(0, &flag) != ERR_NONE) return ERR_OPERATION_FAILED;
  return fxt_handle_send_rsp_ok(channel, rsp, 220);
}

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

uint32_t fxt_fixed_version_text(uint8_t* out) {
  static const char kText[] = "\rAndroid4.2,2013-01-21";
  memset(out, '\n', FXT_FIXED_VERSION_LEN);
  memcpy(out, kText, sizeof(kText) - 1);
  return FXT_FIXED_VERSION_LEN;
}
