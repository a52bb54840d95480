// cpe-linkup: powers the radio on at boot and keeps the cellular data connection up while the
// connect mode is automatic, driven by the telephony daemon's unsolicited records. The client
// library is loaded at run time and each function taken by name when it is needed.
#include <board/board_rt.h>
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// The do-while wrapper makes the macro a single statement, so it works in the unbraced if and else
// branches below. The flush brings each message out at once even when stdout is not a terminal.
#define CPE_LOG(...)                                                                  \
  do {                                                                                \
    printf(__VA_ARGS__);                                                              \
    printf("\r\nFILE:%s LINE:%d \r\n", "cpe_linkup.cpp", __LINE__);                   \
    fflush(stdout);                                                                   \
  } while (0)

// dlsym checks no types, so these signatures must match the library's functions exactly.
typedef void (*Callback)(void* parameters, int result);
typedef int (*InitFn)(void);
typedef int (*RegisterFn)(int, Callback);
typedef int (*IntFn)(int);
typedef int (*QueryIntFn)(int*);
typedef int (*StatusFn)(int*, int*, int*, int*);
typedef int (*ActivateAsyncFn)(int, Callback);

constexpr const char* kLibrary = "/system/lib/libdwpc.so";

// Set once in main before any callback is registered, and only read afterwards.
void* s_lib = nullptr;
// 1 while a connection attempt is under way, from startChain until endChain; notices arriving in
// between start no second attempt.
std::atomic<int> cpe_pdp_connecting{0};

template <typename Fn>
Fn take(const char* name, const char* caller) {
  // Clears an older error, so that the dlerror call after dlsym reports on this lookup only.
  dlerror();
  void* p = dlsym(s_lib, name);
  const char* err = dlerror();
  if (p == nullptr || err != nullptr) {
    CPE_LOG("%s %s Dlsym Error:%s.\n", caller, name, err != nullptr ? err : "null");
    return nullptr;
  }
  return reinterpret_cast<Fn>(p);
}

void sleepS(unsigned s) { board::sleep_scaled_ms(s * 1000u); }

// Tells the steps which callback runs them: the numbered values match the unsolicited ids
// registered in main, and kActivate is the answer to an activation. It selects log texts and, in
// activate, where the wait falls.
enum class Chain { k403, k402, k407, kActivate };

// Network status step: true when registered; false ends the chain (flag cleared).
bool networkRegistered(const char* who, Chain chain) {
  StatusFn fn = take<StatusFn>("dwpc_request_query_network_status", who);
  if (fn == nullptr) return false;
  // Only a failed query is repeated, up to three times with 3 s between tries; an answer other
  // than 1 ends the step at once. The callers, not this function, clear the flag.
  for (int attempt = 1;; ++attempt) {
    int reg = 0, b = 0, c = 0, rat = 0;
    int rc = fn(&reg, &b, &c, &rat);
    if (rc == 0) {
      if (reg == 1) return true;
      CPE_LOG("%s network_status not registered:%d.\n", who, reg);
      return false;
    }
    CPE_LOG("%s dwpc_request_query_network_status Error:%d.\n", who, rc);
    if (attempt == 3) {
      if (chain == Chain::k403 || chain == Chain::kActivate)
        CPE_LOG("%s dwpc_request_query_network_status fail %d times, return.\n", who, 3);
      else
        CPE_LOG("%s dwpc_request_query_network_status fail %d times.\n", who, 3);
      return false;
    }
    sleepS(3);
    CPE_LOG("%s dwpc_request_query_network_status retry", who);
  }
}

// Connect mode step: true when automatic.
bool modeAutomatic(const char* who, Chain chain) {
  QueryIntFn fn = take<QueryIntFn>("dwpc_request_query_network_connect_mode", who);
  if (fn == nullptr) return false;
  for (int attempt = 1;; ++attempt) {
    int mode = 0;
    int rc = fn(&mode);
    if (rc == 0) {
      // Only 1 counts as manual; every other value lets the chain go on.
      if (mode == 1) {
        CPE_LOG("%s is manual_select :%d.\n", who, mode);
        return false;
      }
      return true;
    }
    CPE_LOG("%s dwpc_request_query_network_connect_mode Error:%d.\n", who, rc);
    if (attempt == 3) {
      if (chain == Chain::k402)
        CPE_LOG("%s dwpc_request_query_network_connect_mode fail %d times.\n", who, 3);
      else
        CPE_LOG("%s dwpc_request_query_network_connect_mode fail %d times, return.\n", who, 3);
      return false;
    }
    sleepS(1);
    CPE_LOG("%s dwpc_request_query_network_connect_mode retry.", who);
  }
}

// Data state step: true when the data call is down.
bool dataDown(const char* who, bool bounded) {
  QueryIntFn fn = take<QueryIntFn>("dwpc_request_query_pdp_activate_status", who);
  if (fn == nullptr) return false;
  for (int attempt = 1;; ++attempt) {
    int state = 0;
    int rc = fn(&state);
    if (rc == 0) {
      if (state != 0) {
        CPE_LOG("%s pdp_status is connected:%d\n", who, state);
        return false;
      }
      return true;
    }
    CPE_LOG("%s dwpc_request_query_pdp_activate_status Error:%d.\n", who, rc);
    // Without the bound a failing query is repeated every second for as long as it fails, and the
    // flag stays taken meanwhile.
    if (bounded && attempt == 3) {
      CPE_LOG("%s dwpc_request_query_pdp_activate_status fail %d times, return.\n", who, 3);
      return false;
    }
    sleepS(1);
    CPE_LOG("%s dwpc_request_query_pdp_activate_status retry.", who);
  }
}

// Declared ahead because activate passes this callback on, and the callback in turn calls
// activate.
void cpe_request_set_pdp_activate_callback(void* parameters, int result);

// Sends the activation until a send succeeds; the flag stays set.
void activate(const char* who, Chain chain) {
  ActivateAsyncFn fn = take<ActivateAsyncFn>("dwpc_request_set_pdp_activate_async", who);
  if (fn == nullptr) {
    // With no function to call, no answer will ever come to clear the flag, so it is released
    // here.
    cpe_pdp_connecting.store(0);
    return;
  }
  for (int attempt = 1;; ++attempt) {
    // After a failed activation the wait comes before each send, so even the first repeat is
    // delayed by 10 s. The other chains send at once and wait only after an error.
    if (chain == Chain::kActivate) sleepS(10);
    int rc = fn(1, cpe_request_set_pdp_activate_callback);
    if (rc == 0) return;
    if (chain == Chain::kActivate) {
      CPE_LOG("%s dwpc_request_set_pdp_activate_async Error:%d.\n", who, rc);
      // Skips the wait at the end of the loop, since the next round begins with its own.
      continue;
    }
    CPE_LOG("%s dwpc_request_set_pdp_activate_async Error:%d.\n", who, rc);
    sleepS(10);
    if (chain == Chain::k403) CPE_LOG("%s dwpc_request_set_pdp_activate_async retry:%d.\n", who, attempt);
  }
}

bool startChain() {
  int expected = 0;
  // Testing and setting in one step means that of two callbacks arriving together only one goes
  // on. The strong form does not fail without cause, which would lose a notice.
  return cpe_pdp_connecting.compare_exchange_strong(expected, 1);
}

void endChain() { cpe_pdp_connecting.store(0); }

void cpe_unsol_network_status_change_callback(void*, int result) {
  const char* who = "cpe_unsol_network_status_change_callback";
  if (result != 0) {
    CPE_LOG("%s err_code:%d\n", who, result);
    return;
  }
  CPE_LOG("%s cpe_pdp_connecting:%d\n", who, cpe_pdp_connecting.load());
  if (!startChain()) return;
  // The checks run in this order and stop at the first false one: registered, automatic mode, data
  // call down. Each exit before activate must release the flag, or later notices would be ignored.
  if (!networkRegistered(who, Chain::k403) || !modeAutomatic(who, Chain::k403) ||
      !dataDown(who, true)) {
    endChain();
    return;
  }
  activate(who, Chain::k403);
}

void cpe_unsol_pdp_status_change_callback(void* parameters, int result) {
  const char* who = "cpe_unsol_pdp_status_change_callback";
  if (result != 0) {
    CPE_LOG("%s err_code:%d\n", who, result);
    return;
  }
  int state = 0;
  // Without parameters the state stays 0 and is treated as a dropped connection.
  if (parameters != nullptr) std::memcpy(&state, parameters, sizeof(state));
  CPE_LOG("%s cpe_pdp_connecting:%d pdp_status:%d\n", who, cpe_pdp_connecting.load(), state);
  // The state is tested first, so a notice that the connection is up never takes the flag. The
  // notice itself says the call is down, so dataDown is not asked in this chain.
  if (state != 0 || !startChain()) return;
  if (!networkRegistered(who, Chain::k402) || !modeAutomatic(who, Chain::k402)) {
    endChain();
    return;
  }
  activate(who, Chain::k402);
}

void cpe_unsol_network_connect_mode_change_callback(void* parameters, int result) {
  const char* who = "cpe_unsol_network_connect_mode_change_callback";
  if (result != 0) {
    CPE_LOG("%s err_code:%d\n", who, result);
    return;
  }
  int mode = 0;
  if (parameters != nullptr) std::memcpy(&mode, parameters, sizeof(mode));
  CPE_LOG("%s cpe_pdp_connecting:%d manual_connect:%d\n", who, cpe_pdp_connecting.load(), mode);
  // The new mode comes with the notice, so modeAutomatic is not asked; missing parameters count as
  // mode 0, automatic.
  if (mode != 0 || !startChain()) return;
  // The data state query is unbounded here, so this callback may stay in it as long as the query
  // fails.
  if (!networkRegistered(who, Chain::k407) || !dataDown(who, false)) {
    endChain();
    return;
  }
  activate(who, Chain::k407);
}

// Runs with the flag still held by the chain that sent the activation, so it does not call
// startChain. Success releases the flag; failure checks registration and mode again and then sends
// once more under the same claim.
void cpe_request_set_pdp_activate_callback(void*, int result) {
  const char* who = "cpe_request_set_pdp_activate_callback";
  CPE_LOG("%s err_code=%d\n", who, result);
  if (result == 0) {
    CPE_LOG("%s pdp active done.", who);
    endChain();
    return;
  }
  if (!networkRegistered(who, Chain::kActivate) || !modeAutomatic(who, Chain::kActivate)) {
    endChain();
    return;
  }
  activate(who, Chain::kActivate);
}

[[noreturn]] void sleepForever() {
  // pause returns after a handled signal, hence the loop. Returning from main instead would end
  // the process and with it the callbacks.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  board::keep_std_fds_open();
  CPE_LOG("[cpe main]: argc = %d", argc);
  for (int i = 0; i < argc; ++i) CPE_LOG("[cpe main]: argv[%d] = %s", i, argv[i]);
  s_lib = dlopen(kLibrary, RTLD_LAZY);
  if (s_lib == nullptr) {
    CPE_LOG("cpe-linkup main libdwpc.so Open Error:%s.\n", dlerror());
    sleepForever();
  }
  InitFn init = take<InitFn>("dwpc_init", "cpe-linkup main");
  if (init == nullptr) sleepForever();
  CPE_LOG("cpe-linkup main dwpc_init.");
  init();
  sleepS(10);
  // Registered before the radio is powered on, so notices caused by the power-on find their
  // callbacks in place.
  RegisterFn reg = take<RegisterFn>("dwpc_register_unsol_callback", "cpe-linkup main");
  if (reg != nullptr) {
    CPE_LOG("cpe-linkup main register callbacks.");
    reg(403, cpe_unsol_network_status_change_callback);
    reg(402, cpe_unsol_pdp_status_change_callback);
    reg(407, cpe_unsol_network_connect_mode_change_callback);
    // The radio may already be on and registered (a restart of this program or of the
    // telephony daemon): no registration notice will come, so the state is asked once here,
    // before the radio is switched on, as if the network state had changed.
    cpe_unsol_network_status_change_callback(nullptr, 0);
  }
  // Reached only when the direct callback call above has returned; that call runs on this thread,
  // so its retries and waits delay the power-on.
  IntFn power = take<IntFn>("dwpc_request_set_radio_power_on", "cpe-linkup main");
  if (power != nullptr) {
    CPE_LOG("cpe-linkup main dwpc_request_set_radio_power_on.");
    // Repeats every second without limit until the request is accepted.
    for (;;) {
      int rc = power(1);
      if (rc == 0) break;
      CPE_LOG("cpe-linkup main dwpc_request_set_radio_power_on Error:%d.\n", rc);
      sleepS(1);
      CPE_LOG("cpe-linkup main dwpc_request_set_radio_power_on retry.");
    }
  }
  sleepForever();
}
