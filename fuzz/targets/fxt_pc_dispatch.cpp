// The PC dispatcher on arbitrary bursts, with every action outside it stubbed: answers and
// modem writes are counted, file and radio actions are refused. A burst that unwraps as a
// frame must never trigger an AT-text action (its length field holds zero bytes). The AT
// parameter reader and the comma-field splitters run on the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "fxt/fxt_file.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_service.h"

// Supplies the globals and functions the dispatcher needs, then hands it one burst per input. Each
// burst is first unwrapped in a scratch copy and the outcome kept in g_framed, which the stubs
// consult through action() while the dispatcher runs. The text readers then work on the request
// record that the dispatcher has been through.
handle_context_st g_fxt_ctx;
std::atomic<int> g_fxt_mode{FXT_MODE_PC_BIN};
char g_fxt_captured_imei[21];
char g_fxt_captured_sn[21];
int32_t g_fxt_channel_number;

namespace {

bool g_framed = false;
int g_actions = 0;

// Stubs for AT-text actions call this before anything else, so a framed burst that reaches one
// aborts at once.
void action() {
  if (g_framed) abort();
  g_actions++;
}

int32_t send_rsp(uint32_t, fxt_record_st* rsp) {
  if (rsp->length > FXT_MSG_MAX) abort();
  return 0;
}
int32_t send_rsp_err(uint32_t, fxt_record_st*, uint8_t, int32_t) { return 0; }
// abort() has no value, so the comma expression supplies the int that the conditional needs.
int32_t modem_write(const uint8_t*, uint32_t n) { return n <= FXT_MSG_MAX ? 0 : (abort(), 0); }
int32_t enter_idle() { return action(), 0; }
int32_t boot_dl(int32_t* f) { return action(), *f = 1, 0; }
void power_off() { action(); }

// The initializer is positional: its order must follow the fields of fxt_pc_io_st.
fxt_pc_io_st g_stub = {send_rsp, send_rsp_err, modem_write, enter_idle, boot_dl, power_off};

}  // namespace

fxt_pc_io_st* fxt_pc_real_io() { return &g_stub; }
const char* fxt_cmd_name(uint32_t) { return "cmd"; }
int32_t handle_fxt_pc_req_version(uint32_t, fxt_record_st*, fxt_record_st*) { return 0; }
int32_t fxt_modem_write_pc_test_result(uint32_t, fxt_record_st*, fxt_record_st*) { return -104; }

extern "C" {
// No property is ever set here, so a caller gets its own default, or empty text when that is null.
int property_get(const char*, char* value, const char* def) {
  snprintf(value, 92, "%s", def != nullptr ? def : "");
  return static_cast<int>(strlen(value));
}
int32_t fxt_read_pcba_sn(char* buf) { return action(), buf[0] = '\0', -118; }
int32_t fxt_read_wifi_address(char* buf, uint32_t) { return action(), buf[0] = '\0', -118; }
int32_t fxt_write_wifi_address(const char*) { return action(), -118; }
int32_t fxt_write_pcba_sn(const char* t, const char*) {
  // The text may have at most 29 characters by the time it arrives here; 30 would abort.
  if (strlen(t) > 29) abort();
  return action(), -118;
}
void fxt_sync_twice(void) {}
const char* get_bt_addr_file(void) { return action(), nullptr; }
int32_t handle_fxt_dfxt1_operation(uint32_t, uint32_t* flag) { return action(), *flag = 1, 0; }
int hzr_wifiCheck(void) { return action(), 0; }
int hzr_btCheck(void) { return action(), 0; }
int hzr_gpsCheck(void) { return action(), 0; }
int hzr_wifiCtrl(int) { return action(), 0; }
int hzr_btCtrl(int) { return action(), 0; }
int hzr_TxTest(int, int, int, int) { return action(), 0; }
void hzr_RxTest(int, int, int, int* c) {
  action();
  if (c != nullptr) *c = 0;
}
int hzr_gpsCtrl(int, int, int* s, int* c) {
  action();
  if (s != nullptr) *s = 1;
  if (c != nullptr) *c = 2;
  return 0;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer runs once per process, so the stubs are in place before the first burst
  // and stay for later ones.
  static bool init = [] {
    fxt_pc_set_io(&g_stub);
    return true;
  }();
  (void)init;
  handle_context_st& c = g_fxt_ctx;
  // Stopping one byte short of a full message leaves a zero from the memset after even the longest
  // input, so the bytes can be read as a string.
  const size_t take = size < FXT_MSG_MAX - 1 ? size : FXT_MSG_MAX - 1;
  memset(&c.m_req, 0, sizeof(c.m_req));
  memcpy(c.m_req.data, data, take);
  c.m_req.length = static_cast<uint32_t>(take);
  // Unwrapping changes the record, so it is tried on a copy and the dispatcher still gets the
  // burst as received. g_framed has to be set before the dispatcher runs, since the stubs read it.
  auto probe = std::make_unique<fxt_record_st>();
  memcpy(probe.get(), &c.m_req, sizeof(*probe));
  g_framed = fxt_convert_pc_2_app(probe.get()) == 0;
  handle_fxt_pc_req();
  // strnlen gives 21 when none of the 21 bytes is zero, so a result over 20 means the terminator
  // is gone.
  if (strnlen(g_fxt_captured_imei, sizeof(g_fxt_captured_imei)) > 20) abort();
  if (strnlen(g_fxt_captured_sn, sizeof(g_fxt_captured_sn)) > 20) abort();

  // The parameter reader and the field splitter on the raw bytes.
  const char* text = reinterpret_cast<const char*>(c.m_req.data);
  char para[FXT_AT_PARA_MAX + 1];
  uint32_t len = 0;
  // On success the reported length must match the terminated text, which also rules out a zero
  // byte inside the parameter.
  if (fxt_get_at_para(text, take, "AT^DCGSNW=", para, sizeof(para), &len) == 0 &&
      (len > FXT_AT_PARA_MAX || strlen(para) != len)) {
    abort();
  }
  int fields[4];
  if (fxt_split_int_fields(text, fields, 4) > 4) abort();
  std::string rest;
  fxt_at_fields(text, "AT^DWLTSD=", &rest);
  return 0;
}
