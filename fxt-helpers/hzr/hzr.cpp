// The radio test hooks. Most Wi-Fi and Bluetooth controls are placeholders that succeed; the
// GPS checks run the platform's gpstest through the shell and read its answer back from a
// file in the work folder.
#include "hzr.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

const char kWorkDir[] = "/data/local/hzr";

// The body every placeholder control shares.
int hzr_placeholder() { return 0; }

bool is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs one shell line (integers only ever enter it) and gives the shell's status.
int run_shell(const char* line) { return system(line); }

}  // namespace

extern "C" {

int hzr_path_check(void) {
  if (is_dir(kWorkDir)) return 0;
  // The parent is made too when a fresh /data lacks it.
  if (mkdir("/data/local", 0771) != 0 && errno != EEXIST) return -2;
  if (mkdir(kWorkDir, 0771) != 0 && errno != EEXIST) return -2;
  return 0;
}

int hzr_wifiCheck(void) {
  printf("hzr_wifiCheck::enter!");
  fflush(stdout);
  return 0;
}

int hzr_btCheck(void) {
  printf("hzr_btCheck::enter!");
  fflush(stdout);
  return 0;
}

int hzr_wifiCtrl(int) { return hzr_placeholder(); }
int hzr_btCtrl(int) { return hzr_placeholder(); }
int hzr_TxCtrl(int) { return hzr_placeholder(); }
int hzr_RxCtrl(int) { return hzr_placeholder(); }
int hzr_SetTxRate(int) { return hzr_placeholder(); }
int hzr_SetRxRate(int) { return hzr_placeholder(); }
int hzr_SetTxChannel(int) { return hzr_placeholder(); }
int hzr_SetTxPower(int) { return hzr_placeholder(); }
int hzr_SetRxChannel(int) { return hzr_placeholder(); }

int hzr_TxTest(int flag, int power, int rate, int channel) {
  hzr_path_check();
  printf("%s::flag=%d ", "hzr_TxTest", flag);
  fflush(stdout);
  if (flag != 1) return hzr_TxCtrl(0);
  hzr_SetTxChannel(channel);
  hzr_SetTxRate(rate);
  hzr_SetTxPower(power);
  return hzr_TxCtrl(flag);
}

void hzr_RxTest(int flag, int channel, int rate, int* count) {
  printf("%s::channel=%d,rate=%d ", "hzr_RxTest", channel, rate);
  fflush(stdout);
  if (flag == 1) {
    hzr_SetRxChannel(channel);
    hzr_SetRxRate(rate);
    hzr_RxCtrl(1);
  } else {
    hzr_RxCtrl(0);
  }
  // The service passes no count when it starts the test.
  if (count != nullptr) *count = 0;
}

int hzr_gpsCheck(void) {
  hzr_path_check();
  printf("hzr_gpsCheck::enter!");
  fflush(stdout);
  int status = run_shell("echo $(/system/bin/gpstest check) > /data/local/hzr/gps_check.txt");
  FILE* f = fopen("/data/local/hzr/gps_check.txt", "re");
  if (f == nullptr) return status;
  char line[512];
  bool failed = fgets(line, sizeof line, f) != nullptr && strstr(line, "fail") != nullptr;
  fclose(f);
  return failed ? -1 : status;
}

int hzr_gpsCtrl(int flag, int svid, int* out_svid, int* out_cnr) {
  printf("hzr_gpsCtrl::flag=%d", flag);
  fflush(stdout);
  hzr_path_check();
  if (flag == 1) return run_shell("echo $(/system/bin/gpstest start) > /data/local/hzr/gps_start.txt");
  if (flag != 2) return run_shell("echo $(/system/bin/gpstest stop) > /data/local/hzr/gps_stop.txt");

  const char result[] = "/data/local/hzr/gps_result.txt";
  char line[128];
  snprintf(line, sizeof line, "echo $(/system/bin/gpstest search %d 5) > %s", svid, result);
  int status = run_shell(line);
  struct stat st;
  if (stat(result, &st) != 0) return status;
  FILE* f = fopen(result, "re");
  if (f == nullptr) return -1;
  int a = 0, b = 0;
  if (fscanf(f, "%d %d", &a, &b) != 2) a = b = 0;
  fclose(f);
  if (out_svid != nullptr) *out_svid = a;
  if (out_cnr != nullptr) *out_cnr = b;
  return status;
}

}  // extern "C"
