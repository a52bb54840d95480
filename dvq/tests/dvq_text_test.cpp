// Line classification, PC line assembly and the address, MAC and range validators.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <termios.h>

#include <string>
#include <vector>

#include "dvq_text.h"

TEST(DvqClassify, NamesFormsAndParameters) {
  struct Case {
    std::string line;
    int status;
    std::string name;
    DvqForm form;
    std::string params;
  };
  // The rows fix the edge cases: an all-lower-case name comes back in upper case while the mixed
  // "At" is refused, a bare name loses its "\r" but keeps a "\n", and the parameters of a set keep
  // their "\r". The row with a zero byte gives its length of 10 explicitly, because a plain
  // literal would end at that byte; its name stops there and the later "?" is not seen as a form.
  const std::vector<Case> cases = {
      {"AT^DGMR?\r", 0, "AT^DGMR", DvqForm::Query, ""},
      {"at^dgmr?\r", 0, "AT^DGMR", DvqForm::Query, ""},
      {"At^DGMR?\r", -1, "", DvqForm::None, ""},
      {"AT^DGMR\r", 0, "AT^DGMR", DvqForm::None, ""},
      {"AT^DGMR?\n", 0, "AT^DGMR", DvqForm::Query, ""},
      {"AT^DGMR\n", 0, "AT^DGMR\n", DvqForm::None, ""},
      {"AT^KTMFUN=?\r", 0, "AT^KTMFUN", DvqForm::Test, ""},
      {"AT^NETIFCFG=2,\"192.168.1.1\"\r", 0, "AT^NETIFCFG", DvqForm::Set,
       "2,\"192.168.1.1\"\r"},
      {"AT+CFUN?\r", 0, "AT+CFUN", DvqForm::Query, ""},
      {"ATD123;\r", -2, "", DvqForm::None, ""},
      {"", -1, "", DvqForm::None, ""},
      {std::string("AT^DG\0MR?\r", 10), 0, "AT^DG", DvqForm::None, ""},
  };
  for (const Case& c : cases) {
    const DvqCommand cmd = dvq_classify(c.line.data(), c.line.size());
    EXPECT_EQ(cmd.status, c.status) << c.line;
    // For a refused line only the status counts; the name, form and parameters in such rows are
    // just fillers.
    if (c.status != 0) continue;
    EXPECT_EQ(cmd.name, c.name) << c.line;
    EXPECT_EQ(cmd.form, c.form) << c.line;
    EXPECT_EQ(cmd.params, c.params) << c.line;
  }
}

TEST(DvqClassify, LongNameIsCutAtSixty) {
  // 83 characters come before the "?", so the search reaches its limit first and the line counts
  // as having no form.
  const std::string line = "AT^" + std::string(80, 'X') + "?\r";
  const DvqCommand cmd = dvq_classify(line.data(), line.size());
  EXPECT_EQ(cmd.name.size(), kDvqMaxSearchLen);
  EXPECT_EQ(cmd.form, DvqForm::None);
}

TEST(DvqLineAssembler, JoinsChunksIntoLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // lines handed out, in order
    bool pending_after;
  };
  // Text is held only while it can still be the start of an AT command. "A" waits for its next
  // chunk, "AX" then goes out at once without a line end, "x" and "hello" are never held, and a
  // lone "AT" stays pending until more arrives.
  const std::vector<Case> cases = {
      {{"A", "T+CGMR\r"}, {"AT+CGMR\r"}, false},
      {{"AT^DGMR?", "\r"}, {"AT^DGMR?\r"}, false},
      {{"a", "t", "^DGMR?\r"}, {"at^DGMR?\r"}, false},
      {{"A", "X"}, {"AX"}, false},
      {{"x"}, {"x"}, false},
      {{"hello"}, {"hello"}, false},
      {{"AT^DGMR?\r"}, {"AT^DGMR?\r"}, false},
      {{"AT"}, {}, true},
  };
  for (const Case& c : cases) {
    // A new assembler for each case keeps held text from leaking into the next one.
    DvqLineAssembler a;
    std::vector<std::string> got;
    for (const std::string& chunk : c.chunks) {
      std::string line;
      if (a.feed(chunk.data(), chunk.size(), &line)) got.push_back(line);
    }
    EXPECT_EQ(got, c.lines) << c.chunks[0];
    EXPECT_EQ(a.pending(), c.pending_after) << c.chunks[0];
  }
}

TEST(DvqLineAssembler, HeldTextNeverReachesTheLimit) {
  DvqLineAssembler a;
  // 1100 bytes with no line end: the first 1024 are handed out and the remaining 76 are not kept,
  // as pending() shows.
  const std::string big = "AT" + std::string(1098, 'Z');
  std::string line;
  ASSERT_TRUE(a.feed(big.data(), big.size(), &line));
  EXPECT_EQ(line.size(), 1024u);
  EXPECT_FALSE(a.pending());
  // Growing pending text in small chunks also goes out at 1024 bytes.
  DvqLineAssembler b;
  std::string chunk = "AT" + std::string(598, 'Y');
  // 600 bytes stay held; the next 600 would make 1200, so the line goes out at 1024 and nothing
  // remains pending.
  ASSERT_FALSE(b.feed(chunk.data(), chunk.size(), &line));
  chunk.assign(600, 'Q');
  ASSERT_TRUE(b.feed(chunk.data(), chunk.size(), &line));
  EXPECT_EQ(line.size(), 1024u);
  EXPECT_FALSE(b.pending());
}

TEST(DvqValidators, DottedUsableAndMac) {
  EXPECT_TRUE(dvq_is_dotted_address("192.168.1.5"));
  // Leading zeros, surrounding blanks, empty parts and a wrong number of parts are all refused.
  for (const char* bad : {"192.168.01.2", "300.1.1.1", "1.2.3", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4.5",
                          "", "a.b.c.d", "1..2.3"})
    EXPECT_FALSE(dvq_is_dotted_address(bad)) << bad;
  EXPECT_TRUE(dvq_is_usable_address("10.0.0.1"));
  EXPECT_FALSE(dvq_is_usable_address("0.0.0.0"));
  EXPECT_FALSE(dvq_is_usable_address("255.255.255.255"));
  EXPECT_FALSE(dvq_is_usable_address("bogus"));
  EXPECT_TRUE(dvq_is_mac_text("00:1A:2B:3C:4D:5E"));
  // Lower-case hex digits, a missing pair, missing colons and a trailing colon are each refused.
  for (const char* bad : {"00:1a:2b:3c:4d:5e", "00:1A:2B:3C:4D", "001A2B3C4D5E", "00:1A:2B:3C:4D:5E:"})
    EXPECT_FALSE(dvq_is_mac_text(bad)) << bad;
}

TEST(DvqValidators, AddressAndNetmask) {
  struct Case {
    const char* address;
    const char* netmask;
    int code;
  };
  const Case cases[] = {
      {"192.168.1.1", "255.255.255.0", 0},   {"10.0.0.1", "255.255.0.0", 103},
      {"10.1.0.1", "255.255.0.0", 0},        {"192.168.1.0", "255.255.255.0", 103},
      {"192.168.1.255", "255.255.255.0", 103}, {"192.168.1.1", "255.255.0.0", 103},
      {"192.168.1.1", "255.0.255.0", 102},   {"0.0.0.0", "255.255.255.0", 101},
      {"192.168.1.1", "0.0.0.0", 102},       {"172.16.5.1", "255.255.255.0", 0},
      {"10.255.0.1", "255.255.0.0", 103},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dvq_check_address_netmask(c.address, c.netmask), c.code)
        << c.address << "/" << c.netmask;
}

TEST(DvqValidators, DhcpRange) {
  EXPECT_EQ(dvq_check_dhcp_range("192.168.1.2:192.168.1.254"), 0);
  // The ends are compared as numbers: 10 is above 9, although "10" sorts before "9" as text.
  EXPECT_EQ(dvq_check_dhcp_range("192.168.1.10:192.168.1.9"), 100);
  // Both ends must share their first three bytes; here the third differs, 1 against 2.
  EXPECT_EQ(dvq_check_dhcp_range("192.168.1.2:192.168.2.9"), 100);
  // A badly written address gives 101, while a wrong order, an empty start or a third part gives
  // 100.
  EXPECT_EQ(dvq_check_dhcp_range("192.168.01.2:192.168.1.9"), 101);
  EXPECT_EQ(dvq_check_dhcp_range(":192.168.1.9"), 100);
  EXPECT_EQ(dvq_check_dhcp_range("1.1.1.1:1.1.1.2:1.1.1.3"), 100);
}

TEST(DvqRates, TableAndFallback) {
  EXPECT_EQ(dvq_rate_to_speed(921600), static_cast<uint32_t>(B921600));
  EXPECT_EQ(dvq_rate_to_speed(57600), static_cast<uint32_t>(B57600));
  // The B constants are termios codes, not the rates themselves. A value outside the table falls
  // back to 115200 in either direction, even B2400, which termios does know.
  EXPECT_EQ(dvq_rate_to_speed(1234), static_cast<uint32_t>(B115200));
  EXPECT_EQ(dvq_speed_to_rate(B9600), 9600);
  EXPECT_EQ(dvq_speed_to_rate(B2400), 115200);
}

TEST(DvqOtaAnswer, OnlyAWholeAnswerFromTheTargetCounts) {
  // A record as the responder sends it: type, head, sip, dip, value.
  auto record = [](const char* head, const std::string& value) {
    // The record starts zero-filled, so a short head or value is followed by zeros. The value
    // field begins at 80 and takes 1024 bytes, which ends the record at 1104.
    std::string r(kDvqOtaRecordSize, '\0');
    // "OutBroadcast" fills all 12 bytes of the head and so has no terminating zero there.
    memcpy(&r[4], head, strnlen(head, 12));
    memcpy(&r[80], value.data(), value.size() < 1024 ? value.size() : 1024);
    return r;
  };
  // The sender is passed in network byte order, hence htonl.
  const uint32_t from_target = htonl(0xC0A80109);  // 192.168.1.9
  const uint32_t from_other = htonl(0xC0A80108);
  struct Case {
    const char* what;
    std::string data;
    const char* target;
    uint32_t from;
    bool accepted;
    std::string value;
  };
  const Case cases[] = {
      {"answer from the target", record("InBroadcast", "BUILD123"), "192.168.1.9", from_target,
       true, "BUILD123"},
      {"from another board", record("InBroadcast", "BUILD123"), "192.168.1.9", from_other, false,
       ""},
      {"target not dotted: any sender", record("InBroadcast", "B"), "all", from_other, true, "B"},
      {"short", record("InBroadcast", "B").substr(0, 1103), "192.168.1.9", from_target, false,
       ""},
      {"long", record("InBroadcast", "B") + "x", "192.168.1.9", from_target, false, ""},
      {"other head", record("OutBroadcast", "B"), "192.168.1.9", from_target, false, ""},
      {"value without its zero", record("InBroadcast", std::string(1024, 'v')), "192.168.1.9",
       from_target, true, std::string(1024, 'v')},
  };
  for (const Case& c : cases) {
    char value[1100];
    // The filler makes a missing terminator visible as extra text; 1100 bytes leave room for the
    // longest value of 1024 and its zero.
    memset(value, 'z', sizeof(value));
    EXPECT_EQ(dvq_ota_answer_accepted(c.data.data(), c.data.size(), c.target, c.from, value,
                                      sizeof(value)),
              c.accepted)
        << c.what;
    if (c.accepted) {
      EXPECT_EQ(std::string(value), c.value) << c.what;
    }
  }
  // A smaller answer buffer is filled and terminated, never overrun.
  const std::string big = record("InBroadcast", std::string(1024, 'v'));
  char small[9];
  // The target "x" is not a dotted address, so the sender 0 is not compared; 9 bytes hold eight
  // characters and the terminator.
  EXPECT_TRUE(dvq_ota_answer_accepted(big.data(), big.size(), "x", 0, small, sizeof(small)));
  EXPECT_EQ(std::string(small), std::string(8, 'v'));
}
