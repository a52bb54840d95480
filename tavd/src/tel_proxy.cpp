// Telephony library proxy: component table, loading, entry cache, operation ids, proxies.
#include "tavd/tel_proxy.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include <tav/tav_os.h>

namespace {

// Forwards telephony calls to one shared library per phone, opened at run time with dlopen. A call
// stamps an operation id into its request, finds the phone's row in g_tpm_component, gets the
// library's entry through tpm_entry_get and runs it; the caller receives the id on success or a
// negative value on failure. tel_init has to come first, since it creates the mutex that guards
// the ids and loads the library. Messages travel the other way through tpm_ph0_msg_post and
// tpm_ph1_msg_post, which hand a stamped copy to the caller's post entry or to the OS message
// channel.
constexpr uint32_t kModAtiext = 1;

// Indices of the operation cache.
enum tpm_oper_idx {
  // The values index both kOperNames and a phone's oper_cache, so a new operation needs its name
  // at the same position in kOperNames, and TPM_OPER_CACHE_NUM has to cover it.
  TPM_OP_INIT = 0,
  TPM_OP_RELEASE,
  TPM_OP_STATE_QUERY,
  TPM_OP_ATI_CHL_OPEN,
  TPM_OP_ATI_CHL_CLOSE,
  TPM_OP_ATI_CB_REG,
  TPM_OP_ATI_SYNC_CMD_SEND,
  TPM_OP_ATI_SYNC_CMD_SEND_ON_SPEC_CHANNEL,
  TPM_OP_ATI_DATA_SEND,
};

// A slot without a name stays null, and tpm_entry_get refuses it before dlsym is reached.
const char* const kOperNames[TPM_OPER_CACHE_NUM] = {
    TEL_SYM_INIT,
    TEL_SYM_RELEASE,
    TEL_SYM_STATE_QUERY,
    TEL_SYM_ATI_CHL_OPEN,
    TEL_SYM_ATI_CHL_CLOSE,
    TEL_SYM_ATI_CB_REG,
    TEL_SYM_ATI_SYNC_CMD_SEND,
    TEL_SYM_ATI_SYNC_CMD_SEND_ON_SPEC_CHANNEL,
    TEL_SYM_ATI_DATA_SEND,
};

// One row per phone. The atomic fields are read by the proxies without a lock; lib_path is a plain
// pointer that only tpm_set_lib_path_for_test replaces.
struct tpm_component_st {
  std::atomic<uint32_t> state;  // 0 not loaded, 1 loaded
  uint32_t phone_id;
  const char* name;
  const char* lib_path;
  // Can be set while state is 0: in the middle of a load, after a failed cache allocation, or when
  // dlclose refused.
  std::atomic<void*> handle;
  // Entry cache; allocated on the first load and kept for the life of the process (a
  // release only empties it), so a thread reading it never sees freed memory.
  std::atomic<std::atomic<void*>*> oper_cache;
  std::atomic<tel_msg_post_fn> caller_post;  // post entry the caller put into tel_init
};

// The extra last row carries TPM_PHONE_ID_END and ends the table walks, so it has to stay last.
tpm_component_st g_tpm_component[TPM_COMPONENT_NUM + 1] = {
    {{0}, 0, "TPH_PHONE_NO_0", TEL_LIB_PATH_PHONE0, {nullptr}, {nullptr}, {nullptr}},
    {{0}, 1, "TPH_PHONE_NO_1", TEL_LIB_PATH_PHONE1, {nullptr}, {nullptr}, {nullptr}},
    {{0}, TPM_PHONE_ID_END, "", "", {nullptr}, {nullptr}, {nullptr}},
};

// -1 means not created yet; an id of 0 or more is a usable mutex.
std::atomic<int32_t> g_tpm_oper_mutex{-1};
std::mutex g_tpm_oper_mutex_create;  // serialises the one-time creation only
uint16_t g_tpm_oper_id = 0;          // guarded by "opermutex"

// Asking for TPM_PHONE_ID_END itself also gives null, because the walk stops before comparing that
// row.
tpm_component_st* tpm_component_find(uint32_t phone_id) {
  for (tpm_component_st* c = g_tpm_component; c->phone_id != TPM_PHONE_ID_END; ++c) {
    if (c->phone_id == phone_id) return c;
  }
  return nullptr;
}

// Creates "opermutex" on first use. -> 0 or -1.
int32_t tpm_oper_mutex_make() {
  if (g_tpm_oper_mutex.load() >= 0) return 0;
  std::lock_guard<std::mutex> lock(g_tpm_oper_mutex_create);
  // Checked again under the lock: another thread may have created the mutex between the first
  // check and here, and a second creation would leave two threads guarding the counter with
  // different mutexes.
  if (g_tpm_oper_mutex.load() >= 0) return 0;
  int32_t id = tp_os_mutex_create("opermutex", 0);
  if (id < 0) return -1;
  g_tpm_oper_mutex.store(id);
  return 0;
}

// Takes the next operation id (0 is skipped) and writes it into bytes 4-5 of the request.
// -> the id, or TPM_ERR_NO_OPER_ID.
int32_t tpm_oper_id_take(void* req) {
  // Still -1 until tel_init has run, so a proxy called earlier ends here with TPM_ERR_NO_OPER_ID.
  int32_t mutex = g_tpm_oper_mutex.load();
  if (mutex < 0) return TPM_ERR_NO_OPER_ID;
  if (tp_os_mutex_get(mutex, TP_OS_WAIT_FOREVER) != 0) return TPM_ERR_NO_OPER_ID;
  // The cast wraps at 16 bits: after 65535 the sum becomes 0 and the next line turns it into 1.
  // Ids therefore run from 1 to 65535, which lets callers treat a result above 0 as success.
  uint16_t id = static_cast<uint16_t>(g_tpm_oper_id + 1);
  if (id == 0) id = 1;
  g_tpm_oper_id = id;
  // Works for any request record that begins with the fields of tel_req_head_st, which is what the
  // cast relies on.
  static_cast<tel_req_head_st*>(req)->oper_id = id;
  tp_os_mutex_put(mutex);
  return id;
}

// Looks an entry up in the phone's library, caching it. Unlocked: two threads may both
// look the same name up; both store the same pointer.
void* tpm_entry_get(tpm_component_st* c, uint32_t op) {
  // The null check on c lets tel_init pass the result of its table search straight in.
  if (c == nullptr || op >= TPM_OPER_CACHE_NUM || kOperNames[op] == nullptr) return nullptr;
  // State is read first because tpm_component_load sets it last: once it is 1, the handle and the
  // cache are already in place.
  if (c->state.load() != 1) return nullptr;
  std::atomic<void*>* cache = c->oper_cache.load();
  void* handle = c->handle.load();
  if (cache == nullptr || handle == nullptr) return nullptr;
  void* entry = cache[op].load();
  if (entry != nullptr) return entry;
  entry = dlsym(handle, kOperNames[op]);
  // A failed lookup is not remembered, so a missing name goes through dlsym again on the next
  // call.
  if (entry != nullptr) cache[op].store(entry);
  return entry;
}

// Goes to the OS channel directly, not through caller_post, so state changes take the same route
// whatever post entry the caller gave.
void tpm_post_state(uint32_t phone_id, uint32_t state) {
  tel_msg_state_ind_st msg{phone_id, 0, state};
  tp_comm_channel_post_msg(0, TEL_MSG_TELEPHONY_STATE_IND, &msg, sizeof(msg));
}

// Unloads a phone's library. -> the library's tel_release result (0 when it has none).
int32_t tpm_component_release(tpm_component_st* c) {
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                   "[TPM][FLOW]: ----Destroy telephony componnet begin----!\n");
  int32_t result = 0;
  // Has to be fetched while state is still 1, as tpm_entry_get answers null afterwards. A load
  // that failed halfway has state 0, so the library's own release is skipped for it.
  auto rel = reinterpret_cast<tel_release_fn>(tpm_entry_get(c, TPM_OP_RELEASE));
  if (rel != nullptr) {
    tel_release_req_st req{};
    req.phone_id = c->phone_id;
    // A failure here does not stop the unload; it only changes the returned value and holds back
    // the TEL_STATE_DOWN message.
    result = rel(&req);
    if (result != 0) {
      tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                       "[TPM][FLOW]: Failed to release telepony class(%d), returned value:%d!\n",
                       static_cast<int>(c->phone_id), static_cast<int>(result));
    }
  }
  // Cleared before dlclose so that new lookups are turned away while the library is going.
  c->state.store(0);
  void* handle = c->handle.load();
  if (handle != nullptr) {
    if (dlclose(handle) == 0) {
      printf("release file:%s: handle:%d", c->lib_path,
             static_cast<int>(reinterpret_cast<uintptr_t>(handle)));
      fflush(stdout);
      c->handle.store(nullptr);
    } else {
      const char* err = dlerror();
      printf("%s", err != nullptr ? err : "");
      fflush(stdout);
      tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW, "[TPM][FLOW]: Failed to releas DCM\n");
    }
  }
  std::atomic<void*>* cache = c->oper_cache.load();
  if (cache != nullptr) {
    // The cached pointers lead into the closed library. A later load may map it at another
    // address, so each slot has to be looked up afresh.
    for (uint32_t i = 0; i < TPM_OPER_CACHE_NUM; ++i) cache[i].store(nullptr);
  }
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                   "[TPM][FLOW]: ----Destroy telephony componnet(tph_class:%d,result:%d) end----!\n",
                   static_cast<int>(c->phone_id), static_cast<int>(result));
  if (result == 0) tpm_post_state(c->phone_id, TEL_STATE_DOWN);
  return result;
}

// Loads a phone's library. -> 0, -1 unknown phone, -2 dlopen failed, -3 no memory.
int32_t tpm_component_load(uint32_t phone_id) {
  tpm_component_st* c = tpm_component_find(phone_id);
  if (c == nullptr) return -1;
  // Loading twice is harmless: a loaded phone keeps its handle and gets 0 without another dlopen.
  if (c->state.load() == 1) return 0;
  tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW, "[TPM][FLOW]: tpm_component_load(lib name %s).\n",
                   c->lib_path);
  void* handle = dlopen(c->lib_path, RTLD_LAZY);
  if (handle == nullptr) {
    const char* err = dlerror();
    printf("open lib:%s: error:%s", c->lib_path, err != nullptr ? err : "");
    fflush(stdout);
    tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW,
                     "[TPM][FLOW]: Failed to load dcm(name:%s, load mode:%d)!\n", c->name, 16);
    return -2;
  }
  // Stored before the cache is allocated, so that when -3 is returned the release made by tel_init
  // still finds the handle and closes it.
  c->handle.store(handle);
  if (c->oper_cache.load() == nullptr) {
    // The trailing parentheses zero the slots; tpm_entry_get takes any non-null slot for a valid
    // entry.
    auto* cache = new (std::nothrow) std::atomic<void*>[TPM_OPER_CACHE_NUM]();
    if (cache == nullptr) return -3;
    c->oper_cache.store(cache);
  }
  c->state.store(1);
  return 0;
}

int32_t tpm_msg_post(uint32_t phone_id, uint32_t msg_id, void* data, uint32_t length) {
  // The stamp overwrites the first four bytes, so the message needs room for it. If the assertion
  // returns, a null or shorter message is dropped with result 0.
  tp_os_assert(data != nullptr && length >= 8);
  if (data == nullptr || length < 8) return 0;
  // The phone id is stamped on a private copy; the library's buffer stays as it was.
  auto* copy = static_cast<uint8_t*>(malloc(length));
  if (copy == nullptr) return -1;
  memcpy(copy, data, length);
  memcpy(copy, &phone_id, sizeof(phone_id));
  int32_t result;
  tpm_component_st* c = tpm_component_find(phone_id);
  // Null when the caller of tel_init gave no post entry; the message then goes to OS channel 0.
  tel_msg_post_fn post = c != nullptr ? c->caller_post.load() : nullptr;
  if (post != nullptr) {
    result = post(msg_id, copy, length);
  } else {
    if (phone_id == 1) {
      tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW, "[TPM][FLOW]: tpm_ph1_msg_post, msg_id=%d.\n",
                       static_cast<int>(msg_id));
    }
    result = tp_comm_channel_post_msg(0, msg_id, copy, length);
  }
  // Freed as soon as the post returns, so a post entry must not keep the pointer.
  free(copy);
  return result;
}

// Common path of the proxies: record check, operation id, component, entry.
// -> operation id (> 0) with *entry set, or a negative proxy failure.
int32_t tpm_proxy_begin(void* req, uint32_t op, void** entry) {
  if (req == nullptr) return TPM_ERR_NO_RECORD;
  // The id is used up even when the phone or the entry turns out to be missing, so ids seen by a
  // library can have gaps.
  int32_t id = tpm_oper_id_take(req);
  if (id < 0) return id;
  tpm_component_st* c = tpm_component_find(static_cast<tel_req_head_st*>(req)->phone_id);
  if (c == nullptr) return TPM_ERR_NO_ENTRY;
  *entry = tpm_entry_get(c, op);
  if (*entry == nullptr) return TPM_ERR_NO_ENTRY;
  return id;
}

// Zero and positive library results both become the operation id: with id 7, a result of 0 or 3
// gives 7, while -5 stays -5.
int32_t tpm_proxy_result(int32_t lib_result, int32_t oper_id) {
  return lib_result < 0 ? lib_result : oper_id;
}

// Fills the request and response records of a synchronous send of a zero-terminated command.
template <typename Req>
void tpm_sync_records(Req* req, tel_ati_sync_rsp_st* rsp, const char* cmd, char* buf,
                      uint32_t size, uint32_t timeout_ms, uint32_t phone_id) {
  req->phone_id = phone_id;
  req->command = cmd;
  // The terminator is not counted: "AT" gives 2. cmd must not be null, which both callers check.
  req->length = static_cast<uint32_t>(strlen(cmd));
  req->timeout_ms = timeout_ms;
  rsp->phone_id = phone_id;
  rsp->buffer = buf;
  rsp->size = size;
}

void tpm_terminate(tel_ati_sync_rsp_st* rsp) {
  // With a size of 256 the zero goes to index 255, so at most 255 characters of an answer survive.
  // The size check keeps 0 - 1 from wrapping to a huge index.
  if (rsp->buffer != nullptr && rsp->size > 0) rsp->buffer[rsp->size - 1] = '\0';
}

}  // namespace

extern "C" {

int32_t tel_init(tel_init_req_st* req) {
  if (req == nullptr) return TPM_ERR_NO_RECORD;
  if (tpm_oper_mutex_make() != 0) return -1;
  int32_t id = tpm_oper_id_take(req);
  if (id < 0) return id;
  int32_t result = tpm_component_load(req->phone_id);
  tpm_component_st* c = tpm_component_find(req->phone_id);
  if (result != 0) {
    // Closes a handle left by a failed load and posts TEL_STATE_DOWN. An unknown phone has no row
    // and only returns its error.
    if (c != nullptr) tpm_component_release(c);
    return result;
  }
  auto init = reinterpret_cast<tel_init_fn>(tpm_entry_get(c, TPM_OP_INIT));
  if (init == nullptr) return -1;
  // Saved before the library's init runs, so messages it posts during the start already reach the
  // caller. The request then carries the proxy's own function, so msg_post must be set afresh
  // before the record is used again; otherwise tpm_msg_post would end up calling itself.
  c->caller_post.store(req->msg_post);
  req->msg_post = c->phone_id == 0 ? tpm_ph0_msg_post : tpm_ph1_msg_post;
  result = init(req);
  if (result == 0) {
    tpm_post_state(c->phone_id, TEL_STATE_UP);
    return id;
  }
  // Any other result is a failed start, also a positive one (never taken for an id).
  return result < 0 ? result : -1;
}

int32_t tel_release(tel_release_req_st* req) {
  if (req == nullptr) return TPM_ERR_NO_RECORD;
  int32_t id = tpm_oper_id_take(req);
  if (id < 0) return id;
  tpm_component_st* c = tpm_component_find(req->phone_id);
  if (c == nullptr) {
    tp_os_str_printf(kModAtiext, TP_OS_LOG_FLOW, "[TPM][FLOW]: Telepony class(%d) invalid!\n",
                     static_cast<int>(req->phone_id));
    return TPM_ERR_NO_ENTRY;
  }
  // The library is unloaded even if its own release fails; the caller then gets that result
  // instead of the id.
  int32_t result = tpm_component_release(c);
  return result == 0 ? id : result;
}

int32_t tel_state_query(tel_state_query_req_st* req, tel_state_query_rsp_st* rsp) {
  if (req == nullptr || rsp == nullptr) return TPM_ERR_NO_RECORD;
  int32_t id = tpm_oper_id_take(req);
  if (id < 0) return id;
  tpm_component_st* c = tpm_component_find(req->phone_id);
  if (c == nullptr) return TPM_ERR_NO_ENTRY;
  auto fn = reinterpret_cast<tel_state_query_fn>(tpm_entry_get(c, TPM_OP_STATE_QUERY));
  // A phone whose library is not loaded counts as down, not as an error, which is why this proxy
  // does not use tpm_proxy_begin.
  if (fn == nullptr) {
    rsp->state = TEL_STATE_DOWN;
    return id;
  }
  return tpm_proxy_result(fn(req, rsp), id);
}

int32_t tel_ati_chl_open(tel_ati_chl_req_st* req) {
  void* entry = nullptr;
  int32_t id = tpm_proxy_begin(req, TPM_OP_ATI_CHL_OPEN, &entry);
  if (id < 0) return id;
  // A non-negative id guarantees that entry was set, so it can be called without another check.
  return tpm_proxy_result(reinterpret_cast<tel_ati_chl_open_fn>(entry)(req), id);
}

int32_t tel_ati_chl_close(tel_ati_chl_req_st* req) {
  void* entry = nullptr;
  int32_t id = tpm_proxy_begin(req, TPM_OP_ATI_CHL_CLOSE, &entry);
  if (id < 0) return id;
  return tpm_proxy_result(reinterpret_cast<tel_ati_chl_close_fn>(entry)(req), id);
}

int32_t tel_ati_cb_reg(tel_ati_cb_reg_req_st* req) {
  void* entry = nullptr;
  int32_t id = tpm_proxy_begin(req, TPM_OP_ATI_CB_REG, &entry);
  if (id < 0) return id;
  return tpm_proxy_result(reinterpret_cast<tel_ati_cb_reg_fn>(entry)(req), id);
}

int32_t tel_ati_sync_cmd_send(tel_ati_sync_cmd_req_st* req, tel_ati_sync_rsp_st* rsp) {
  // Tested before an id is taken; req is checked inside tpm_proxy_begin.
  if (rsp == nullptr) return TPM_ERR_NO_RECORD;
  void* entry = nullptr;
  int32_t id = tpm_proxy_begin(req, TPM_OP_ATI_SYNC_CMD_SEND, &entry);
  if (id < 0) return id;
  int32_t result = reinterpret_cast<tel_ati_sync_cmd_send_fn>(entry)(req, rsp);
  // Done after a failed send too, so the caller can read the buffer as a string either way.
  tpm_terminate(rsp);
  return tpm_proxy_result(result, id);
}

int32_t tel_ati_sync_cmd_send_on_spec_channel(tel_ati_sync_chl_cmd_req_st* req,
                                              tel_ati_sync_rsp_st* rsp) {
  if (rsp == nullptr) return TPM_ERR_NO_RECORD;
  void* entry = nullptr;
  int32_t id = tpm_proxy_begin(req, TPM_OP_ATI_SYNC_CMD_SEND_ON_SPEC_CHANNEL, &entry);
  if (id < 0) return id;
  int32_t result = reinterpret_cast<tel_ati_sync_cmd_send_on_spec_channel_fn>(entry)(req, rsp);
  tpm_terminate(rsp);
  return tpm_proxy_result(result, id);
}

int32_t tel_ati_data_send(tel_ati_data_req_st* req) {
  void* entry = nullptr;
  int32_t id = tpm_proxy_begin(req, TPM_OP_ATI_DATA_SEND, &entry);
  if (id < 0) return id;
  return tpm_proxy_result(reinterpret_cast<tel_ati_data_send_fn>(entry)(req), id);
}

// The post signature has no phone argument, so each phone gets a function of its own that supplies
// the number.
int32_t tpm_ph0_msg_post(uint32_t msg_id, void* data, uint32_t length) {
  return tpm_msg_post(0, msg_id, data, length);
}

int32_t tpm_ph1_msg_post(uint32_t msg_id, void* data, uint32_t length) {
  return tpm_msg_post(1, msg_id, data, length);
}

int32_t tp_misc_at_cmd_sync_send(const char* cmd, char* rsp_buf, uint32_t size,
                                 uint32_t timeout_ms, uint32_t phone_id) {
  if (cmd == nullptr || rsp_buf == nullptr) return -1;
  tel_ati_sync_cmd_req_st req{};
  tel_ati_sync_rsp_st rsp{};
  tpm_sync_records(&req, &rsp, cmd, rsp_buf, size, timeout_ms, phone_id);
  // Ids start at 1, so a result above 0 means success. The different negative codes are folded
  // into -1 here.
  return tel_ati_sync_cmd_send(&req, &rsp) > 0 ? 0 : -1;
}

int32_t tp_misc_at_cmd_sync_send_on_channel(uint32_t channel_id, const char* cmd,
                                            char* rsp_buf, uint32_t size, uint32_t timeout_ms,
                                            uint32_t phone_id) {
  if (cmd == nullptr || rsp_buf == nullptr) return -1;
  tel_ati_sync_chl_cmd_req_st req{};
  tel_ati_sync_rsp_st rsp{};
  tpm_sync_records(&req, &rsp, cmd, rsp_buf, size, timeout_ms, phone_id);
  // The shared helper fills only the fields both request types have; the channel is set
  // separately.
  req.channel_id = channel_id;
  return tel_ati_sync_cmd_send_on_spec_channel(&req, &rsp) > 0 ? 0 : -1;
}

// Afterwards the proxies fail until tel_init creates the mutex again, and the first id is 1 once
// more.
void tpm_reset_for_test(void) {
  for (tpm_component_st* c = g_tpm_component; c->phone_id != TPM_PHONE_ID_END; ++c) {
    if (c->state.load() == 1 || c->handle.load() != nullptr) tpm_component_release(c);
    c->caller_post.store(nullptr);
  }
  std::lock_guard<std::mutex> lock(g_tpm_oper_mutex_create);
  int32_t mutex = g_tpm_oper_mutex.exchange(-1);
  if (mutex >= 0) tp_os_mutex_delete(mutex);
  g_tpm_oper_id = 0;
}

void tpm_set_lib_path_for_test(uint32_t phone_id, const char* path) {
  tpm_component_st* c = tpm_component_find(phone_id);
  if (c == nullptr) return;
  if (path == nullptr) path = phone_id == 0 ? TEL_LIB_PATH_PHONE0 : TEL_LIB_PATH_PHONE1;
  // Only the pointer is kept, so the string must outlive its use. A phone already loaded keeps its
  // library until the next load.
  c->lib_path = path;
}

}  // extern "C"
