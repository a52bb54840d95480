// Radio callbacks, status LEDs, modem reset and factory reset of radiowatch.
#include "radio_callbacks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <android/log.h>
#include <cutils/properties.h>

#include "board/board_rt.h"
#include "dvq_fs.h"
#include "radio_run.h"

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, radio::kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, radio::kTag, __VA_ARGS__)

namespace radio {

std::atomic<int> g_key_state{0};
std::atomic<int64_t> g_key_time_ms{0};

namespace {

// Set while a modem reset runs: a second exception report meanwhile is dropped.
std::atomic<bool> g_resetting{false};

// Last reported device type. It stays 0 until onDevicetype runs, so earlier access reports follow
// the rules for types other than 1.
std::atomic<int> g_device_type{0};
std::atomic<int> g_sync_state{0};

void onExceptInfo(int event, int, void* data);
void onAccessState(int state, int, void*);
void onSyncState(int state, int, void*);
void onDataBearState(int priority, int state, void*);
void onMaxPowerState(int state, int, void*);
void onRadioParameter(int, int, void*);
void onError(int err_code, int, void*);
void onDevicetype(int type, int, void*);

// Filled by position, so the order must follow the fields of radiolink_callbacks.
radiolink_callbacks g_table = {onExceptInfo,    onAccessState,   onSyncState, onDataBearState,
                               onMaxPowerState, onRadioParameter, onError,     onDevicetype};

void onAccessState(int state, int, void*) {
  const int type = g_device_type.load();
  LOGI("<< onAccessState: state = %d, device type =%d", state, type);
  // The LEDs are set from this pair alone; the branches below only choose log lines, so a changed
  // rule has to be made in both places.
  const LedPair leds = access_state_leds(state, type);
  if (state == 2) {
    LOGI("-----------onWmcworkmode echo 1 to kt3150_led");
    LOGI("-----------onWmcworkmode echo 1 to kt3150_led3");
  } else if (type == 1 && state == 0) {
    LOGI("-----------onSyncState echo 0 to kt3150_led");
    LOGI("-----------onSyncState echo 0 to kt3150_led3");
  } else if (type != 1 && state == 1) {
    LOGI("-----------onAccessState echo 0 to kt3150_led3");
    LOGI("-----------onAccessState echo 1 to kt3150_led");
  } else if (type != 1) {
    LOGI("-----------onAccessState echo 0 to kt3150_led");
    LOGI("-----------onAccessState echo 0 to kt3150_led3");
  }
  if (leds.led1 >= 0) set_led(kLed1, leds.led1);
  if (leds.led3 >= 0) set_led(kLed3, leds.led3);
}

void onSyncState(int state, int, void*) {
  LOGI("<< onSyncState: state = %d", state);
  g_sync_state = state;
  LOGI("-----------onSyncState echo 0 to kt3150_led");
  set_led(kLed1, 0);
}

void onDataBearState(int priority, int state, void*) {
  LOGI("<< onDataBearState: priority = %d, state = %d", priority, state);
}

void onMaxPowerState(int state, int, void*) { LOGI("<< onMaxPowerState: state = %d", state); }

void onRadioParameter(int, int, void*) { LOGI("<< onRadioParameter"); }

void onError(int err_code, int, void*) { LOGI("<< onError: err_code = %d", err_code); }

void onDevicetype(int type, int, void*) {
  LOGI("<< onDevicetype: state = %d", type);
  // Stored for later access reports. Type 1 sets both LEDs, while another type clears led3 and
  // leaves led1 alone.
  g_device_type = type;
  if (type == 1) {
    LOGI("-----------onDevicetype echo 1 to kt3150_led3");
    set_led(kLed1, 0);
    set_led(kLed3, 1);
  } else {
    LOGI("-----------onDevicetype echo 0 to kt3150_led3");
    set_led(kLed3, 0);
  }
  LOGI("-----------onDevicetype =%d", type);
}

// The modem reset road: wait for a dump in progress, reset the modem through the AT channel
// daemon and register again.
void* exception_process_loop(void*) {
  // Clears g_resetting on each way out, early returns included; a path that left it set would make
  // onExceptInfo drop every later report.
  struct Done {
    ~Done() { g_resetting = false; }
  } done;
  LOGI("exception_process_loop enter");
  LOGI("-----------onSyncState echo 0 to kt3150_led3");
  set_led(kLed3, 0);
  set_led(kLed1, 0);
  // led2 shows the exception and goes off again here only after radiolink_setup succeeds, so the
  // early returns leave it lit.
  set_led(kLed2, 1);
  char value[PROPERTY_VALUE_MAX];
  // An unset property counts as 1, so the reset is on by default; only the first character is
  // compared.
  property_get("persist.sys.modem.reset", value, "1");
  if (value[0] != '1') {
    LOGI("light up kt3150_led2 exception");
    return nullptr;
  }
  LOGI("light up kt3150_led2");
  for (;;) {
    // Polls every 100 ms while the value begins with 0. An unset property reads as 1 and ends the
    // wait at once.
    property_get("persist.kestrova.dump.finish", value, "1");
    if (value[0] != '0') break;
    LOGI("====== Modem reset funtion is enable, but TAVD is dumping call stack ======");
    usleep(100 * 1000);
  }
  LOGI("====== TAVD dump call stack success======");
  radiolink_release_ex();
  property_set("radiowatch.listen.modem.reset", "1");
  const int fd = open_device(kResetChannel, O_RDWR | O_CLOEXEC | O_NOCTTY, 20);
  if (fd < 0) {
    LOGE("open device failed");
    return nullptr;
  }
  if (write_device(fd, "AT^DSRST\r", 9) != 9) {
    LOGE("write device failed");
    close_device(fd);
    return nullptr;
  }
  LOGI("send AT^DSRST to TAVD");
  char answer[256];
  const int n = read_device(fd, answer, sizeof(answer), 0);
  // No answer is only logged and the code goes on to register again, whereas an answer without the
  // expected marker ends the reset here.
  if (n <= 0) {
    LOGE("read device failed");
  } else {
    LOGI("read device success , read_a=%s", answer);
    if (strstr(answer, "^DMRST") == nullptr) {
      LOGE("can not find ^DMRST");
      close_device(fd);
      return nullptr;
    }
  }
  close_device(fd);
  board::sleep_scaled_ms(5000);
  if (radiolink_setup(kRadioChannel, &g_table) < 0) {
    LOGE("radiolink_setup failed!");
  } else {
    set_led(kLed2, 0);
    LOGI("turn down kt3150_led2");
  }
  LOGI("exception_process_loop exit");
  return nullptr;
}

void onExceptInfo(int, int, void*) {
  LOGI("onExceptInfo enter");
  // The exchange tests and sets in one step, so of two reports arriving together just one starts a
  // thread.
  if (g_resetting.exchange(true)) {
    LOGI("a modem reset is running: exception report dropped");
    return;
  }
  pthread_t thread;
  const int r = board::create_thread(&thread, exception_process_loop, nullptr);
  if (r != 0) {
    g_resetting = false;
    LOGE("exception_process_loop fail =%d", r);
    return;
  }
  pthread_detach(thread);
  LOGI("create thread of modem dump  success");
}

bool remove_if_present(const char* path, const char* failure) {
  if (access(path, F_OK) != 0) return true;
  if (remove(path) == 0) return true;
  printf("%s\n", failure);
  fflush(stdout);
  return false;
}

bool all_of(const char* s, size_t n, bool digits) {
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (digits ? (c < '0' || c > '9') : (c < 'a' || c > 'z')) return false;
  }
  return true;
}

// "lower-case letters followed by digits", 8 characters, at least one of each.
// Replaces the credential file whole: a temporary file of mode 0640 renamed over it.
int write_credential_file(const char* user, const char* pass) {
  // The temporary file lies beside the target, so the rename stays in one directory and readers
  // see either the old file or the complete new one.
  const std::string tmp = std::string(kWebuiFile) + ".tmp";
  // A leftover from an interrupted run would make O_EXCL fail.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return -1;
  // Two fields of 8, a space, a line feed and the terminator need 19 bytes.
  char line[20];
  const int n = snprintf(line, sizeof(line), "%s %s\n", user, pass);
  // fchmod sets the mode exactly, since the umask can take bits from the one given to open. fsync
  // puts the content on storage before the rename makes it visible.
  const bool ok = n > 0 && write(fd, line, static_cast<size_t>(n)) == n && fchmod(fd, 0640) == 0 &&
                  fsync(fd) == 0;
  memset(line, 0, sizeof(line));
  if (close(fd) != 0 || !ok || rename(tmp.c_str(), kWebuiFile) != 0) {
    // unlink may change errno, which the caller prints.
    const int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

bool credential_form(const char* s) {
  size_t letters = 0;
  while (letters < 8 && s[letters] >= 'a' && s[letters] <= 'z') ++letters;
  // With abcd1234 the count stops at 4 and the other 4 must be digits. A string that ends early
  // fails at its terminator, so nothing beyond it is read.
  return letters > 0 && letters < 8 && all_of(s + letters, 8 - letters, true);
}

}  // namespace

radiolink_callbacks* callback_table() { return &g_table; }

// State 2 lights both LEDs for any type. Otherwise type 1 reacts only to state 0, and other types
// clear both unless the state is 1.
LedPair access_state_leds(int state, int device_type) {
  if (state == 2) return {1, 1};
  if (device_type == 1) return state == 0 ? LedPair{0, 0} : LedPair{-1, -1};
  return state == 1 ? LedPair{1, 0} : LedPair{0, 0};
}

void set_led(const char* path, int on) {
  // Written in place like a driver node, so a reader never sees the file empty.
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    LOGE("open %s failed (%s)", path, strerror(errno));
    return;
  }
  if (write(fd, on ? "1\n" : "0\n", 2) != 2) LOGE("write %s failed (%s)", path, strerror(errno));
  close(fd);
}

bool parse_webui_default(const char* text, char* user, char* pass) {
  // User at 0 to 7, a space at 8, password at 9 to 16: 17 characters, then at most one line feed.
  // The outputs are written only after all checks pass.
  if (text == nullptr || strlen(text) < 17 || text[8] != ' ') return false;
  if (!credential_form(text) || !credential_form(text + 9)) return false;
  const char* end = text + 17;
  if (*end == '\n') ++end;
  if (*end != '\0') return false;
  memcpy(user, text, 8);
  user[8] = '\0';
  memcpy(pass, text + 9, 8);
  pass[8] = '\0';
  return true;
}

void recovery_Initialization() {
  FILE* f = fopen(kRecoveryFile, "r");
  // Without the property file nothing is done, the credential included.
  if (f == nullptr) {
    LOGE("recovery_Initialization():open init file failed");
    return;
  }
  // The credential comes from the device's own setting, else the image's default; a
  // malformed setting is not written out. Its text never reaches the log.
  char setting[64] = {};
  // Existence alone decides: a malformed device setting is reported below rather than replaced by
  // the default.
  const char* source = access(kWebuiDevice, F_OK) == 0 ? kWebuiDevice : kWebuiDefault;
  FILE* d = fopen(source, "re");
  if (d != nullptr) {
    if (fgets(setting, sizeof(setting), d) == nullptr) setting[0] = '\0';
    fclose(d);
  }
  char user[9], pass[9];
  if (parse_webui_default(setting, user, pass)) {
    if (write_credential_file(user, pass) != 0)
      LOGE("write %s failed (%s)", kWebuiFile, strerror(errno));
  } else {
    LOGE("web-interface credential setting %s is missing or malformed", source);
  }
  memset(setting, 0, sizeof(setting));
  memset(pass, 0, sizeof(pass));
  // Runs whether or not the credential was written. Each property set costs a pause of 1000 ms, so
  // 10 take at least 10 s unscaled.
  read_recovery_properties(
      f,
      [](const char* key, const char* value, const char* line, void*) {
        if (key == nullptr) {
          LOGE("line:%s (skipped: no key=value of at most 127 characters each)", line);
          return;
        }
        LOGE("key:%s", key);
        LOGE("value:%s", value);
        LOGE("line:%s", line);
        property_set(key, value);
        if (run_command({"sync"}) < 0) LOGE("recovery_Initialization failed 1\n");
        board::sleep_scaled_ms(1000);
      },
      nullptr);
  fclose(f);
}

// Drops the fraction: 2 s and 345678901 ns give 2345.
int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// The factory-reset timer: one thread, started on first use, that sleeps on its condition
// until a deadline is armed and runs the check when it passes.
std::mutex g_timer_lock;
std::condition_variable g_timer_cv;
bool g_timer_armed = false;
std::chrono::steady_clock::time_point g_timer_deadline;
bool g_timer_started = false;

void* timer_thread(void*) {
  std::unique_lock<std::mutex> g(g_timer_lock);
  for (;;) {
    if (!g_timer_armed) {
      g_timer_cv.wait(g);
      continue;
    }
    if (g_timer_cv.wait_until(g, g_timer_deadline) != std::cv_status::timeout) continue;
    // The deadline can be moved between the timeout and retaking the lock, hence this second look.
    if (std::chrono::steady_clock::now() < g_timer_deadline) continue;
    // Disarmed before unlocking, so a call made during the check can arm a new run. Holding the
    // lock through the check would block schedule_factory_reset_check.
    g_timer_armed = false;
    g.unlock();
    factory_reset_check();
    g.lock();
  }
  return nullptr;
}

}  // namespace

void schedule_factory_reset_check() {
  std::lock_guard<std::mutex> g(g_timer_lock);
  if (!g_timer_started) {
    pthread_t t;
    if (board::create_thread(&t, timer_thread, nullptr) != 0) {
      LOGE("factory-reset timer thread failed");
      return;
    }
    pthread_detach(t);
    g_timer_started = true;
  }
  // Replaces the deadline instead of adding one: unscaled calls at 0 s and 3 s lead to a single
  // check at 8 s.
  g_timer_deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(board::scaled_ms(5000));
  g_timer_armed = true;
  g_timer_cv.notify_all();
}

void factory_reset_check() {
  // The key file, the recorded state and the hold time must all agree. Unscaled, 5000 ms since the
  // last change passes, while exactly 4000 ms does not.
  if (query_gpio_stat(kRecoveryKey) != 1 || g_key_state.load() != 1 ||
      monotonic_ms() - g_key_time_ms.load() <= static_cast<int64_t>(board::scaled_ms(4000))) {
    LOGI("recovery key not held: no factory reset");
    return;
  }
  LOGI("recovery key held: factory reset");
  // Stops at the first failed removal, so neither the initialization nor the reboot follows a
  // partial cleanup.
  if (!remove_if_present("/data/etc/bridge_ip", "remove file bridge_ip failed!") ||
      !remove_if_present("/data/etc/aplogcfg.txt", "remove file aplogcfg.txt failed!") ||
      !remove_if_present("/data/etc/elogcfg.txt", "remove file elogcfg.txt failed!"))
    return;
  if (::remove_dir_tree("/data/local/log") != 0) {
    printf("remove /data/local/log failed!\n");
    return;
  }
  if (::remove_dir_tree("/data/kestrova") != 0) {
    printf("remove /data/kestrova failed!\n");
    return;
  }
  fflush(stdout);
  recovery_Initialization();
  run_command({"reboot"});
}

}  // namespace radio
