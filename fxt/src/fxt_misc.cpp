// Calls into the maker's production-test module: loaded for each call, one function looked up
// by name, called, and the module unloaded again.
#include <dlfcn.h>
#include <string.h>

#include "fxt/fxt_log.h"
#include "fxt/fxt_service.h"

namespace {

using fn_void = int32_t (*)();
using fn_int = int32_t (*)(int32_t);
using fn_text = int32_t (*)(char*, int32_t);

// Runs call(symbol) with the named function; false when the module or the function cannot
// be had (logged).
template <class Fn, class Call>
bool with_module_fn(const char* name, Call call) {
  void* h = dlopen(FXT_MISC_MODULE, RTLD_LAZY);
  if (h == nullptr) {
    const char* e = dlerror();
    FXT_LOGE("call dlopen fail: - %s", e != nullptr ? e : "");
    return false;
  }
  void* sym = dlsym(h, name);
  if (sym == nullptr) {
    const char* e = dlerror();
    FXT_LOGE("call dlopen fail: - %s", e != nullptr ? e : "");
    return false;  // the module stays loaded
  }
  FXT_LOGD("will call %s.", name);
  const int32_t rv = call(reinterpret_cast<Fn>(sym));
  FXT_LOGD("stop call %s. return value:%d.", name, rv);
  dlclose(h);
  return true;
}

// The out-parameter wrappers: *out is 0 first, then the function's value.
int32_t read_value(const char* name, int32_t* out) {
  if (out != nullptr) *out = 0;
  int32_t v = 0;
  if (!with_module_fn<fn_void>(name, [&v](fn_void f) { return v = f(); })) {
    return ERR_SYSCALL_FAILED;
  }
  if (out != nullptr) *out = v;
  return ERR_NONE;
}

}  // namespace

int32_t fxt_make_ue_enter_idle() {
  int32_t v = ERR_SYSCALL_FAILED;
  with_module_fn<fn_void>("enter_idle", [&v](fn_void f) { return v = f(); });
  return v;
}

int32_t fxt_usb_charge_ctrl(int32_t type) {
  if (type < 0) {
    FXT_LOGE("parameter type(%d) is not valid.", type);
    return ERR_INVALID_PARAM;
  }
  int32_t v = ERR_SYSCALL_FAILED;
  with_module_fn<fn_int>("fxt_usb_charger_enable", [&v, type](fn_int f) { return v = f(type); });
  return v;
}

int32_t fxt_boot_dl_fin_read(int32_t* flag) { return read_value("fxt_check_system_sanity", flag); }

int32_t fxt_get_charge_mode(int32_t* mode) { return read_value("IsChargeState", mode); }

int32_t fxt_device_gpio_test(int32_t* result) { return read_value("fxt1_gpio_test", result); }

int32_t fxt_create_dev_info(char* buf, uint32_t size) {
  if (buf == nullptr || size < 2) return ERR_INVALID_PARAM;
  memset(buf, 0, size);
  int32_t v = ERR_SYSCALL_FAILED;
  const int32_t cap = static_cast<int32_t>(size - 1);
  with_module_fn<fn_text>("create_devinfo", [&v, buf, cap](fn_text f) { return v = f(buf, cap); });
  buf[size - 1] = '\0';
  return v;
}

int32_t fxt_read_dev_info(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  static char text[4056];
  const int32_t rc = fxt_create_dev_info(text, sizeof(text));
  if (rc != 0) return rc;
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, 239);
  // The text must leave room for the result atom after it.
  if (fxt_msg_add_string(rsp->data, 200, text) != ERR_NONE ||
      fxt_msg_add_int(rsp->data, 1, 0) != ERR_NONE) {
    FXT_LOGE("device information does not fit into the answer");
    return ERR_OPERATION_FAILED;
  }
  return fxt_handle_send_rsp(channel, rsp);
}

int32_t fxt_enter_idle(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  const int32_t rc = fxt_make_ue_enter_idle();
  if (rc != 0) return rc;
  return fxt_handle_send_rsp_ok(channel, rsp, 241);
}
