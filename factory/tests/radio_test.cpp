// The readers of the Wi-Fi tool's scan and link reports, and the Bluetooth device list text.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "radio_answers.h"
#include "wifi_bt_items.h"

namespace {

// The tests here feed made-up tool output to the Wi-Fi parsers and device names to the Bluetooth
// formatter, then compare the fields that come back. Scan text is built by ap, one block per
// access point, and parse hands it to wifi_parse_scan as a stream. Blocks whose capability line
// says Privacy must be dropped, and the rest must fill the records from index 0. The link test
// opens its own stream in the same way, while the Bluetooth test works on plain strings.
std::string ap(const std::string& bssid, const std::string& ssid, bool privacy, int channel = 6,
               const std::string& signal = "-45.00 dBm") {
  return "BSS " + bssid + "  (on wlan0)\n\tTSF: 0 usec\n\tfreq: 2437\n\tbeacon interval: 100 TUs\n"
         "\tcapability: ESS " + std::string(privacy ? "Privacy " : "") + "ShortSlotTime (0x0411)\n"
         "\tsignal: " + signal + "\n\tlast seen: 10 ms ago\n\tSSID: " + ssid +
         "\n\tSupported rates: 1.0* 2.0*\n\tDS Parameter set: channel " + std::to_string(channel) + "\n";
}

// Returns the number of records filled, or -1 if the stream can't be opened. The stream reads from
// the copy's own memory, so the copy has to outlive it.
int parse(const std::string& text, ApRecord* aps, int max = kMaxOpenAps) {
  std::string copy = text;
  FILE* f = fmemopen(&copy[0], copy.size(), "r");
  if (f == nullptr) return -1;
  int n = wifi_parse_scan(f, aps, max);
  fclose(f);
  return n;
}

TEST(WifiScan, KeepsOpenAccessPointsInOrder) {
  static ApRecord aps[kMaxOpenAps];
  std::string two = ap("00:11:22:33:44:55", "locked", true, 1) + ap("66:77:88:99:aa:bb", "guest net", false, 11);
  ASSERT_EQ(parse(two, aps), 1);
  EXPECT_STREQ(aps[0].ssid, "guest net");
  EXPECT_STREQ(aps[0].bssid, "66:77:88:99:aa:bb");
  EXPECT_EQ(aps[0].freq, 2437);
  EXPECT_EQ(aps[0].signal, -45);
  // The frequency is 2437 in every block, so 11 can only come from the DS Parameter set line.
  EXPECT_EQ(aps[0].channel, 11);

  EXPECT_EQ(parse(ap("00:11:22:33:44:55", "a", true) + ap("00:11:22:33:44:56", "b", true), aps), 0);

  std::string many;
  // All 25 blocks share one address, so equal addresses are not merged, and the list stops at the
  // limit with the earliest ones kept.
  for (int i = 0; i < 25; ++i) many += ap("00:11:22:33:44:55", "ap" + std::to_string(i), false);
  ASSERT_EQ(parse(many, aps), kMaxOpenAps);
  EXPECT_STREQ(aps[19].ssid, "ap19");
}

TEST(WifiScan, FieldsStayWithinTheirBounds) {
  static ApRecord aps[kMaxOpenAps];
  // The signal is read from at most three characters: "-45.00" gives -45 and "-1234" gives -12.
  // The long name loses 7 characters of the line bound to the tab and "SSID: " before it. An
  // address line that is too short gives an empty address, but the record still counts.
  struct Case {
    const char* what;
    std::string text;
    const char* bssid;
    int signal;
    size_t ssid_len;
  } cases[] = {
      {"short address line", "BSS 1(on wlan0)\n\tfreq: 1\n\tcapability: ESS\n\tsignal: -7\n\tSSID: x\n"
                             "\tDS Parameter set: channel 1\n", "", -7, 1},
      {"signal of three characters", ap("00:11:22:33:44:55", "s", false, 1, "-1234 dBm"), "00:11:22:33:44:55", -12, 1},
      {"long name cut at the line bound", ap("00:11:22:33:44:55", std::string(600, 'n'), false),
       "00:11:22:33:44:55", -45, static_cast<size_t>(kScanLineMax) - 7},
      {"quotes and shell characters kept", ap("00:11:22:33:44:55", "a\"b; rm -rf /", false), "00:11:22:33:44:55",
       -45, 13},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(parse(c.text, aps), 1) << c.what;
    EXPECT_STREQ(aps[0].bssid, c.bssid) << c.what;
    EXPECT_EQ(aps[0].signal, c.signal) << c.what;
    EXPECT_EQ(strlen(aps[0].ssid), c.ssid_len) << c.what;
  }
}

TEST(WifiLink, ConnectedOrNot) {
  struct Case {
    std::string text;
    int result, signal;
    const char* rate;
  } cases[] = {
      {"Not connected.\n", 0, 0, ""},
      {"Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: x\n\tsignal: -52 dBm\n\ttx bitrate: 72.2 MBit/s MCS 7\n", 1,
       -52, "72.2 MBit/s "},
      {"Connected\n\ttx bitrate: 6.0\n", 1, 0, "6.0"},
  };
  for (const Case& c : cases) {
    std::string copy = c.text;
    FILE* f = fmemopen(&copy[0], copy.size(), "r");
    ASSERT_NE(f, nullptr);
    int signal = 0;
    // Left unset on purpose of the check: the parser has to write an empty string itself when
    // there is no bitrate line. The extra byte holds the terminator, and a long rate is cut after
    // 12 characters, which keeps the space after "MBit/s".
    char rate[kBitrateMax + 1];
    EXPECT_EQ(wifi_parse_link(f, &signal, rate), c.result) << c.text;
    fclose(f);
    EXPECT_EQ(signal, c.signal) << c.text;
    EXPECT_STREQ(rate, c.rate) << c.text;
  }
}

TEST(BtDevices, SpacesBeforeAddressesBecomeLineEnds) {
  // Only the space right before an address changes, so the one before "b" stays. In ":x" the colon
  // has nothing before it, and looking back for a space must not leave the string.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"phone 00:11:22:33:44:55", "phone\n00:11:22:33:44:55"},
      {"a 11:22:33:44:55:66 b 22:33:44:55:66:77", "a\n11:22:33:44:55:66 b\n22:33:44:55:66:77"},
      {"no address", "no address"},
      {":x", ":x"},
  };
  for (const Case& c : cases) EXPECT_EQ(bt_format_devices(c.in), c.out) << c.in;
}

}  // namespace
