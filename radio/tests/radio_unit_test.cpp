// Unit tests of the radio callback table's decisions, the radio report parser, the recovery
// property lines, the default credential setting and the uevent classification.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "radio_callbacks.h"
#include "radio_uevent.h"
#include "radiolink/at_channel.h"
#include "radiolink/ota_record.h"
#include "radiolink/radiolink_events.h"

namespace {

TEST(RadioLeds, AccessStateTable) {
  struct Case {
    // 1 is on, 0 is off and -1 means the LED is left as it was, so a caller has to test for -1
    // before it writes a level.
    int state, type, led1, led3;
  } cases[] = {
      {2, 0, 1, 1},   {2, 1, 1, 1},   {2, 7, 1, 1},    // state 2: both on, any type
      {0, 1, 0, 0},                                    // type 1, state 0: both off
      {1, 1, -1, -1}, {3, 1, -1, -1}, {-1, 1, -1, -1}, // type 1, other states: unchanged
      {1, 0, 1, 0},   {1, 5, 1, 0},                    // other types, state 1: LED1 only
      {0, 0, 0, 0},   {3, 0, 0, 0},   {9, 4, 0, 0},    // other types, other states: off
  };
  for (const Case& c : cases) {
    const radio::LedPair p = radio::access_state_leds(c.state, c.type);
    EXPECT_EQ(p.led1, c.led1) << "state " << c.state << " type " << c.type;
    EXPECT_EQ(p.led3, c.led3) << "state " << c.state << " type " << c.type;
  }
}

// The recording lambdas capture nothing, so that they can serve as plain callbacks, and need this
// global to write to. Each test clears it before a case; otherwise the calls of the case before
// would count as well.
std::vector<std::string> g_calls;
radiolink_callbacks recording_table() {
  radiolink_callbacks t{};
  t.onExceptInfo = [](int e, int, void* data) {
    // The number is the first argument, not the one in the report, so ^DEXCEPTINFO: 4,"x" is
    // recorded as "except 1 table". The word "table" is added when a data pointer was passed.
    g_calls.push_back("except " + std::to_string(e) + (data != nullptr ? " table" : ""));
  };
  t.onAccessState = [](int s, int, void*) { g_calls.push_back("access " + std::to_string(s)); };
  t.onSyncState = [](int s, int, void*) { g_calls.push_back("sync " + std::to_string(s)); };
  t.onDataBearState = [](int p, int s, void*) {
    g_calls.push_back("bear " + std::to_string(p) + "," + std::to_string(s));
  };
  t.onMaxPowerState = [](int s, int, void*) { g_calls.push_back("power " + std::to_string(s)); };
  t.onRadioParameter = [](int, int, void*) { g_calls.push_back("param"); };
  t.onError = [](int e, int, void*) { g_calls.push_back("error " + std::to_string(e)); };
  t.onDevicetype = [](int s, int, void*) { g_calls.push_back("type " + std::to_string(s)); };
  return t;
}

// Feeds text as the AT channel's reader splits it and hands its reports on.
void feed(char* buf, size_t* held, size_t cap, const std::string& text, radiolink_callbacks* t) {
  // Bytes go in one at a time and the splitter runs after each, so a line is met in every stage of
  // completion, as with short reads from a device.
  for (char c : text) {
    if (*held >= cap) return;
    buf[(*held)++] = c;
    std::string line;
    // The loop ends when the splitter returns false, so the splitter has to take each line it
    // hands out off buf and lower held; the bytes left over wait for the next character.
    while (at_split_line(buf, held, &line)) {
      const int code = at_unsolicited_code(line.data(), line.size());
      // A negative code marks a line that is no radio report, such as OK or +CREG: 1, and it is
      // dropped without a call.
      if (code >= 0) radiolink_dispatch(code, at_unsolicited_text(line, code).c_str(), t);
    }
  }
}

TEST(RadioReports, LinesReachTheirSlots) {
  struct Case {
    const char* text;
    std::vector<std::string> calls;
  } cases[] = {
      {"\r\n^DACSI: 2\r\n", {"access 2"}},
      {"\r\n^DSYSI: 0\r\n", {"sync 0"}},
      {"\r\n^DPDBSI: 3, 1\r\n", {"bear 3,1"}},
      {"\r\n^DMPRI: 1\r\n", {"power 1"}},
      {"\r\n^DRPRI: 1,2,3\r\n", {"param"}},
      {"\r\n^DAOCNDI: 1\r\n", {"type 1"}},
      {"\r\n^DEXCEPTINFO: 4,\"x\"\r\n", {"except 1 table"}},
      // tavd's own exception report has nothing after the name.
      {"\r\n^DEXCEPTINFO\r\n", {"except 1 table"}},
      {"\r\n^DACSI: 1\r\n\r\n^DAOCNDI: 0\r\n", {"access 1", "type 0"}},
      // Bad values go to onError; other lines are not radio events.
      {"\r\n^DACSI: x\r\n", {"error 1"}},
      {"\r\n^DPDBSI: 3\r\n", {"error 1"}},
      {"\r\n^DACSI: 99999999999\r\n", {"error 1"}},
      {"\r\nOK\r\n\r\n+CREG: 1\r\n", {}},
      // An incomplete line waits for its end.
      {"\r\n^DSYSI: 4", {}},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    radiolink_callbacks t = recording_table();
    char buf[512];
    size_t held = 0;
    feed(buf, &held, sizeof(buf), c.text, &t);
    EXPECT_EQ(g_calls, c.calls) << c.text;
  }
}

TEST(RadioReports, EveryReportOfTheMapReachesItsSlot) {
  // The map itself: each prefix's channel code lands in its slot with its numbers.
  for (const radiolink_report& r : radiolink_reports) {
    g_calls.clear();
    radiolink_callbacks t = recording_table();
    const std::string line = std::string("\r\n") + r.prefix + (r.numbers == 2 ? ": 4,5" : ": 4");
    ASSERT_EQ(at_unsolicited_code(line.data(), line.size()), r.code) << r.prefix;
    radiolink_dispatch(r.code, at_unsolicited_text(line, r.code).c_str(), &t);
    ASSERT_EQ(g_calls.size(), 1u) << r.prefix;
    // The order has to follow the numeric values of slot, which index this array, and each word
    // has to be the start of what recording_table writes. A new slot needs an entry here, or the
    // lookup reads past the end.
    static const char* const kSlotNames[] = {"except", "access", "sync", "bear",
                                             "power",  "param",  "error", "type"};
    EXPECT_EQ(g_calls[0].compare(0, strlen(kSlotNames[r.slot]), kSlotNames[r.slot]), 0)
        << r.prefix << ": " << g_calls[0];
  }
}

TEST(RadioRecovery, PropertyLines) {
  // Both fill a 128-byte buffer to the brim. A key may have 127 characters plus its terminator; a
  // value keeps its line feed, so 126 letters, the line feed and the terminator make 128. One
  // character more in either must be refused.
  const std::string k127(127, 'k'), v127(126, 'v');
  struct Case {
    std::string line;
    bool ok;
    std::string key, value;
  } cases[] = {
      {"persist.sys.x=5\n", true, "persist.sys.x", "5\n"},
      {"a=b=c\n", true, "a", "b=c\n"},
      {"empty=\n", true, "empty", "\n"},
      {"=v\n", true, "", "v\n"},
      {k127 + "=" + v127 + "\n", true, k127, v127 + "\n"},
      {"no equals sign\n", false, "", ""},
      {k127 + "k=1\n", false, "", ""},
      {"k=" + v127 + "vv", false, "", ""},
  };
  for (const Case& c : cases) {
    char key[128] = "unset", value[128] = "unset";
    EXPECT_EQ(radio::split_property_line(c.line.c_str(), key, sizeof(key), value, sizeof(value)),
              c.ok)
        << c.line;
    if (c.ok) {
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(RadioRecovery, DefaultCredentialForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"rovex417 rovex417\n", true}, {"abcdefg1 a1234567", true}, {"rovex417 rovex41", false},
      {"Rovex417 rovex417\n", false}, {"rovex417 417rovex\n", false}, {"rovexabc rovex417", false},
      {"rovex417 rovex417 x", false}, {"12345678 rovex417", false},   {"", false},
  };
  for (const Case& c : cases) {
    char user[9] = "", pass[9] = "";
    EXPECT_EQ(radio::parse_webui_default(c.text, user, pass), c.ok) << c.text;
    if (c.ok) {
      // The first 17 characters are 8 for the user, 1 blank and 8 for the password, which leaves
      // out the line feed that may follow.
      EXPECT_EQ(std::string(user) + " " + pass, std::string(c.text, 17));
    }
  }
}

TEST(RadioUevent, Classification) {
  struct Case {
    std::string msg;
    radio::UeventKind kind;
  } cases[] = {
      {std::string("change@/devices/recovery.8\0RECOVERY_STATE=UP", 44), radio::UeventKind::Recovery},
      {std::string("x\0RECOVERY_STATE=DOWN\0", 23), radio::UeventKind::Recovery},
      {std::string("change@/android_usb\0USB_STATE=CONFIGURED\0", 42),
       radio::UeventKind::UsbConfigured},
      {std::string("change@/android_usb\0USB_STATE=DISCONNECTED", 42), radio::UeventKind::Other},
      // A field split by a zero byte matches only as the blank-joined text.
      {std::string("USB_STATE=\0CONFIGURED", 21), radio::UeventKind::Other},
      {"", radio::UeventKind::Other},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.msg.begin(), c.msg.end());
    // The byte after the message is made non-zero on purpose. The classifier writes its own
    // terminator there, so its buffer needs one byte more than the length it is given.
    buf.push_back('x');
    EXPECT_EQ(radio::classify_uevent(buf.data(), c.msg.size()), c.kind) << c.msg;
    // This holds when each zero byte inside the message was overwritten and a zero put at its end.
    // USB_STATE=, a zero byte and CONFIGURED are 21 bytes; they come back as a 21-character string
    // with a blank in the middle, which is why that case is not a match.
    EXPECT_EQ(strlen(buf.data()), c.msg.size());
  }
}

radiolink_ota_record ota_request(const char* value, const char* dip) {
  // Zeroing the record sets type to 0 and terminates the text fields, which the responder demands
  // of a request.
  radiolink_ota_record r{};
  memcpy(r.head, "InBroadcast", 12);
  strcpy(r.sip, "192.168.1.9");
  strcpy(r.dip, dip);
  strcpy(r.value, value);
  return r;
}

TEST(RadioOta, ResponderAnswersOnlyGoodRequestsForItsAddress) {
  struct Case {
    const char* what;
    radiolink_ota_record req;
    size_t len;
    int action;
  } cases[] = {
      {"build id", ota_request("OTA_UDP_DAMR", "192.168.1.1"), 1104, RADIOLINK_OTA_DAMR},
      {"recovery", ota_request("OTA_UDP_RCVR", "192.168.1.1"), 1104, RADIOLINK_OTA_RCVR},
      {"other board", ota_request("OTA_UDP_DAMR", "192.168.1.2"), 1104, RADIOLINK_OTA_IGNORE},
      {"prefix of the address", ota_request("OTA_UDP_DAMR", "192.168.1.10"), 1104,
       RADIOLINK_OTA_IGNORE},
      {"unknown value", ota_request("OTA_UDP_XXXX", "192.168.1.1"), 1104, RADIOLINK_OTA_IGNORE},
      {"short", ota_request("OTA_UDP_DAMR", "192.168.1.1"), 1103, RADIOLINK_OTA_IGNORE},
  };
  for (Case& c : cases) {
    radiolink_ota_record answer;
    // The filler makes fields that the responder leaves unwritten show up, such as a value without
    // its terminator in the last byte.
    memset(&answer, 0x55, sizeof(answer));
    EXPECT_EQ(radiolink_ota_handle(&c.req, c.len, "192.168.1.1", "BUILD123", &answer), c.action)
        << c.what;
    if (c.action == RADIOLINK_OTA_IGNORE) continue;
    EXPECT_EQ(memcmp(answer.head, "InBroadcast", 12), 0);
    // The answer goes back the way the request came: the board's own address is now in sip and the
    // asker's in dip.
    EXPECT_STREQ(answer.sip, "192.168.1.1");
    EXPECT_STREQ(answer.dip, "192.168.1.9");
    EXPECT_STREQ(answer.value, c.action == RADIOLINK_OTA_DAMR ? "BUILD123" : "OTA_UDP_RCVR");
    EXPECT_EQ(answer.value[1023], '\0');
  }
  // A bad head, a type other than 0 or an unterminated field is not a request.
  radiolink_ota_record r = ota_request("OTA_UDP_DAMR", "192.168.1.1");
  radiolink_ota_record answer;
  r.head[0] = 'i';
  EXPECT_EQ(radiolink_ota_handle(&r, sizeof(r), "192.168.1.1", "B", &answer), RADIOLINK_OTA_IGNORE);
  r = ota_request("OTA_UDP_DAMR", "192.168.1.1");
  r.type = 1;
  EXPECT_EQ(radiolink_ota_handle(&r, sizeof(r), "192.168.1.1", "B", &answer), RADIOLINK_OTA_IGNORE);
  r = ota_request("OTA_UDP_DAMR", "192.168.1.1");
  // With no zero byte left in sip, treating it as a string would run on into the fields behind it.
  memset(r.sip, 'x', sizeof(r.sip));
  EXPECT_EQ(radiolink_ota_handle(&r, sizeof(r), "192.168.1.1", "B", &answer), RADIOLINK_OTA_IGNORE);
  // An over-long build id is cut within its field.
  r = ota_request("OTA_UDP_DAMR", "192.168.1.1");
  // Of 2000 characters 1023 are kept, as the 1024-byte field also has to hold the terminator.
  const std::string id(2000, 'i');
  EXPECT_EQ(radiolink_ota_handle(&r, sizeof(r), "192.168.1.1", id.c_str(), &answer),
            RADIOLINK_OTA_DAMR);
  EXPECT_EQ(strlen(answer.value), 1023u);
}

TEST(RadioRecovery, FileReaderSkipsBadLinesAndStopsAtTheEndMark) {
  struct Case {
    std::string text;
    std::vector<std::string> applied;  // "key=value" or "skip"
  } cases[] = {
      {"[property]\na=1\nb=2\n[property_end]\nc=3\n", {"a=1\n", "b=2\n"}},
      {"a=1\n[property]\nb=2\n", {}},
      {"[property]\nno equals\n" + std::string(300, 'k') + "=1\nd=4", {"skip", "skip", "d=4"}},
      {"[property]\n", {}},
      {"\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    FILE* f = fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r");
    ASSERT_NE(f, nullptr);
    radio::read_recovery_properties(
        f,
        [](const char* key, const char* value, const char*, void* ctx) {
          // A null key reports a skipped line, so it is tested before a string is built from it.
          // An overlong line gives a single skip, not one per piece read, and the lines after it
          // still count.
          auto* out = static_cast<std::vector<std::string>*>(ctx);
          out->push_back(key == nullptr ? "skip" : std::string(key) + "=" + value);
        },
        &got);
    fclose(f);
    EXPECT_EQ(got, c.applied) << c.text;
  }
}

}  // namespace
