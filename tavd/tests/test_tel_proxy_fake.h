// Builds the fake telephony library (test_tel_proxy_fake_lib.c) into shared objects and
// gives the tests its control entries.
#pragma once

#include "test_spawn.h"

#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tel/tel_api.h>

// Compiles the fake library into a shared object with cc, then loads it and resolves its fake_*
// functions into pointers the tests call. build has to succeed before control::open is given the
// resulting path, and open before any of the pointers is used. The proxy is pointed at the same
// path, so both share one loaded object: what a test sets here is what the proxy's calls meet.
extern char** environ;

namespace fake_tel {

inline std::string source_dir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/'));
}

// Compiles the fake into dir/name; -> true on success.
inline bool build(const std::string& dir, const std::string& name, bool lacks_entries) {
  std::string src = source_dir() + "/test_tel_proxy_fake_lib.c";
  std::string inc = "-I" + source_dir() + "/../../platform/tel/include";
  std::string out = dir + "/" + name;
  std::vector<std::string> args = {"cc", "-shared", "-fPIC", "-O1", "-o", out, inc, src};
  // The define leaves two tel_* entries out of the object, so looking them up in it fails.
  if (lacks_entries) args.push_back("-DFAKE_LACKS_ENTRIES=1");
  return tavd_test::run_and_wait(args);
}

// Control entries of one loaded fake (the same handle the proxy loads).
struct control {
  void* handle = nullptr;
  void (*reset)() = nullptr;
  void (*set_init_result)(int32_t) = nullptr;
  void (*set_data_result)(int32_t) = nullptr;
  int32_t (*init_calls)() = nullptr;
  int32_t (*acc_count)() = nullptr;
  uint32_t (*acc_value)(int32_t) = nullptr;
  uint32_t (*pri_flag)() = nullptr;
  int32_t (*chl_open_calls)() = nullptr;
  int32_t (*data_calls)() = nullptr;
  const char* (*last_data)() = nullptr;
  uint32_t (*last_data_channel)() = nullptr;
  uint32_t (*last_timeout)() = nullptr;
  uint32_t (*last_sync_channel)() = nullptr;
  int32_t (*sync_calls)() = nullptr;
  tel_ati_rsp_cb_fn (*callback)() = nullptr;
  void (*add_reply)(const char*, const char*, int32_t) = nullptr;
  int32_t (*post)(uint32_t, void*, uint32_t) = nullptr;

  template <typename T>
  bool get(T* fn, const char* name) {
    *fn = reinterpret_cast<T>(dlsym(handle, name));
    // A missing symbol gives false, which ends open's && chain there; the pointers after it are
    // not filled in.
    return *fn != nullptr;
  }

  // When a symbol is missing the handle stays open, and close still has to release it.
  bool open(const std::string& path) {
    handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) return false;
    return get(&reset, "fake_reset") && get(&set_init_result, "fake_set_init_result") &&
           get(&set_data_result, "fake_set_data_result") && get(&init_calls, "fake_init_calls") &&
           get(&acc_count, "fake_acc_count") && get(&acc_value, "fake_acc_value") &&
           get(&pri_flag, "fake_pri_flag") && get(&chl_open_calls, "fake_chl_open_calls") &&
           get(&data_calls, "fake_data_calls") && get(&last_data, "fake_last_data") &&
           get(&last_data_channel, "fake_last_data_channel") &&
           get(&last_timeout, "fake_last_timeout") &&
           get(&last_sync_channel, "fake_last_sync_channel") &&
           get(&sync_calls, "fake_sync_calls") && get(&callback, "fake_callback") &&
           get(&add_reply, "fake_add_reply") && get(&post, "fake_post");
  }

  // Gives back only this handle's reference. The function pointers keep their old values and must
  // not be called until open succeeds again.
  void close() {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
  }
};

}  // namespace fake_tel
