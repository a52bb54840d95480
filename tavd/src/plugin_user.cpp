// User plug-in: an optional library that registers one plug-in ("AEP_USER") for phone 0 and
// may add AT command tables through the entries it is handed. The library stays loaded for
// the life of the process (its entry points live in the plug-in table).
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include "tavd/at_line.h"
#include "tavd/plugin.h"
#include "tavd_log.h"

namespace {

#define PLUGIN_LOG(...) tp_os_str_printf(5, TP_OS_LOG_FLOW, __VA_ARGS__)

int32_t register_ext_cmd(const void* tbl, uint32_t phone_id) {
  return tp_atiext_register_ext_at_cmd(static_cast<const atiext_at_cmd_tbl_st*>(tbl), phone_id);
}

const char* yes_no(const void* entry) { return entry != nullptr ? "yes" : "no"; }

}  // namespace

extern "C" int32_t plugin_user_init_path(const char* path) {
  PLUGIN_LOG("plugin_user_init enter \n");
  if (path == nullptr || access(path, R_OK) != 0) {
    PLUGIN_LOG("can not access lib \"%s\" or \"%s\"\n", path ? path : "", path ? path : "");
    return -1;
  }
  void* handle = dlopen(path, RTLD_LAZY);
  if (handle == nullptr) {
    const char* err = dlerror();
    if (err != nullptr) {
      PLUGIN_LOG("unable to load library \"%s\" - %s\n", path, err);
    } else {
      PLUGIN_LOG("unable to load library \"%s\" - unknow error\n", path);
    }
    return -1;
  }
  dlerror();
  auto fn = reinterpret_cast<plugin_user_register_func_fn>(
      dlsym(handle, PLUGIN_USER_REGISTER_FUNC));
  if (fn == nullptr) {
    const char* err = dlerror();
    if (err != nullptr) {
      PLUGIN_LOG("unable to load function \"%s\" - %s\n", PLUGIN_USER_REGISTER_FUNC, err);
    } else {
      PLUGIN_LOG("unable to load function \"%s\" - unknow error\n", PLUGIN_USER_REGISTER_FUNC);
    }
    return -1;
  }
  // The record lives as long as the library: the library may keep a pointer to it.
  static plugin_user_register_st record;
  memset(&record, 0, sizeof(record));
  record.register_ext_cmd = register_ext_cmd;
  record.unregister_ext_cmd = tp_atiext_unregister_ext_at_cmd;
  if (fn(&record) != 0) {
    PLUGIN_LOG("fail to call function \"%s\"\n", PLUGIN_USER_REGISTER_FUNC);
    return -1;
  }
  record.user_name[sizeof(record.user_name) - 1] = '\0';

  atiext_aep_st aep{};
  aep.state = ATIEXT_AEP_STATE_REGISTERED;
  strncpy(aep.name, ATIEXT_AEP_NAME_USER, sizeof(aep.name) - 1);
  aep.init = record.init;
  aep.release = record.release;
  tp_atiext_register_aep(&aep, 0);
  tp_atiext_load_aep(ATIEXT_AEP_NAME_USER, 0);

  PLUGIN_LOG(
      "lib: %s,user: %s,m_plugin_user_init_func: %s,m_plugin_user_release_func: %s,"
      "m_plugin_user_register_ext_cmd_func: %s,m_plugin_user_unregister_ext_cmd_func: %s\n",
      path, record.user_name, yes_no(reinterpret_cast<const void*>(record.init)),
      yes_no(reinterpret_cast<const void*>(record.release)),
      yes_no(reinterpret_cast<const void*>(record.register_ext_cmd)),
      yes_no(reinterpret_cast<const void*>(record.unregister_ext_cmd)));
  return 0;
}

extern "C" int32_t plugin_user_init(void) { return plugin_user_init_path(PLUGIN_USER_LIB_PATH); }
