// Expectations of the radio configuration check: master card choice, RAT values, the fake
// modem's answers and the card result file check.
#include <string>

#include <gtest/gtest.h>

#include "radiocfg_expect.h"

namespace {

using radiocfg::Card;
using radiocfg::card_of;

int sim(const char* name) {
  for (int i = 0; i < radiocfg::kSimTypeCount; ++i)
    if (std::string(radiocfg::kSimTypes[i].name) == name) return i;
  return -1;
}

TEST(RadiocfgMaster, Choice) {
  struct Case {
    radiocfg::Target target;
    const char* sim1;
    const char* sim2;  // "ABSENT" in single standby
    bool dual, data1;
    const char* text;
  } cases[] = {
      {radiocfg::kOpen, "SIM_CMCC", "ABSENT", false, false, "10"},
      {radiocfg::kCmcc, "SIM_CHINA", "USIM_CMCC", true, false, "20"},
      {radiocfg::kCmcc, "USIM_CMCC", "USIM_CMCC", true, true, "21"},
      {radiocfg::kCmcc, "USIM_CMCC", "USIM_CMCC", true, false, "12"},
      {radiocfg::kOpen, "SIM_CMCC", "USIM_CHINA", true, false, "20"},
      {radiocfg::kOpen, "USIM_CMCC", "SIM_CHINA", true, false, "10"},
      {radiocfg::kOpen, "UNKNOWN", "SIM_CMCC", true, false, "20"},
      {radiocfg::kOpen, "ABSENT", "SIM_CMCC", true, false, "20"},
      {radiocfg::kOpen, "ABSENT", "ABSENT", true, false, "10"},
      {radiocfg::kCucc, "SIM_CUCC", "USIM_CUCC", true, false, "20"},
      {radiocfg::kCucc, "USIM_CMCC", "USIM_CUCC", true, false, "20"},
      {radiocfg::kCucc, "USIM_CUCC", "USIM_CMCC", true, false, "10"},
      {radiocfg::kCmcc, "SIM_FOREIGN", "USIM_FOREIGN", true, false, "20"},
      {radiocfg::kCmcc, "SIM_FOREIGN", "SIM_CHINA", true, false, "10"},
      {radiocfg::kCmcc, "UNKNOWN", "SIM_CHINA", true, false, "10"},
      {radiocfg::kCmcc, "ABSENT", "SIM_CHINA", true, false, "10"},
      {radiocfg::kCmcc, "ABSENT", "SIM_CMCC", true, false, "20"},
  };
  for (const Case& c : cases) {
    const Card c1 = card_of(sim(c.sim1), c.target);
    const Card c2 = card_of(sim(c.sim2), c.target);
    std::string error;
    // data1 plays no part in the choice. Two USIM_CMCC cards give the same m in both rows, and
    // master_text alone makes it 21 with data1 set and 12 without.
    const int m = radiocfg::choose_master(c.target, c1, c2, &error);
    // A negative result means that no master was found, with the reason in error; it is caught
    // here before it becomes a text.
    ASSERT_GE(m, 0) << c.sim1 << " " << c.sim2 << " " << error;
    EXPECT_EQ(radiocfg::master_text(m, c.dual, c.data1), c.text) << c.sim1 << " " << c.sim2;
  }
}

TEST(RadiocfgRat, ProjectAndManual) {
  EXPECT_EQ(radiocfg::rat_bits("gsm,tdscdma,lte_tdd"), 7);
  EXPECT_EQ(radiocfg::rat_bits("gsm,lte_tdd,wcdma,lte_fdd"), 1 | 4 | 16 | 8);
  EXPECT_EQ(radiocfg::rat_bits("gsm"), 1);

  // With the bits 1 for gsm, 2 for tdscdma, 4 for lte_tdd, 8 for lte_fdd and 16 for wcdma this is
  // 31. Dropping LTE takes away 4 and 8 and leaves 1 | 2 | 16 = 19.
  const int all = radiocfg::rat_bits("gsm,tdscdma,wcdma,lte_tdd,lte_fdd");
  const Card usim = card_of(sim("USIM_CMCC"), radiocfg::kCmcc);
  // The card is classed for kCmcc in both of its rows, so their different results come from the
  // target given to master_rat alone.
  const Card sim_china = card_of(sim("SIM_CHINA"), radiocfg::kCmcc);
  struct Case {
    Card card;
    radiocfg::Target target;
    const char* pref;
    int actual;
    const char* dstmex;
  } cases[] = {
      {usim, radiocfg::kCmcc, "101", all, "0,7,2,0"},
      {usim, radiocfg::kCmcc, "1", 1, "0,0"},
      {usim, radiocfg::kCmcc, "102", 1 | 2 | 16, "0,2,0"},
      {sim_china, radiocfg::kOpen, "101", 1 | 2 | 16, "0,2,0"},   // a SIM drops LTE
      {sim_china, radiocfg::kCmcc, "101", 1, "0,0"},              // cmcc locale 2: GSM only
  };
  for (const Case& c : cases) {
    const radiocfg::CardRat r = radiocfg::master_rat(all, c.card, c.target, c.pref);
    // rat stays what the project supports; the card, the target and the preference narrow actual.
    EXPECT_EQ(r.rat, all);
    EXPECT_EQ(r.actual, c.actual) << c.pref;
    EXPECT_EQ(r.dstmex, c.dstmex) << c.pref;
  }

  // The project has 7, and the manual text picks tdscdma and lte_tdd out of it, 2 | 4 = 6. dstmex
  // is the manual text without its first field.
  const radiocfg::CardRat m = radiocfg::manual_rat(radiocfg::rat_bits("gsm,tdscdma,lte_tdd"), "0,0,7,2");
  EXPECT_EQ(m.rat, 7);
  EXPECT_EQ(m.actual, 6);
  EXPECT_EQ(m.dstmex, "0,7,2");
}

TEST(RadiocfgModem, Answers) {
  // The modem's selected channel lives with the caller, so the commands build on each other:
  // AT^DMPCHN=1 sets it, AT^DMPCHN=0 clears it, and the requests between are answered for the card
  // of that channel.
  bool ch2 = false;
  const int cmcc = sim("SIM_CMCC"), absent = sim("ABSENT"), usim = sim("USIM_CHINA");
  EXPECT_EQ(radiocfg::modem_reply("AT^DTOC\r", &ch2, cmcc, absent, 3), "\r\n^DTOC: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(radiocfg::modem_reply("AT^DCID\r", &ch2, cmcc, absent, 3),
            "\r\n^DCID: 10000000000000000003\r\n\r\nOK\r\n");
  EXPECT_EQ(radiocfg::modem_reply("AT^DMPCHN=1\r", &ch2, cmcc, absent, 3), "\r\nOK\r\n");
  EXPECT_TRUE(ch2);
  // Channel 2 has the absent card, so the same AT^DCID that gave an ID before now fails, while
  // AT^DUSIMR=1 below is still acknowledged.
  EXPECT_EQ(radiocfg::modem_reply("AT^DCID\r", &ch2, cmcc, absent, 3), "\r\n+CME ERROR: 10\r\n");
  EXPECT_EQ(radiocfg::modem_reply("AT^DUSIMR=1\r", &ch2, cmcc, absent, 3),
            "\r\nOK\r\n\r\n^DUSIMU: 0\r\n");
  EXPECT_EQ(radiocfg::modem_reply("AT^DMPCHN=0\r", &ch2, cmcc, usim, 3), "\r\nOK\r\n");
  EXPECT_FALSE(ch2);
  EXPECT_EQ(radiocfg::modem_reply("AT+CIMI\r", &ch2, cmcc, usim, 3),
            "\r\n+CIMI: 460025123509507\r\n\r\nOK\r\n");
  EXPECT_EQ(radiocfg::modem_reply("AT+CFUN=1\r", &ch2, cmcc, usim, 3), "\r\nOK\r\n");
}

TEST(RadiocfgFile, CardFileItems) {
  const Card c1 = card_of(sim("SIM_CMCC"), radiocfg::kOpen);
  radiocfg::CardRat rat;
  rat.rat = 7;
  rat.actual = 3;
  rat.dstmex = "0,2,0";
  const std::string good =
      "rild.count = 1\nrild.simSlot = 0\nrild.cardStatus = 1\nrild.cardType = 1\n"
      "rild.cardLocale = 6\nrild.cardID = 10000000000000000012\nrild.rat = 7\n"
      "rild.actualRat = 3\nrild.rat.DSTMEX = 0,2,0\nrild.cs = 1\nrild.ps = 1\n";
  std::string errors;
  EXPECT_TRUE(radiocfg::check_card_file(good, 1, 1, false, c1, Card{}, rat, 12, &errors)) << errors;
  EXPECT_EQ(errors, "");
  std::string bad = good;
  // 17 and 11 are the lengths of the texts searched for, so one digit changes in each and the
  // other lines stay whole.
  bad.replace(bad.find("rild.cardType = 1"), 17, "rild.cardType = 2");
  bad.replace(bad.find("rild.ps = 1"), 11, "rild.ps = 0");
  EXPECT_FALSE(radiocfg::check_card_file(bad, 1, 1, false, c1, Card{}, rat, 12, &errors));
  // Both wrong items are listed, so the check goes on after the first mismatch. errors was still
  // empty from the passing call, which the exact comparison relies on.
  EXPECT_EQ(errors, "[error][rild.cardType = ?]expected: rild.cardType = 1\n[error][rild.ps = ?]\n");
}

}  // namespace
