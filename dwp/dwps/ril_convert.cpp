// RIL bridge tables, dispatchers and answer converters: from client records to RIL requests and
// from RIL answers and notices to response records. No sockets here.
#include <android/log.h>
#include <cutils/jstring.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dwps.h"

using android::Parcel;
using dwp::RecordCursor;
using dwp::RecordWriter;

namespace dwps {

namespace {

// Client records become RIL parcels here and RIL parcels become client records, with constant
// tables choosing the code for each number. A request goes from client id to RIL number to its
// CommandInfo row, whose dispatcher fills the parcel behind the number and token written by
// buildRilRequest(). The answer comes back through the same row: buildSolicitedResponse() runs its
// converter, which appends a count and parameters from offset 16, and then fills in the header
// words. Notices take a similar path through a smaller table. A dispatcher reports a bad record
// with kBadClientRecord, a converter an unreadable answer with 0.
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kLogTag, __VA_ARGS__)

// Pairs a client id with a RIL request or notice number. The table is searched in both directions,
// so ids and numbers must both stay unique; with a repeat, the row nearer the end would win.
struct IdMapRow {
  int32_t id;
  int32_t rilNumber;
};

// Row 0 is empty; searched from the last row down to row 1.
const IdMapRow kDwpIdMap[48] = {
    {0, 0},       {1, 1},       {2, 2},       {3, 3},       {4, 6},       {5, 43},
    {62, 19},     {67, 23},     {309, 27},    {310, 41},    {61, 57},     {57, 22},
    {51, 73},     {52, 74},     {58, 20},     {55, 46},     {56, 45},     {301, 48},
    {302, 47},    {157, 38},    {158, 340},   {6, 341},     {159, 342},   {403, 1002},
    {402, 1010},  {404, 1009},  {409, 1058},  {69, 305},    {160, 136},   {161, 137},
    {162, 138},   {163, 139},   {164, 140},   {165, 141},   {166, 142},   {167, 143},
    {168, 144},   {169, 145},   {170, 146},   {171, 147},   {172, 148},   {173, 149},
    {174, 150},   {175, 151},   {176, 152},   {177, 153},   {178, 154},   {179, 155},
};

// Row 0 is empty; searched from the last row down to row 1.
const CommandInfo s_commands[] = {
    {0, nullptr, nullptr, ""},
    {27, dispatchDataCall, responseSetupDataCall, "SETUP_DATA_CALL"},
    {41, dispatchDeactivateDataCall, responseDeactiveDataCall, "DEACTIVATE_DATA_CALL"},
    {57, dispatchVoid, responseDataCallList, "DATA_CALL_LIST"},
    {1, dispatchVoid, responseSimStatus, "GET_SIM_STATUS"},
    {2, dispatchStrings, responseInts, "ENTER_SIM_PIN"},
    {3, dispatchStrings, responseInts, "ENTER_SIM_PUK"},
    {6, dispatchStrings, responseInts, "CHANGE_SIM_PIN"},
    {43, dispatchenablesimpinStrings, responseInts, "SET_FACILITY_LOCK"},
    {19, dispatchVoid, responseSignalStrength, "SIGNAL_STRENGTH"},
    {23, dispatchInts, responseVoid, "RADIO_POWER"},
    {22, dispatchVoid, responseStrings, "OPERATOR"},
    {73, dispatchsetPreferredNetworkType, responseVoid, "SET_PREFERRED_NETWORK_TYPE"},
    {74, dispatchVoid, responseGetPreferredNetworkType, "GET_PREFERRED_NETWORK_TYPE"},
    {20, dispatchVoid, responseRegisterStateStrings, "VOICE_REGISTRATION_STATE"},
    {46, dispatchVoid, responseVoid, "SET_NETWORK_SELECTION_AUTOMATIC"},
    {45, dispatchVoid, responseInts, "QUERY_NETWORK_SELECTION_MODE"},
    {48, dispatchVoid, responseOperatorInfos, "QUERY_AVAILABLE_NETWORKS"},
    {47, dispatchSelectManualStrings, responseSelectManual, "SET_NETWORK_SELECTION_MANUAL"},
    {38, dispatchVoid, responseString, "GET_IMEI"},
    {340, dispatchInts, responseVoid, "VENDOR_340"},
    {341, dispatchVoid, responseInts, "VENDOR_341"},
    {342, dispatchVoid, responseInts, "VENDOR_342"},
    {305, dispatchVoid, responseVoid, "VENDOR_305"},
    // Access password: 136 reads it (one string back), 137 sets it (one string, nothing back),
    // as the client library sends and expects them.
    {136, dispatchVoid, responseString, "GET_ACCESS_PASSWORD"},
    {137, dispatchString, responseVoid, "SET_ACCESS_PASSWORD"},
    {140, dispatchInts, responseVoid, "VENDOR_140"},
    {142, dispatchInts, responseVoid, "VENDOR_142"},
    {144, dispatchInts, responseVoid, "VENDOR_144"},
    {152, dispatchInts, responseVoid, "VENDOR_152"},
    {141, dispatchVoid, responseInts, "VENDOR_141"},
    {143, dispatchVoid, responseInts, "VENDOR_143"},
    {145, dispatchVoid, responseInts, "VENDOR_145"},
    {149, dispatchVoid, responseInts, "VENDOR_149"},
    {151, dispatchVoid, responseInts, "VENDOR_151"},
    {153, dispatchVoid, responseInts, "VENDOR_153"},
    {138, dispatchString, responseVoid, "VENDOR_138"},
    {146, dispatchString, responseVoid, "VENDOR_146"},
    {148, dispatchString, responseVoid, "VENDOR_148"},
    {150, dispatchString, responseVoid, "VENDOR_150"},
    {139, dispatchVoid, responseString, "VENDOR_139"},
    {147, dispatchVoid, responseVoid, "VENDOR_147"},
    {154, dispatchString, responseString, "VENDOR_154"},
    {155, dispatchString, responseDRPRString, "VENDOR_155"},
};
// Counts the empty row 0 as well, so usable indexes run from 1 to kCommandRows - 1.
constexpr size_t kCommandRows = sizeof(s_commands) / sizeof(s_commands[0]);

// There is no empty row here, so the search starts at index 0. A notice also needs a row in
// kDwpIdMap before buildUnsolicitedRecord() converts it.
const UnsolResponseInfo s_unsolResponses[] = {
    {1002, responseVoid},
    {1009, responseSignalStrength},
    {1010, responseDataCallListstatus},
};
constexpr size_t kUnsolRows = sizeof(s_unsolResponses) / sizeof(s_unsolResponses[0]);

// ---- client record reading ----

// Cursor at the parameter count of a client record (after its length word: id, serial, count).
bool clientCount(const uint8_t* record, size_t len, RecordCursor* c, int32_t* count) {
  *c = RecordCursor{record, len, 8};
  // A negative count is refused, so callers can loop up to it. A count too large for the record is
  // left to the cursor reads, whose failure ends the dispatcher.
  return dwp::cursor_int(c, count) == 0 && *count >= 0;
}

// The buffer size is part of the parameter type, so a caller cannot pass a shorter array by
// mistake.
bool clientString(RecordCursor* c, char (&buf)[kClientStringBuf]) {
  return dwp::cursor_string(c, buf, sizeof(buf)) == 0;
}

// strdup8to16() allocates the UTF-16 text, which is freed once the parcel holds its own copy. On
// false nothing was added to the parcel.
bool writeString8(Parcel* out, const char* text) {
  size_t n = 0;
  char16_t* w = strdup8to16(text, &n);
  if (w == nullptr) return false;
  out->writeString16(w, n);
  std::free(w);
  return true;
}

// ---- RIL answer reading ----

bool readInt(const Parcel& p, int32_t* v) { return p.readInt32(v) == android::OK; }

// A string of the answer as UTF-8; a null string reads as empty. False when malformed.
bool readString8(const Parcel& p, std::string* out) {
  // Cleared first because responseStrings() reuses one string: a null entry must not show the text
  // of the entry before it.
  out->clear();
  size_t start = p.dataPosition();
  int32_t n = 0;
  if (!readInt(p, &n)) return false;
  // A parcel stores a null string as the single length word -1. It is caught here because
  // readString16Inplace() returns a null pointer for it, just as for a malformed string.
  if (n == -1) return true;
  // Back to the length word, which readString16Inplace() reads for itself.
  p.setDataPosition(start);
  size_t len = 0;
  const char16_t* s = p.readString16Inplace(&len);
  if (s == nullptr) return false;
  char* c = strndup16to8(s, len);
  if (c == nullptr) return false;
  out->assign(c);
  std::free(c);
  return true;
}

// A count word that can be right: not negative and not more entries than words left.
bool readCount(const Parcel& p, int32_t* n) {
  // Each entry, integer or string, takes at least one word. With 8 bytes left after the count, 2
  // passes and 3 is refused, so a damaged count cannot start a long loop.
  return readInt(p, n) && *n >= 0 && static_cast<size_t>(*n) <= p.dataAvail() / 4;
}

// A failed writer gives 0, which the record builders treat like an unreadable answer, so a partly
// written record is not passed on as a good one.
int written(const RecordWriter* w, size_t start) {
  return w->failed ? 0 : static_cast<int>(w->len - start);
}

// Client types 1 to 7 each have a RIL value of their own; 2 becomes 101, for example. Any other
// type falls back to 1, the value of client type 5.
int mapNetworkTypeToRil(int32_t t) {
  switch (t) {
    case 1: return 11;
    case 2: return 101;
    case 3: return 103;
    case 4: return 102;
    case 5: return 1;
    case 6: return 105;
    case 7: return 104;
    default: return 1;
  }
}

// Reverses mapNetworkTypeToRil() for its seven values: 101 comes back as 2 and 1 as 5. The
// defaults differ, though: an unknown RIL value gives 0, which is not one of the client types 1 to
// 7.
int mapNetworkTypeFromRil(int32_t t) {
  switch (t) {
    case 1: return 5;
    case 11: return 1;
    case 101: return 2;
    case 102: return 4;
    case 103: return 3;
    case 104: return 7;
    case 105: return 6;
    default: return 0;
  }
}

}  // namespace

// These wrappers lend the file-local helpers to code outside the anonymous namespace, with the
// same failure rules.
bool readParcelString8(const Parcel& p, std::string* out) { return readString8(p, out); }
bool readParcelCount(const Parcel& p, int32_t* n) { return readCount(p, n); }
bool writeParcelString8(Parcel* out, const char* text) { return writeString8(out, text); }

// ---- tables ----

int32_t rilNumberForId(int32_t id) {
  // Stopping at 1 leaves out the empty row and keeps the unsigned index from wrapping below zero.
  // An unknown id gives 0.
  for (size_t i = 47; i >= 1; --i)
    if (kDwpIdMap[i].id == id) return kDwpIdMap[i].rilNumber;
  return 0;
}

// Serves requests and notices alike: 41 gives 310 and 1009 gives 404. A result of 0 means that the
// client has no id for the number.
int32_t idForRilNumber(int32_t rilNumber) {
  for (size_t i = 47; i >= 1; --i)
    if (kDwpIdMap[i].rilNumber == rilNumber) return kDwpIdMap[i].id;
  return 0;
}

// The result points into the constant table, so nobody frees it. It is null for a number without a
// row, and for 0, because row 0 is skipped.
const CommandInfo* findCommand(int32_t rilNumber) {
  for (size_t i = kCommandRows - 1; i >= 1; --i)
    if (s_commands[i].requestNumber == rilNumber) return &s_commands[i];
  return nullptr;
}

// Can be null even for a number that kDwpIdMap knows: 1058 has a client id there but no converter
// row here.
const UnsolResponseInfo* findUnsolResponse(int32_t notice) {
  for (size_t i = 0; i < kUnsolRows; ++i)
    if (s_unsolResponses[i].requestNumber == notice) return &s_unsolResponses[i];
  return nullptr;
}

// Leaves out the empty first row, so the count is one less than kCommandRows and each row handed
// out has both functions set.
const CommandInfo* commandTable(size_t* count) {
  *count = kCommandRows - 1;
  return s_commands + 1;
}

const UnsolResponseInfo* unsolTable(size_t* count) {
  *count = kUnsolRows;
  return s_unsolResponses;
}

// ---- dispatchers ----

int dispatchVoid(const uint8_t*, size_t, Parcel*) { return 0; }

// The count and values pass through unchanged: count 2 with values 1 and 0 puts 2, 1, 0 in the
// parcel. When a value is missing, the words written before it stay there, so the result must be
// checked before the parcel is sent.
int dispatchInts(const uint8_t* record, size_t len, Parcel* out) {
  RecordCursor c;
  int32_t count = 0;
  if (!clientCount(record, len, &c, &count)) return kBadClientRecord;
  out->writeInt32(count);
  for (int32_t i = 0; i < count; ++i) {
    int32_t v = 0;
    if (dwp::cursor_int(&c, &v) != 0) return kBadClientRecord;
    out->writeInt32(v);
  }
  return 0;
}

// Keeps the count-then-values layout of dispatchInts(), with each string widened to UTF-16. A
// count of 0 is valid and writes just the zero.
int dispatchStrings(const uint8_t* record, size_t len, Parcel* out) {
  RecordCursor c;
  int32_t count = 0;
  if (!clientCount(record, len, &c, &count)) return kBadClientRecord;
  out->writeInt32(count);
  for (int32_t i = 0; i < count; ++i) {
    char s[kClientStringBuf];
    if (!clientString(&c, s) || !writeString8(out, s)) return kBadClientRecord;
  }
  return 0;
}

// No count word goes out, unlike in dispatchStrings(): the client's count drives the loop and a
// single string stands bare behind the token. With count 0 nothing is added.
int dispatchString(const uint8_t* record, size_t len, Parcel* out) {
  RecordCursor c;
  int32_t count = 0;
  if (!clientCount(record, len, &c, &count)) return kBadClientRecord;
  for (int32_t i = 0; i < count; ++i) {
    char s[kClientStringBuf];
    if (!clientString(&c, s) || !writeString8(out, s)) return kBadClientRecord;
  }
  return 0;
}

// Turns an enable flag and a PIN into the string list of a facility lock request. Flag 1 with PIN
// 1234 becomes 5, "SC", "1", "1234", "7", null. Any nonzero flag is sent as "1", and the client's
// own count only has to be non-negative.
int dispatchenablesimpinStrings(const uint8_t* record, size_t len, Parcel* out) {
  RecordCursor c;
  int32_t count = 0;
  int32_t enable = 0;
  char pin[kClientStringBuf];
  if (!clientCount(record, len, &c, &count) || dwp::cursor_int(&c, &enable) != 0 ||
      !clientString(&c, pin))
    return kBadClientRecord;
  out->writeInt32(5);
  if (!writeString8(out, "SC") || !writeString8(out, enable != 0 ? "1" : "0") ||
      !writeString8(out, pin) || !writeString8(out, "7"))
    return kBadClientRecord;
  // The fifth string is null, stored as length -1, and is included in the count of 5 written
  // above.
  out->writeString16(nullptr, 0);
  return 0;
}

// The integer and the second string are read just to move the cursor past them, yet they must be
// present. The other two strings change places: "A", "B", "C" goes out as 2, "C", "A".
int dispatchSelectManualStrings(const uint8_t* record, size_t len, Parcel* out) {
  RecordCursor c;
  int32_t count = 0;
  int32_t ignored = 0;
  char first[kClientStringBuf];
  char second[kClientStringBuf];
  char third[kClientStringBuf];
  if (!clientCount(record, len, &c, &count) || dwp::cursor_int(&c, &ignored) != 0 ||
      !clientString(&c, first) || !clientString(&c, second) || !clientString(&c, third))
    return kBadClientRecord;
  out->writeInt32(2);
  if (!writeString8(out, third) || !writeString8(out, first)) return kBadClientRecord;
  return 0;
}

// At least one parameter is required because the type is translated, not copied: client type 1
// goes out as 11.
int dispatchsetPreferredNetworkType(const uint8_t* record, size_t len, Parcel* out) {
  RecordCursor c;
  int32_t count = 0;
  int32_t type = 0;
  if (!clientCount(record, len, &c, &count) || count < 1 || dwp::cursor_int(&c, &type) != 0)
    return kBadClientRecord;
  out->writeInt32(count);
  out->writeInt32(mapNetworkTypeToRil(type));
  return 0;
}

// freeData() empties the parcel, so one parcel can serve several requests in turn. The number and
// token must come first, as the RIL reads them before any parameter. The row must not be null, and
// a nonzero result means the parcel is incomplete.
int buildRilRequest(const CommandInfo* row, int32_t token, const uint8_t* record, size_t len,
                    Parcel* out) {
  out->freeData();
  out->writeInt32(row->requestNumber);
  out->writeInt32(token);
  return row->dispatchFunction(record, len, out);
}

// ---- answer converters ----

int responseVoid(RecordWriter* out, const Parcel&) {
  size_t start = out->len;
  // The zero count is written even though there are no parameters: with nothing written the result
  // would be 0, and a successful command would be answered as an error.
  dwp::writer_put_int(out, 0);
  return written(out, start);
}

// On a result of 0 the writer may already hold a few words. That does no harm to the reply, since
// the caller then writes an error record over them or drops the notice.
int responseInts(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  int32_t n = 0;
  if (!readCount(answer, &n)) return 0;
  dwp::writer_put_int(out, n);
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = 0;
    if (!readInt(answer, &v)) return 0;
    dwp::writer_put_int(out, v);
  }
  return written(out, start);
}

// A null string in the answer becomes an empty one, so the count still equals the number of
// strings that follow.
int responseStrings(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  int32_t n = 0;
  if (!readCount(answer, &n)) return 0;
  dwp::writer_put_int(out, n);
  std::string s;
  for (int32_t i = 0; i < n; ++i) {
    if (!readString8(answer, &s)) return 0;
    dwp::writer_put_string(out, s.data(), s.size());
  }
  return written(out, start);
}

// This answer has no count of its own; a 1 is put in front to give the client the same
// count-then-parameters layout as elsewhere.
int responseString(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  std::string s;
  if (!readString8(answer, &s)) return 0;
  dwp::writer_put_int(out, 1);
  dwp::writer_put_string(out, s.data(), s.size());
  return written(out, start);
}

int responseDRPRString(RecordWriter* out, const Parcel& answer) {
  return responseString(out, answer);
}

// Reduces the whole card status to one number. Reading stops after the first word if that is 0,
// and after the application count if no application is listed; both cases give state 0.
int responseSimStatus(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  int32_t w[8] = {};
  if (!readInt(answer, &w[0])) return 0;
  int32_t state = 0;
  if (w[0] != 0) {
    // card state, universal PIN state, three application indexes, application count, then the
    // first application's type and state.
    for (int i = 1; i < 6; ++i)
      if (!readInt(answer, &w[i])) return 0;
    // Only the first application is looked at. Words 1, 0, 0, 0, 0, 1, 2, 5 end in application
    // state 5 and give the record 1, 1. States outside 2, 3 and 5 give 0, the same as no
    // application.
    if (w[5] > 0) {
      if (!readInt(answer, &w[6]) || !readInt(answer, &w[7])) return 0;
      switch (w[7]) {
        case 2: state = 2; break;
        case 5: state = 1; break;
        case 3: state = 3; break;
        default: state = 0; break;
      }
    }
  }
  dwp::writer_put_int(out, 1);
  dwp::writer_put_int(out, state);
  return written(out, start);
}

// All 14 words must be present, though just those at 0, 8 and 13 are used. The three blocks run in
// that order and a later word in range overwrites both level and value, so 13 beats 8 and 8 beats
// 0. With none in range the client gets 0 and 0.
int responseSignalStrength(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  int32_t v[14];
  for (auto& x : v)
    if (!readInt(answer, &x)) return 0;
  int32_t level = 0;
  int32_t value = 0;
  // A word of 0, a negative one or one above 399 is skipped and leaves the result of the earlier
  // blocks as it was.
  auto inRange = [](int32_t x) { return x >= 1 && x <= 399; };
  if (inRange(v[0])) {
    // A word of 10 gives value 113 - 20 = 93 and level 4. The test for 1 and 99 has to come first,
    // or 99 would count as 9 or more and show the top level.
    int32_t g = v[0];
    value = 113 - 2 * g;
    if (g == 1 || g == 99) level = 0;
    else if (g >= 9) level = 4;
    else if (g >= 6) level = 3;
    else if (g >= 3) level = 2;
    else level = 1;
  }
  // The value is the raw word here, not a computed one: 15 gives level 3 and value 15.
  if (inRange(v[8])) {
    int32_t x = v[8];
    value = x;
    if (x == 1 || x == 99) level = 0;
    else if (x >= 21) level = 4;
    else if (x >= 14) level = 3;
    else if (x >= 7) level = 2;
    else level = 1;
  }
  // 99 is in range, so it sets level 0 and value 99 even after a good level from word 8. Words 2
  // to 19 are level 0 as well; 22 is level 1.
  if (inRange(v[13])) {
    int32_t x = v[13];
    value = x;
    if (x == 1 || x == 99) level = 0;
    else if (x >= 35) level = 4;
    else if (x >= 30) level = 3;
    else if (x >= 25) level = 2;
    else if (x >= 20) level = 1;
    else level = 0;
  }
  dwp::writer_put_int(out, 2);
  dwp::writer_put_int(out, level);
  dwp::writer_put_int(out, value);
  return written(out, start);
}

// Needs exactly four strings and uses the first and the last; the two between are sent as 0. For
// example "1", "x", "y", "14" becomes 4, 1, 0, 0, 14.
int responseRegisterStateStrings(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  int32_t n = 0;
  if (!readInt(answer, &n)) return 0;
  if (n != 4) {
    LOGE("responseRegisterStateStrings write numstring=%d error", n);
    return 0;
  }
  std::string s[4];
  for (auto& x : s)
    if (!readString8(answer, &x)) return 0;
  // Whole strings are compared, so "12" matches nothing and stays -1. Texts 0 and 4 share a client
  // state, as do 1 and 5, while 2 and 3 move up to 3 and 4.
  int32_t state = -1;
  if (s[0] == "0" || s[0] == "4") state = 0;
  else if (s[0] == "1" || s[0] == "5") state = 1;
  else if (s[0] == "2") state = 3;
  else if (s[0] == "3") state = 4;
  // Text without a leading number parses as 0. The range test matters where long is wider than 32
  // bits, since the cast below would cut a larger number.
  long rat = std::strtol(s[3].c_str(), nullptr, 10);
  if (rat < INT32_MIN || rat > INT32_MAX) rat = 0;
  dwp::writer_put_int(out, 4);
  dwp::writer_put_int(out, state);
  dwp::writer_put_int(out, 0);
  dwp::writer_put_int(out, 0);
  dwp::writer_put_int(out, static_cast<int32_t>(rat));
  return written(out, start);
}

// Uses the first value alone: an answer of 1, 101 becomes 1, 2. A count below 1 is unreadable
// because there is no type to convert.
int responseGetPreferredNetworkType(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  int32_t n = 0;
  int32_t type = 0;
  if (!readInt(answer, &n) || n < 1 || !readInt(answer, &type)) return 0;
  dwp::writer_put_int(out, 1);
  dwp::writer_put_int(out, mapNetworkTypeFromRil(type));
  return written(out, start);
}

// Packs the network list into one string parameter. An entry takes five strings, so a count of 12
// gives two entries and leaves the last two strings unread. An empty list is still a valid answer:
// count 1 and an empty string.
int responseOperatorInfos(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  int32_t n = 0;
  if (!readCount(answer, &n)) return 0;
  std::string list;
  bool full = false;
  for (int32_t e = 0; e + 5 <= n; e += 5) {
    std::string f[5];  // long name, short name, numeric id, status text, radio text
    for (auto& x : f)
      if (!readString8(answer, &x)) return 0;
    // Reading goes on after the list is full, so a malformed later entry still makes the answer
    // unreadable, and a shorter later entry is not added behind one that was left out.
    if (full) continue;
    // Unknown status text gives 0 and unknown radio text 3. Names Long and Short, id 00101,
    // "current" and "LTE" make the entry 2[,]Long[,]Short[,]00101[,]7[;].
    int status = f[3] == "current" ? 2 : f[3] == "forbidden" ? 3 : f[3] == "available" ? 1 : 0;
    int kind = f[4] == "LTE" ? 7 : f[4] == "UTRAN" ? 2 : f[4] == "GSM" ? 0 : 3;
    std::string entry = std::to_string(status) + "[,]" + f[0] + "[,]" + f[1] + "[,]" + f[2] +
                        "[,]" + std::to_string(kind) + "[;]";
    // The list is cut at an entry boundary: an entry that does not fit ends it.
    if (list.size() + entry.size() > kOperatorListMax) {
      full = true;
      continue;
    }
    list += entry;
  }
  dwp::writer_put_int(out, 1);
  dwp::writer_put_string(out, list.data(), list.size());
  return written(out, start);
}

// The RIL answer is not read. Success is reported as one parameter, 0, against the 2 that
// buildErrorResponse() gives for the same command.
int responseSelectManual(RecordWriter* out, const Parcel&) {
  size_t start = out->len;
  dwp::writer_put_int(out, 1);
  dwp::writer_put_int(out, 0);
  return written(out, start);
}

// ---- response records ----

size_t buildErrorResponse(uint8_t* out, int32_t id, int32_t serial, int32_t code,
                          const Parcel* answer) {
  // Writing starts at 4 to leave room for the length word in front.
  RecordWriter w = dwp::record_writer(out, dwp::kRecordBufferSize, 4, dwp::kDaemonStringBound);
  dwp::writer_put_int(&w, id);
  dwp::writer_put_int(&w, serial);
  dwp::writer_put_int(&w, code);
  int32_t count = 0;
  int32_t tries = 0;
  // Tested before the password case, so a failed manual selection reports 2 whatever the error
  // code is.
  if (id == dwp::DWP_REQUEST_SET_MANUAL_PLMN_SELECT) {
    dwp::writer_put_int(&w, 1);
    dwp::writer_put_int(&w, 2);
  } else if (code == dwp::DWP_ERR_PASSWORD_INCORRECT && answer != nullptr &&
             readInt(*answer, &count) && count >= 1 && readInt(*answer, &tries)) {
    // The second word of the answer is passed on as the tries: an answer of 1, 2 gives count 1 and
    // value 2. If the answer is null or too short, the branch below sends a zero count instead.
    dwp::writer_put_int(&w, 1);
    dwp::writer_put_int(&w, tries);
  } else {
    dwp::writer_put_int(&w, 0);
  }
  dwp::finish_response(out, w.len);
  return w.len;
}

size_t buildSolicitedResponse(uint8_t* out, const CommandInfo* row, int32_t serial,
                              int32_t rilError, const Parcel& answer) {
  // Each number in s_commands has a row in kDwpIdMap, so a row of that table gives a real id. A
  // new command needs an entry in both.
  int32_t id = idForRilNumber(row->requestNumber);
  if (rilError != 0) {
    // RIL errors 1, 3 and 15 have codes of their own and the rest share one. The answer goes along
    // because a wrong password may come with a number of tries.
    int32_t code = rilError == 1    ? dwp::DWP_ERR_RADIO_NOT_AVAILABLE
                   : rilError == 3  ? dwp::DWP_ERR_PASSWORD_INCORRECT
                   : rilError == 15 ? dwp::DWP_ERR_RIL_15
                                    : dwp::DWP_ERR_GENERIC;
    return buildErrorResponse(out, id, serial, code, &answer);
  }
  // Parameters are written before the header, because whether the record reports success depends
  // on the converter. Offset 16 leaves room for length, id, serial and error.
  RecordWriter w = dwp::record_writer(out, dwp::kRecordBufferSize, 16, dwp::kDaemonStringBound);
  int n = row->responseFunction(&w, answer);
  if (n <= 0) {
    LOGE("processSolicited %s answer unreadable, token answered with error %d", row->name,
         dwp::DWP_ERR_GENERIC);
    // Rebuilds the record in the same buffer from offset 4, over whatever the converter left. No
    // answer is passed, since its read position has already moved.
    return buildErrorResponse(out, id, serial, dwp::DWP_ERR_GENERIC, nullptr);
  }
  dwp::put_le32(out + 4, id);
  dwp::put_le32(out + 8, serial);
  dwp::put_le32(out + 12, 0);
  dwp::finish_response(out, w.len);
  return w.len;
}

// Returns 0 when there is nothing to send: no client id, no converter or unreadable data. No
// request is waiting for an error reply, so the notice is simply dropped, and the contents of out
// must not be used.
size_t buildUnsolicitedRecord(uint8_t* out, int32_t notice, const Parcel& data) {
  int32_t id = idForRilNumber(notice);
  if (id == 0) return 0;
  const UnsolResponseInfo* row = findUnsolResponse(notice);
  if (row == nullptr) return 0;
  RecordWriter w = dwp::record_writer(out, dwp::kRecordBufferSize, 16, dwp::kDaemonStringBound);
  if (row->responseFunction(&w, data) <= 0) return 0;
  dwp::put_le32(out + 4, id);
  // Serial 0 because a notice answers no request; the serials handed out by the client library
  // start at 1.
  dwp::put_le32(out + 8, 0);
  dwp::put_le32(out + 12, 0);
  dwp::finish_response(out, w.len);
  return w.len;
}

}  // namespace dwps
