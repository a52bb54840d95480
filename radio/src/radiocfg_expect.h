// What radiocfg-check expects of the radio configuration program: the SIM cards it plays,
// the fake modem's answers, the master card choice, the radio technologies and the card
// result files.
#pragma once

#include <string>

namespace radiocfg {

enum Target { kOpen = 0, kCmcc = 1, kCucc = 2 };
constexpr int kSimTypeCount = 10;
constexpr int kUnknown = 255;

struct SimType {
  const char* name;
  int status;     // 1 present, 0 absent
  int type;       // 1 SIM, 2 USIM, 255 none
  int locale[3];  // by target: open, cmcc, cucc
  const char* dtoc;
  const char* cimi;
};
extern const SimType kSimTypes[kSimTypeCount];

struct Card {
  int status = 0;
  int type = kUnknown;
  int locale = kUnknown;
};
Card card_of(int sim_type, Target target);

// The fake modem's answer to data from the radio configuration program. *channel2 is the
// channel flag (card 2 selected); sim1/sim2 are indexes into kSimTypes.
std::string modem_reply(const char* data, bool* channel2, int sim1, int sim2, int case_id);

// Master card: 1 or 2, or 0 for both; -1 for a combination outside the rules (*error holds
// the error line then).
int choose_master(Target target, const Card& c1, const Card& c2, std::string* error);
// The master card text: both -> "12" (default data 0) or "21" (1); card 2 -> "20" in dual
// standby; otherwise "10".
std::string master_text(int master, bool dual, bool default_data1);

// Radio technology bits of a project list ("gsm,tdscdma,...").
int rat_bits(const std::string& list);

struct CardRat {
  int rat = 1;
  int actual = 1;
  std::string dstmex = "1,0";
};
// RAT values of the master card without a manual RAT.
CardRat master_rat(int project_bits, const Card& master, Target target, const std::string& pref);
// RAT values of the master card with a manual RAT value.
CardRat manual_rat(int project_bits, const std::string& manual);

// Checks card n's (1 or 2) result file text; each missing item's error line is appended to
// *errors. True when every item is there.
bool check_card_file(const std::string& file, int n, int count, bool dual, const Card& card,
                     const Card& other, const CardRat& rat, int case_id, std::string* errors);

}  // namespace radiocfg
