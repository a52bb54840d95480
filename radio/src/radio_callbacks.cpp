// Radio callbacks, status LEDs, modem reset and factory reset of radiowatch.
#include "radio_callbacks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android/log.h>
#include <cutils/properties.h>

#include "board/board_rt.h"
#include "radio_run.h"

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, radio::kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, radio::kTag, __VA_ARGS__)

namespace radio {

std::atomic<int> g_key_state{0};
std::atomic<time_t> g_key_time{0};

namespace {

std::atomic<int> g_device_type{0};
std::atomic<int> g_sync_state{0};

void onExceptInfo(int event, void* data);
void onAccessState(int state);
void onSyncState(int state);
void onDataBearState(int priority, int state);
void onMaxPowerState(int state);
void onRadioParameter(void* data);
void onError(int err_code);
void onDevicetype(int type);

radiolink_callbacks g_table = {onExceptInfo,    onAccessState,   onSyncState, onDataBearState,
                               onMaxPowerState, onRadioParameter, onError,     onDevicetype};

void onAccessState(int state) {
  const int type = g_device_type.load();
  LOGI("<< onAccessState: state = %d, device type =%d", state, type);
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

void onSyncState(int state) {
  LOGI("<< onSyncState: state = %d", state);
  g_sync_state = state;
  LOGI("-----------onSyncState echo 0 to kt3150_led");
  set_led(kLed1, 0);
}

void onDataBearState(int priority, int state) {
  LOGI("<< onDataBearState: priority = %d, state = %d", priority, state);
}

void onMaxPowerState(int state) { LOGI("<< onMaxPowerState: state = %d", state); }

void onRadioParameter(void*) { LOGI("<< onRadioParameter"); }

void onError(int err_code) { LOGI("<< onError: err_code = %d", err_code); }

void onDevicetype(int type) {
  LOGI("<< onDevicetype: state = %d", type);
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
  LOGI("exception_process_loop enter");
  LOGI("-----------onSyncState echo 0 to kt3150_led3");
  set_led(kLed3, 0);
  set_led(kLed1, 0);
  set_led(kLed2, 1);
  char value[PROPERTY_VALUE_MAX];
  property_get("persist.sys.modem.reset", value, "1");
  if (value[0] != '1') {
    LOGI("light up kt3150_led2 exception");
    return nullptr;
  }
  LOGI("light up kt3150_led2");
  for (;;) {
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

void onExceptInfo(int, void*) {
  LOGI("onExceptInfo enter");
  pthread_t thread;
  const int r = board::create_thread(&thread, exception_process_loop, nullptr);
  if (r != 0) {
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
bool credential_form(const char* s) {
  size_t letters = 0;
  while (letters < 8 && s[letters] >= 'a' && s[letters] <= 'z') ++letters;
  return letters > 0 && letters < 8 && all_of(s + letters, 8 - letters, true);
}

}  // namespace

radiolink_callbacks* callback_table() { return &g_table; }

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

bool split_property_line(const char* line, char* key, size_t key_cap, char* value,
                         size_t value_cap) {
  constexpr size_t kMax = 127;
  if (line == nullptr || key == nullptr || value == nullptr || key_cap <= kMax ||
      value_cap <= kMax)
    return false;
  const char* eq = strchr(line, '=');
  if (eq == nullptr) return false;
  const size_t klen = static_cast<size_t>(eq - line);
  const size_t vlen = strlen(eq + 1);
  if (klen > kMax || vlen > kMax) return false;
  memcpy(key, line, klen);
  key[klen] = '\0';
  memcpy(value, eq + 1, vlen + 1);
  return true;
}

bool parse_webui_default(const char* text, char* user, char* pass) {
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

int remove_dir_tree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) {
      printf("dir not exsit!\n");
      return 0;
    }
    printf("get directory stat error: %s\n", strerror(errno));
    return -1;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return remove(path);
  if (!S_ISDIR(st.st_mode)) {
    printf("unknow file type!\n");
    return -1;
  }
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int result = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char child[128];
    const int n = snprintf(child, sizeof(child), "%s/%s", path, e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(child) || remove_dir_tree(child) != 0) {
      result = -1;
      break;
    }
  }
  closedir(dir);
  if (result == 0) rmdir(path);
  return result;
}

void recovery_Initialization() {
  FILE* f = fopen(kRecoveryFile, "r");
  if (f == nullptr) {
    LOGE("recovery_Initialization():open init file failed");
    return;
  }
  // The credential comes from the board's default setting; a malformed setting is not
  // written out.
  char setting[64] = {};
  FILE* d = fopen(kWebuiDefault, "r");
  if (d != nullptr) {
    if (fgets(setting, sizeof(setting), d) == nullptr) setting[0] = '\0';
    fclose(d);
  }
  char user[9], pass[9];
  if (parse_webui_default(setting, user, pass)) {
    FILE* w = fopen(kWebuiFile, "w");
    if (w != nullptr) {
      fprintf(w, "%s %s\n", user, pass);
      fclose(w);
    } else {
      LOGE("open %s failed (%s)", kWebuiFile, strerror(errno));
    }
  } else {
    LOGE("default web-interface credential setting %s is missing or malformed", kWebuiDefault);
  }
  char line[256];
  if (fgets(line, sizeof(line), f) != nullptr && strstr(line, "[property]") != nullptr) {
    while (fgets(line, sizeof(line), f) != nullptr) {
      if (strstr(line, "[property_end]") != nullptr) break;
      // The rest of a line longer than the buffer is skipped with it.
      const bool whole = strchr(line, '\n') != nullptr || feof(f);
      if (!whole) {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
      }
      char key[128], value[128];
      if (!whole || !split_property_line(line, key, sizeof(key), value, sizeof(value))) {
        LOGE("line:%s (skipped: no key=value of at most 127 characters each)", line);
        continue;
      }
      LOGE("key:%s", key);
      LOGE("value:%s", value);
      LOGE("line:%s", line);
      property_set(key, value);
      if (run_command({"sync"}) < 0) LOGE("recovery_Initialization failed 1\n");
      board::sleep_scaled_ms(1000);
    }
  }
  fclose(f);
}

void factory_reset_check() {
  if (query_gpio_stat(kRecoveryKey) != 1 || g_key_state.load() != 1 ||
      time(nullptr) - g_key_time.load() <= 4) {
    LOGI("recovery key not held: no factory reset");
    return;
  }
  LOGI("recovery key held: factory reset");
  if (!remove_if_present("/data/etc/bridge_ip", "remove file bridge_ip failed!") ||
      !remove_if_present("/data/etc/aplogcfg.txt", "remove file aplogcfg.txt failed!") ||
      !remove_if_present("/data/etc/elogcfg.txt", "remove file elogcfg.txt failed!"))
    return;
  if (remove_dir_tree("/data/local/log") != 0) {
    printf("remove /data/local/log failed!\n");
    return;
  }
  if (remove_dir_tree("/data/kestrova") != 0) {
    printf("remove /data/kestrova failed!\n");
    return;
  }
  fflush(stdout);
  recovery_Initialization();
  run_command({"reboot"});
}

}  // namespace radio
