/*
 * Turns a joined message such as "wifitxchannel6" into a call of one radio hook. match_row finds
 * the row in kRows and cuts out the argument text; the caller then runs that row's handler, which
 * checks or converts the text and passes it on to a hook. print_help walks the same table, so a
 * new command needs a handler, a row and a higher kRowCount.
 */
#include "hzr_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hzr.h"

namespace hzr {
namespace {

// Lets a handler report and return in one expression; the Bluetooth and GPS checks pass -1 as the
// result, the others 2.
int invalid(const char* arg, int result) {
  printf("Invalid parameter: %s\n", arg);
  return result;
}

bool is(const char* arg, const char* word) { return strcmp(arg, word) == 0; }

int wifi_check(const char* arg) { return is(arg, "on") ? hzr_wifiCheck() : invalid(arg, 2); }

int wifi_test(const char* arg) {
  printf("%s:%s!\n", "handle_wifi_ctrl", arg);
  if (is(arg, "on")) return hzr_wifiCtrl(2);
  if (is(arg, "off")) return hzr_wifiCtrl(0);
  return invalid(arg, 2);
}

// A numeric setter: the value must lie in [lo, hi]; prints the setter's result.
int ranged(const char* arg, int lo, int hi, int (*setter)(int), const char* fmt) {
  int v = atoi(arg);
  // A refused value never reaches the setter: "15" for a channel, with hi at 14, returns 2.
  if (v < lo || v > hi) return invalid(arg, 2);
  int r = setter(v);
  // fmt must take a string and then an int; arg is printed as typed, not as parsed.
  printf(fmt, arg, r);
  return r;
}

int tx_channel(const char* arg) { return ranged(arg, 0, 14, hzr_SetTxChannel, "phy channel %s:%d\n"); }
int tx_power(const char* arg) { return ranged(arg, -100, 30, hzr_SetTxPower, "wifi txpwr %s:%d\n"); }
// The lower bound of 1 also refuses text that does not start with a number, as atoi yields 0 for
// it.
int tx_rate(const char* arg) { return ranged(arg, 1, 150, hzr_SetTxRate, "tx rate %s:%d\n"); }
int rx_channel(const char* arg) { return ranged(arg, 0, 14, hzr_SetRxChannel, "phy channel %s:%d\n"); }
int rx_rate(const char* arg) { return ranged(arg, 1, 150, hzr_SetRxRate, "tx rate %s:%d\n"); }

int tx_ctrl(const char* arg) {
  int on;
  if (is(arg, "on")) on = 1;
  else if (is(arg, "off")) on = 0;
  else return invalid(arg, 2);
  int r = hzr_TxCtrl(on);
  printf("tx ctrl %s:%d\n", arg, r);
  return r;
}

int rx_ctrl(const char* arg) {
  if (is(arg, "on")) {
    int r = hzr_RxCtrl(1);
    printf("rx ctrl on\n");
    return r;
  }
  if (is(arg, "off")) {
    int r = hzr_RxCtrl(0);
    printf("%d\n", 0);
    return r;
  }
  invalid(arg, 2);
  printf("%d\n", 0);
  return 2;
}

int bt_check(const char* arg) { return is(arg, "on") ? hzr_btCheck() : invalid(arg, -1); }

int bt_test(const char* arg) {
  if (is(arg, "on")) return hzr_btCtrl(1);
  if (is(arg, "off")) return hzr_btCtrl(0);
  return invalid(arg, 2);
}

int gps_check(const char* arg) { return is(arg, "on") ? hzr_gpsCheck() : invalid(arg, -1); }

int gps_test(const char* arg) {
  if (is(arg, "on")) return hzr_gpsCtrl(1, 0, nullptr, nullptr);
  if (is(arg, "off")) return hzr_gpsCtrl(0, 0, nullptr, nullptr);
  return invalid(arg, 2);
}

int gps_search(const char* arg) {
  // The outputs start at 0, so the print below has defined values even if the hook sets neither.
  int svid = atoi(arg), out_svid = 0, out_cnr = 0;
  int r = hzr_gpsCtrl(2, svid, &out_svid, &out_cnr);
  printf("gps result %d:%d\n", out_svid, out_cnr);
  return r;
}

}  // namespace

// The first fitting row wins, so order decides when a message contains several option words. A
// missing row would leave null strings for strstr.
const Row kRows[kRowCount] = {
    {"wifi", "check", "<on>", "Start or stop DUT", wifi_check},
    {"wifi", "test", "<on|off>", "Start or stop DUT", wifi_test},
    {"wifi", "txchannel", "<channel|1-14>", "Sets the radio channel", tx_channel},
    {"wifi", "txpwr", "<power|-100 ~ 30(dBm value)>", "Program TX Power Table(dBm value)", tx_power},
    {"wifi", "txrate", "<rate|[1,2,5,11,6,9,12,18,24,36,48,54]>", "Sets the TX rate", tx_rate},
    {"wifi", "txctrl", "<on|off>", "Specifies if ACK frames are expected", tx_ctrl},
    {"wifi", "rxchannel", "<channel|1-14>", "Sets the radio channel", rx_channel},
    {"wifi", "rxrate", "<rate|[1,2,5,11,6,9,12,18,24,36,48,54]>", "Sets the TX rate", rx_rate},
    {"wifi", "rxctrl", "<on|off>", "Starts or stops the receipt of packets", rx_ctrl},
    {"bt", "check", "<on>", "Start or stop DUT", bt_check},
    {"bt", "test", "<on|off>", "Start or stop DUT", bt_test},
    {"gps", "check", "<on>", "Start or stop DUT", gps_check},
    {"gps", "test", "<on|off>", "Start or stop DUT", gps_test},
    {"gps", "search", "<svid>", "Set gps svid", gps_search},
};

const char kVersion[] = "V1.0";

// For "wifitxpwr-100" the first three rows fail on their option, row 3 fits and arg becomes
// "-100".
int match_row(const char* msg, char (&arg)[kArgMax + 1]) {
  arg[0] = '\0';
  for (size_t i = 0; i < kRowCount; ++i) {
    if (strstr(msg, kRows[i].group) == nullptr) continue;
    const char* opt = strstr(msg, kRows[i].option);
    if (opt == nullptr) continue;
    const char* rest = opt + strlen(kRows[i].option);
    // At most 19 bytes are taken, so the terminator lands no later than index 19, the last byte of
    // arg.
    size_t n = strnlen(rest, kArgMax);
    memcpy(arg, rest, n);
    arg[n] = '\0';
    return static_cast<int>(i);
  }
  return -1;
}

void print_help() {
  printf("Usage:\thzr [options] command\n");
  printf("\t--version\tshow version (%s)\n", kVersion);
  printf("Commands:\n");
  for (const Row& r : kRows) printf("\t%s\t%s\t\t%s\n", r.group, r.option, r.arg_help);
}

}  // namespace hzr
