/*
 * Supplies both sides of a simulated radio configuration run: the modem's answers for a given SIM
 * and the results that should follow from them. modem_reply and card_of read the same kSimTypes
 * row, so answer and expectation stay in step. choose_master picks a card, master_rat or
 * manual_rat derives its technology bits, and check_card_file searches a result file's text for
 * the values. Nothing is remembered here between calls; the selected channel lives in a flag owned
 * by the caller.
 */
#include "radiocfg_expect.h"

#include <stdio.h>
#include <string.h>

namespace radiocfg {

namespace {

const char kDtoc1[] = "\r\n^DTOC: 1\r\n\r\nOK\r\n";
const char kDtoc2[] = "\r\n^DTOC: 2\r\n\r\nOK\r\n";
const char kCmeError10[] = "\r\n+CME ERROR: 10\r\n";
const char kCimiCmcc[] = "\r\n+CIMI: 460025123509507\r\n\r\nOK\r\n";
const char kCimiChina[] = "\r\n+CIMI: 460115123509507\r\n\r\nOK\r\n";
const char kCimiForeign[] = "\r\n+CIMI: 280015123509507\r\n\r\nOK\r\n";
const char kCimiCucc[] = "\r\n+CIMI: 460015123509507\r\n\r\nOK\r\n";
const char kOk[] = "\r\nOK\r\n";

// The masks group the bits that rat_bits assigns: gsm is 1, tdscdma and wcdma make 18, and the two
// LTE modes make 12. A changed bit there needs the same change here.
constexpr int kG = 1;
constexpr int kW = 2 | 16;
constexpr int kL = 4 | 8;

bool present(const Card& c) { return c.status == 1; }
bool known(const Card& c) { return c.locale != kUnknown; }
// Needs both cards present, so two absent cards, whose types are both 255, do not count as equal.
bool same_type(const Card& a, const Card& b) {
  return present(a) && present(b) && a.type == b.type && (a.type == 1 || a.type == 2);
}
bool usim(const Card& c) { return present(c) && c.type == 2; }

// Card 1 present with an unknown locale, as the open target decides it.
int unknown_open(const Card& c2) { return present(c2) && known(c2) ? 2 : 1; }

// Only whether a locale is known matters here, not its value. SIM_CMCC with USIM_FOREIGN gives 2,
// because a USIM in slot 2 beats a SIM in slot 1.
int choose_open(const Card& c1, const Card& c2) {
  if (same_type(c1, c2) && known(c1) && known(c2)) return 0;
  if (present(c1)) {
    if (!known(c1)) return unknown_open(c2);
    if (c1.type == 1) return usim(c2) ? 2 : 1;
    if (c1.type == 2) return 1;
    return -1;
  }
  return present(c2) ? 2 : 1;
}

// In the cucc column of kSimTypes, locale 4 marks the CUCC cards and 5 the other known ones. Two
// cards of equal type and locale give 0, meaning both.
int choose_cucc(const Card& c1, const Card& c2) {
  if (same_type(c1, c2) && c1.locale == c2.locale && (c1.locale == 4 || c1.locale == 5)) return 0;
  if (present(c1)) {
    if (!known(c1)) return unknown_open(c2);
    // A SIM with locale 5 is handled like an unknown card: SIM_CMCC with SIM_CUCC gives 2.
    if (c1.locale == 5 && c1.type == 1) return unknown_open(c2);
    if (c1.locale == 5 && c1.type == 2) return usim(c2) && c2.locale == 4 ? 2 : 1;
    if (c1.locale == 4 && c1.type == 2) return 1;
    if (c1.locale == 4 && c1.type == 1) return usim(c2) ? 2 : 1;
    return -1;
  }
  return present(c2) ? 2 : 1;
}

// In the cmcc column, locale 1 marks CMCC cards, 3 foreign ones and 2 the remaining known ones. A
// pair with locale 2 is left out of the "both" result and ends at 1 further down.
int choose_cmcc(const Card& c1, const Card& c2) {
  if (same_type(c1, c2) && c1.locale == c2.locale && (c1.locale == 1 || c1.locale == 3)) return 0;
  if (present(c1)) {
    if (!known(c1)) {
      if (present(c2) && known(c2)) return c2.locale == 2 ? 1 : 2;
      return 1;
    }
    if (c1.locale == 1 && c1.type == 2) return 1;
    if (c1.locale == 1 && c1.type == 1) return c2.locale == 1 && usim(c2) ? 2 : 1;
    // Any value other than 2 gives the role to card 2, including the 255 of an absent or unknown
    // one.
    if (c1.locale == 2) return c2.locale == 2 ? 1 : 2;
    if (c1.locale == 3 && c1.type == 2) return c2.locale == 1 ? 2 : 1;
    if (c1.locale == 3 && c1.type == 1) {
      if (c2.locale == 1) return 2;
      return usim(c2) && c2.locale == 3 ? 2 : 1;
    }
    return -1;
  }
  if (present(c2)) return c2.locale == 2 ? 1 : 2;
  return 1;
}

// The order 7, 2, 0 is fixed because the result is searched for as text: bits 31 give "0,7,2,0"
// and bits 1 give "0,0".
std::string dstmex_of(int bits) {
  std::string s = "0";
  if (bits & kL) s += ",7";
  if (bits & kW) s += ",2";
  if (bits & kG) s += ",0";
  return s;
}

}  // namespace

// The row number is the SIM index used by the test matrix, and row 0 is also modem_reply's
// fallback, so rows cannot be moved freely. UNKNOWN is a present card whose CIMI query fails,
// hence its locale of 255.
const SimType kSimTypes[kSimTypeCount] = {
    {"ABSENT", 0, 255, {255, 255, 255}, kCmeError10, kCmeError10},
    {"UNKNOWN", 1, 1, {255, 255, 255}, kDtoc1, "\r\n+CME ERROR: 11\r\n"},
    {"SIM_CMCC", 1, 1, {6, 1, 5}, kDtoc1, kCimiCmcc},
    {"SIM_CHINA", 1, 1, {6, 2, 5}, kDtoc1, kCimiChina},
    {"SIM_FOREIGN", 1, 1, {6, 3, 5}, kDtoc1, kCimiForeign},
    {"USIM_CMCC", 1, 2, {6, 1, 5}, kDtoc2, kCimiCmcc},
    {"USIM_CHINA", 1, 2, {6, 2, 5}, kDtoc2, kCimiChina},
    {"USIM_FOREIGN", 1, 2, {6, 3, 5}, kDtoc2, kCimiForeign},
    {"SIM_CUCC", 1, 1, {6, 2, 4}, kDtoc1, kCimiCucc},
    {"USIM_CUCC", 1, 2, {6, 2, 4}, kDtoc2, kCimiCucc},
};

Card card_of(int sim_type, Target target) {
  Card c;
  // An index outside the table returns the Card defaults, the same values as the ABSENT row.
  if (sim_type < 0 || sim_type >= kSimTypeCount) return c;
  const SimType& s = kSimTypes[sim_type];
  c.status = s.status;
  c.type = s.type;
  c.locale = s.locale[target];
  return c;
}

std::string modem_reply(const char* data, bool* channel2, int sim1, int sim2, int case_id) {
  if (data == nullptr || channel2 == nullptr) return kOk;
  // The channel is read before the command is examined, so a switch takes effect from the next
  // call on.
  const int idx = *channel2 ? sim2 : sim1;
  const SimType& sim = kSimTypes[idx >= 0 && idx < kSimTypeCount ? idx : 0];
  const bool absent = sim.status == 0;
  if (strstr(data, "AT^DMPCHN=0") != nullptr) {
    *channel2 = false;
    return kOk;
  }
  if (strstr(data, "AT^DMPCHN=1") != nullptr) {
    *channel2 = true;
    return kOk;
  }
  if (strstr(data, "AT^DUSIMR=1") != nullptr)
    return std::string(kOk) + (absent ? "\r\n^DUSIMU: 0\r\n" : "\r\n^DUSIMU: 1\r\n");
  if (strstr(data, "AT^DCID") != nullptr) {
    if (absent) return kCmeError10;
    char buf[64];
    // The format must stay equal to the one in check_card_file. For card 2 in case 27 the ID
    // starts with 2 and ends in 000027.
    snprintf(buf, sizeof(buf), "\r\n^DCID: %d0000000000000%06d\r\n\r\nOK\r\n", *channel2 ? 2 : 1,
             case_id);
    return buf;
  }
  if (strstr(data, "AT+CIMI") != nullptr) return sim.cimi;
  if (strstr(data, "AT^DTOC") != nullptr) return sim.dtoc;
  return kOk;
}

int choose_master(Target target, const Card& c1, const Card& c2, std::string* error) {
  int m = -1;
  switch (target) {
    case kOpen: m = choose_open(c1, c2); break;
    case kCmcc: m = choose_cmcc(c1, c2); break;
    case kCucc: m = choose_cucc(c1, c2); break;
  }
  if (m < 0 && error != nullptr) {
    static const char* const names[] = {"open", "cmcc", "cucc"};
    char buf[96];
    snprintf(buf, sizeof(buf), "[error][%s]%d, %d, %d\n", names[target], c1.type, c1.status,
             c1.locale);
    *error = buf;
  }
  return m;
}

std::string master_text(int master, bool dual, bool default_data1) {
  if (master == 0) return default_data1 ? "21" : "12";
  if (master == 2 && dual) return "20";
  return "10";
}

// Items must match exactly, and an unrecognised or empty one adds nothing.
// "gsm,tdscdma,lte_tdd,lte_fdd" gives 1 + 2 + 4 + 8 = 15.
int rat_bits(const std::string& list) {
  int bits = 0;
  size_t from = 0;
  while (from <= list.size()) {
    size_t to = list.find(',', from);
    if (to == std::string::npos) to = list.size();
    const std::string item = list.substr(from, to - from);
    if (item == "gsm") bits |= 1;
    else if (item == "tdscdma") bits |= 2;
    else if (item == "wcdma") bits |= 16;
    else if (item == "lte_tdd") bits |= 4;
    else if (item == "lte_fdd") bits |= 8;
    from = to + 1;
  }
  return bits;
}

// Each condition only removes bits, so their order does not matter. Project bits 31 with a SIM
// (type 1) and pref "101" leave 31 - 12 = 19 and the text "0,2,0", while rat stays 31.
CardRat master_rat(int project_bits, const Card& master, Target target, const std::string& pref) {
  CardRat r;
  r.rat = project_bits & (kG | kW | kL);
  int actual = r.rat;
  if (master.type == 1) actual &= ~kL;
  if (pref == "1") actual &= kG;
  if (pref == "102") actual &= ~kL;
  if (target == kCmcc && master.locale == 2) actual &= kG;
  r.actual = actual;
  r.dstmex = dstmex_of(actual);
  return r;
}

CardRat manual_rat(int project_bits, const std::string& manual) {
  CardRat r;
  r.rat = project_bits & (kG | kW | kL);
  // Skips the card digit and the digit after it, so a leading "0,0," is not mistaken for a request
  // for gsm. "0,0,7,2" with project bits 31 gives 12 + 18 = 30 and dstmex "0,7,2".
  const std::string tail = manual.size() > 4 ? manual.substr(4) : "";
  int actual = 0;
  if (tail.find('0') != std::string::npos) actual |= r.rat & kG;
  if (tail.find('2') != std::string::npos) actual |= r.rat & kW;
  if (tail.find('7') != std::string::npos) actual |= r.rat & kL;
  r.actual = actual;
  r.dstmex = manual.size() > 2 ? manual.substr(2) : "";
  return r;
}

bool check_card_file(const std::string& file, int n, int count, bool dual, const Card& card,
                     const Card& other, const CardRat& rat, int case_id, std::string* errors) {
  bool ok = true;
  // A missing item is recorded and the search goes on, so one pass reports everything that is
  // absent.
  auto need = [&](const std::string& item, const char* error_name, bool show) {
    if (file.find(item) != std::string::npos) return;
    ok = false;
    *errors += std::string("[error][") + error_name + " = ?]" +
               (show ? "expected: " + item : std::string()) + "\n";
  };
  need("rild.count = " + std::to_string(count), "rild.count", true);
  // Cards are numbered from 1, slots from 0.
  need(n == 1 ? "rild.simSlot = 0" : "rild.simSlot = 1", "rild.simSlot", true);
  need("rild.cardStatus = " + std::to_string(card.status), "rild.cardStatus", true);
  need("rild.cardType = " + std::to_string(card.type), "rild.cardType", true);
  need("rild.cardLocale = " + std::to_string(card.locale), "rild.cardLocale", true);
  if (card.status == 0) {
    // The newline belongs to the item: without it, a line with an ID after the blank would match
    // too.
    need("rild.cardID = \n", "rild.cardID", true);
  } else {
    char id[64];
    snprintf(id, sizeof(id), "rild.cardID = %d0000000000000%06d", n, case_id);
    need(id, "rild.cardID", true);
  }
  need("rild.rat = " + std::to_string(rat.rat), "rild.rat", true);
  need("rild.actualRat = " + std::to_string(rat.actual), "rild.actualRat", true);
  need("rild.rat.DSTMEX = " + rat.dstmex, "rild.rat.DSTMEX", true);
  need("rild.cs = 1", "rild.cs", false);
  need("rild.ps = 1", "rild.ps", false);
  if (dual) {
    need("rild.cardStatus.other = " + std::to_string(other.status), "rild.cardStatus.other", true);
    need("rild.cardLocale.other = " + std::to_string(other.locale), "rild.cardLocale.other", true);
  }
  return ok;
}

}  // namespace radiocfg
