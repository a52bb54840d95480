// fxt-local: the local production-test command tool. With a command number it is the client:
// it stores the number in "debug.fxt.local.cmd" and has init start the service "fxt-local"
// (this program without arguments), which reads the number back and runs the command: power
// off, the audio loop tests of the production-test audio module, the vibrator.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include <android/log.h>
#include <cutils/properties.h>

#include "board/power.h"

#define LOG_TAG "fxt-local"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define LOG_FAIL(code)                                                                          \
  LOGE("FILE-%s, LINE-%d, FUNC-%s(), error_code=%d, errno=%d", __FILE__, __LINE__, __func__, \
       (code), errno)

namespace {

const char kCmdProp[] = "debug.fxt.local.cmd";
const char kStartProp[] = "debug.start.fxt.local";
const char kStateProp[] = "init.svc.fxt-local";
const char kService[] = "fxt-local";
const char kAudioModule[] = "/system/lib/hw/audio.primary.kt7310.fxt.so";
const char kVibrator[] = "/sys/class/timed_output/vibrator/enable";
constexpr int kFailed = -118;  // the code of every failure line

using LoopTest = int (*)(int type, int enable);

// Loads the audio module and takes its loop test; nullptr (logged) on failure.
void* load_module(LoopTest* fn) {
  void* lib = dlopen(kAudioModule, RTLD_NOW);
  if (lib != nullptr) {
    *fn = reinterpret_cast<LoopTest>(dlsym(lib, "codec_loop_test"));
    if (*fn != nullptr) return lib;
  }
  LOG_FAIL(kFailed);
  LOGE("call dlopen fail: - %s", dlerror());
  if (lib != nullptr) dlclose(lib);
  return nullptr;
}

int stop_all_loops() {
  LoopTest loop = nullptr;
  void* lib = load_module(&loop);
  if (lib == nullptr) return kFailed;
  LOGI("start call codec_loop_test. disable all audio");
  for (int type : {4, 9, 6, 5}) loop(type, 0);
  LOGI("end call codec_loop_test.");
  dlclose(lib);
  return 0;
}

int start_loop(int type) {
  int r = stop_all_loops();
  if (r != 0) return r;
  LoopTest loop = nullptr;
  void* lib = load_module(&loop);
  if (lib == nullptr) return kFailed;
  LOGI("will call codec_loop_test. enable: %d; type: %d", 1, type);
  // The PCM loops (10 and 11) do not return: this process keeps them running.
  loop(type, 1);
  LOGI("stop call codec_loop_test.");
  if (type == 10 || type == 11) {
    for (;;) pause();
  }
  dlclose(lib);
  return 0;
}

int vibrate(const char* value) {
  FILE* f = fopen(kVibrator, "we");
  if (f == nullptr) {
    int e = errno;
    LOG_FAIL(kFailed);
    LOGE("Open file \"%s\" fail: %d - %s", kVibrator, e, strerror(e));
    return kFailed;
  }
  int r = fprintf(f, "%s", value);
  if (fclose(f) != 0) r = -1;
  if (r < 0) {
    int e = errno;
    LOG_FAIL(kFailed);
    LOGE("fprintf() return: %d; %d - %s", r, e, strerror(e));
    return kFailed;
  }
  return 0;
}

void print_prop(const char* name) {
  char value[PROPERTY_VALUE_MAX] = "";
  if (property_get(name, value, "") > 0) printf("%s\n", value);
  else printf("<unknow>\n");
  fflush(stdout);
}

int execute(long cmd) {
  static const int kLoopTypes[] = {4, 9, 10, 6, 5, 11};  // commands 11 to 16
  switch (cmd) {
    case 0:
      if (board_power_off() != 0) LOGE("Try to shutdown the machine failed!");
      return -1;
    case 10:
      return stop_all_loops();
    case 11: case 12: case 13: case 14: case 15: case 16:
      return start_loop(kLoopTypes[cmd - 11]);
    case 20:
      return vibrate("0");
    case 21:
      return vibrate("30000");
    case 31:
      print_prop("ro.serialno");
      return 0;
    case 32:
      print_prop("ro.build.display.qzid");
      return 0;
    default:
      return 0;
  }
}

int client(const char* arg) {
  LOGI("I'm shell command");
  long cmd = strtol(arg, nullptr, 10);
  LOGI("receive command: %d", static_cast<int>(cmd));
  if (cmd == 31 || cmd == 32) return execute(cmd);

  // The property gets the parsed number, never the argument text itself.
  char value[32];
  snprintf(value, sizeof value, "%ld", cmd);
  if (property_set(kCmdProp, value) != 0) {
    LOGE("failed to set property \"%s\" with %s", kCmdProp, value);
    return -1;
  }
  LOGI("set property \"%s\" with %s", kCmdProp, value);

  // A worker still running (one keeping a PCM loop) is stopped first.
  for (int i = 0; i < 10; ++i) {
    char state[PROPERTY_VALUE_MAX] = "";
    property_get(kStateProp, state, "");
    if (strcmp(state, "running") != 0) break;
    property_set(kStartProp, "0");
    usleep(300 * 1000);
  }
  if (property_set(kStartProp, "1") != 0) {
    LOGE("start service: %s failed", kService);
    return -1;
  }
  LOGI("start service: %s", kService);
  return 0;
}

int worker() {
  LOGI("I'm service");
  char value[PROPERTY_VALUE_MAX] = "";
  if (property_get(kCmdProp, value, "") <= 0) {
    LOGE("failed to get property \"%s\"", kCmdProp);
    return -1;
  }
  long cmd = strtol(value, nullptr, 10);
  LOGI("receive command: %d", static_cast<int>(cmd));
  return execute(cmd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return client(argv[1]);
  return worker();
}
