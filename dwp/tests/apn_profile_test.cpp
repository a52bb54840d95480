// APN profile texts: the five-record file and the current profile property.
#include <gtest/gtest.h>

#include "apn_profile.h"

namespace {

using dwps::ApnRecord;

// A record counts only when its "[;]" is there. In the last case "e" has no end, so 4 records are
// found and not 5; in the case with "tail" everything after the fifth end is ignored.
TEST(ApnProfile, RecordsAreCutAtTheFirstFiveEnds) {
  struct Case {
    const char* text;
    int found;
    const char* first;
    const char* fifth;
  } cases[] = {
      {"", 0, "", ""},
      {"no end at all", 0, "", ""},
      {"a[;]b[;]", 2, "a", ""},
      {"a[;]b[;]c[;]d[;]e[;]", 5, "a", "e"},
      {"a[;]b[;]c[;]d[;]e[;]f[;]tail", 5, "a", "e"},
      {"[;][;][;][;][;]", 5, "", ""},
      {"a[;]b[;]c[;]d[;]e", 4, "a", ""},
  };
  for (const auto& c : cases) {
    // A fresh array for each case, so no text from the case before can satisfy the checks.
    std::string r[dwps::kApnRecords];
    EXPECT_EQ(dwps::splitApnRecords(c.text, r), c.found) << c.text;
    EXPECT_EQ(r[0], c.first) << c.text;
    EXPECT_EQ(r[4], c.fifth) << c.text;
  }
}

TEST(ApnProfile, RecordFieldsAndProtocolText) {
  ApnRecord full = dwps::parseApnRecord("3[,]wap[,]u[,]p[,]apn.example[,]1");
  EXPECT_EQ(full.index, "3");
  EXPECT_EQ(full.label, "wap");
  EXPECT_EQ(full.user, "u");
  EXPECT_EQ(full.password, "p");
  EXPECT_EQ(full.apn, "apn.example");
  // The sixth field is "1", which gives IPV6.
  EXPECT_STREQ(dwps::recordProtocolText(full), "IPV6");

  // Only two fields: hasProtocol stays false and the text falls back to IPV4V6.
  ApnRecord shortRec = dwps::parseApnRecord("2[,]label");
  EXPECT_EQ(shortRec.label, "label");
  EXPECT_EQ(shortRec.apn, "");
  EXPECT_FALSE(shortRec.hasProtocol);
  EXPECT_STREQ(dwps::recordProtocolText(shortRec), "IPV4V6");

  // A sixth field that holds more separators keeps them; it is no number.
  ApnRecord extra = dwps::parseApnRecord("1[,]a[,]b[,]c[,]d[,]0[,]x");
  EXPECT_EQ(extra.protocol, "0[,]x");
  EXPECT_STREQ(dwps::recordProtocolText(extra), "IPV4V6");

  EXPECT_STREQ(dwps::protocolText(0), "IP");
  EXPECT_STREQ(dwps::protocolText(1), "IPV6");
  // 7 stands for a number other than 0 and 1; it gets the same fallback.
  EXPECT_STREQ(dwps::protocolText(7), "IPV4V6");
}

TEST(ApnProfile, RewrittenFileKeepsTheOtherRecords) {
  std::string r[dwps::kApnRecords];
  dwps::splitApnRecords("a[;]b[;]c[;]d[;]e[;]", r);
  // Array index 2 is the third record. The joined text must keep a, b, d and e and close the last
  // record with "[;]" too.
  r[2] = dwps::formatApnRecord(3, "lab", "usr", "pw", "apn", 0);
  EXPECT_EQ(dwps::joinApnRecords(r), "a[;]b[;]3[,]lab[,]usr[,]pw[,]apn[,]0[;]d[;]e[;]");
}

TEST(ApnProfile, ValuesThatWouldBreakTheFileOrPropertyAreRefused) {
  EXPECT_TRUE(dwps::apnValueValid(""));
  EXPECT_TRUE(dwps::apnValueValid("internet.example"));
  EXPECT_TRUE(dwps::apnValueValid(std::string(19, 'x')));
  // The limit lies between the two lengths: 19 characters pass, 20 do not.
  EXPECT_FALSE(dwps::apnValueValid(std::string(20, 'x')));
  // The comma separates fields in the current profile, so it is refused alone, as is a semicolon
  // without its brackets.
  for (const char* bad : {"a,b", "a[;]", "a[,]b", "x\ny", "semi;"})
    EXPECT_FALSE(dwps::apnValueValid(bad)) << bad;
}

TEST(ApnProfile, CurrentProfileFormatDefaultAndMask) {
  std::string p = dwps::formatCurrentProfile(3, "lab", "apn", "usr", "secret", "IP");
  // The arguments run label, apn, user, password, but the text puts 16 and 0 between label and
  // apn. The password is field 6, the one that the mask replaces.
  EXPECT_EQ(p, "3,lab,16,0,apn,usr,secret,3,IP,1");
  EXPECT_EQ(dwps::maskedCurrentProfile(p), "3,lab,16,0,apn,usr,***,3,IP,1");
  // The first argument fills both label and apn, the second both user and password.
  EXPECT_EQ(dwps::defaultCurrentProfile("kvnet", "guest"), "1,kvnet,16,0,kvnet,guest,guest,3,IPV4V6,1");

  dwps::CurrentProfile parsed = dwps::parseCurrentProfile(p, "kvnet", "guest");
  EXPECT_EQ(dwps::currentProfileIndex(parsed), 3);
  EXPECT_EQ(parsed.fields[4], "apn");
  EXPECT_EQ(parsed.fields[8], "IP");

  dwps::CurrentProfile unset = dwps::parseCurrentProfile("", "kvnet", "guest");
  EXPECT_EQ(dwps::currentProfileIndex(unset), 1);
  EXPECT_EQ(unset.fields[6], "guest");

  // Missing fields take the default's values.
  dwps::CurrentProfile partial = dwps::parseCurrentProfile("9,lab", "kvnet", "guest");
  EXPECT_EQ(dwps::currentProfileIndex(partial), 9);
  EXPECT_EQ(partial.fields[1], "lab");
  EXPECT_EQ(partial.fields[2], "16");
  EXPECT_EQ(partial.fields[8], "IPV4V6");

  dwps::CurrentProfile junk = dwps::parseCurrentProfile("x,,,", "kvnet", "guest");
  // An index that is no number gives 0, not the default profile's 1.
  EXPECT_EQ(dwps::currentProfileIndex(junk), 0);
}

}  // namespace
