/*
 * Turns free text from the modem and the Wi-Fi tool into enum values and fixed-size fields. The
 * scan reader is a state machine that looks for one field per state, so an access point is
 * complete only when its lines come in that order. The link reader tests each line for its fields
 * in whatever order they come.
 */
#include "radio_answers.h"

#include <stdlib.h>
#include <string.h>

#include "ftm_log.h"

SimAnswer sim_classify(const char* answer) {
  static const char kReport[] = "^DUSIMR: ";
  // The report is looked for before the plain OK because an answer can hold both: "^DUSIMR: 1"
  // followed by "OK" gives kPresent, not kOkOnly.
  if (const char* r = strstr(answer, kReport))
    return r[sizeof kReport - 1] == '1' ? SimAnswer::kPresent : SimAnswer::kAbsent;
  if (strstr(answer, "OK") != nullptr) return SimAnswer::kOkOnly;
  return SimAnswer::kUnknown;
}

namespace {

// The number in the three characters after a field name.
int number_in_three(const char* p) {
  // The fourth byte stays zero and ends the text, as strncpy adds no end after three characters:
  // "-67.00 dBm" becomes "-67".
  char buf[4] = {};
  strncpy(buf, p, 3);
  return atoi(buf);
}

void strip_line_end(char* s) { s[strcspn(s, "\r\n")] = '\0'; }

}  // namespace

int wifi_parse_scan(FILE* in, ApRecord* aps, int max) {
  enum { kBss, kFreq, kCapability, kSignal, kSsid, kChannel } state = kBss;
  char line[kScanLineMax + 1];  // at most 498 characters a line
  ApRecord cur{};
  int found = 0;
  while (fgets(line, sizeof line, in) != nullptr) {
    const char* p = nullptr;
    switch (state) {
      case kBss:
        if ((p = strstr(line, "(on wlan0)")) != nullptr) {
          cur = ApRecord{};
          // The address ends two characters before the marker; only when it is all there.
          if (p - line >= 17 + 2) memcpy(cur.bssid, p - 2 - 17, 17);
          state = kFreq;
        }
        break;
      case kFreq:
        if ((p = strstr(line, "freq: ")) != nullptr) {
          cur.freq = atoi(p + 6);
          state = kCapability;
        }
        break;
      case kCapability:
        if ((p = strstr(line, "capability: ")) != nullptr) {
          cur.open = strstr(p + 12, "Privacy ") == nullptr;
          state = kSignal;
        }
        break;
      case kSignal:
        if ((p = strstr(line, "signal: ")) != nullptr) {
          cur.signal = number_in_three(p + 8);
          state = kSsid;
        }
        break;
      case kSsid:
        if ((p = strstr(line, "SSID: ")) != nullptr) {
          snprintf(cur.ssid, sizeof cur.ssid, "%s", p + 6);
          strip_line_end(cur.ssid);
          state = kChannel;
        }
        break;
      case kChannel:
        if ((p = strstr(line, "DS Parameter set: channel ")) != nullptr) {
          cur.channel = atoi(p + 26);
          // Access points past max are dropped, but the report is still read to its end.
          if (cur.open && found < max) {
            aps[found] = cur;
            FTM_LOG("[FT_WIFI] found open ap:: ssid [%s],index %d!\n", cur.ssid, found);
            ++found;
          }
          state = kBss;
        }
        break;
    }
  }
  FTM_LOG("[FT_WIFI] found %d open ap!\n", found);
  return found;
}

int wifi_parse_link(FILE* in, int* signal, char* bitrate) {
  char line[kScanLineMax + 1];  // at most 498 characters a line
  // Emptied first, so the caller has valid text even when the link is down or no bit-rate line
  // comes.
  bitrate[0] = '\0';
  while (fgets(line, sizeof line, in) != nullptr) {
    if (strstr(line, "Not connected.") != nullptr) return 0;
    if (const char* p = strstr(line, "signal: ")) *signal = number_in_three(p + 8);
    if (const char* p = strstr(line, "tx bitrate: ")) {
      // Cut to kBitrateMax characters: "65.0 MBit/s MCS 7" is kept as "65.0 MBit/s ".
      snprintf(bitrate, kBitrateMax + 1, "%s", p + 12);
      strip_line_end(bitrate);
    }
  }
  return 1;
}
