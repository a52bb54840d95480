// Readers of the outside text the radio items take in: the modem's SIM answer, the scan and
// link reports of the Wi-Fi tool. Every field is bounded.
#pragma once

#include <stdio.h>

// What one answer to "AT^DUSIMR=2" says.
enum class SimAnswer { kPresent, kAbsent, kOkOnly, kUnknown };
SimAnswer sim_classify(const char* answer);

constexpr int kMaxOpenAps = 20;
constexpr int kScanLineMax = 498;
constexpr int kSsidMax = kScanLineMax;
constexpr int kBitrateMax = 12;

struct ApRecord {
  char ssid[kSsidMax + 1];
  char bssid[18];
  int freq;
  int signal;
  int channel;
  bool open;
  int link_signal;
  char bitrate[kBitrateMax + 1];
};

// Reads a scan report: the open access points in the order found (at most `max`); their count.
int wifi_parse_scan(FILE* in, ApRecord* aps, int max);
// Reads a link report: 0 "Not connected.", 1 connected (signal and bit-rate text set).
int wifi_parse_link(FILE* in, int* signal, char* bitrate /* kBitrateMax + 1 */);
