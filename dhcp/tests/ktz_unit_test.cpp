// The Ktz classes' own logic: configuration texts, callback lists, factories and the checks
// of outside values.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <netutils/dhcp.h>

#include "dhcp_ktz/Ktz.h"

namespace {

using Ktz::IpConfig;

// Calls the Ktz classes directly and checks results at once; no client or server is started, so
// nothing has to be waited for. The factories hand out one shared object per family, so a test
// that takes one destroys it at the end, and callbacks that are locals of one test cannot be
// reached from the next. The parse tests run tables of good and bad texts through the Ktz checks
// and two netutils helpers.
TEST(IpConfig, TextsAreOwnedCopiesAndUnknownOptionIsNull) {
  std::string addr = "10.0.0.2";
  IpConfig c(2, addr.c_str(), "10.0.0.1", "255.0.0.0", "8.8.8.8", nullptr);
  addr[0] = 'X';
  EXPECT_STREQ(c.getParam(IpConfig::ADDRESS), "10.0.0.2");
  EXPECT_STREQ(c.getParam(IpConfig::DNS1), "8.8.8.8");
  EXPECT_EQ(c.getParam(IpConfig::DNS2), nullptr);
  EXPECT_EQ(c.getParam(5), nullptr);
  EXPECT_EQ(c.getParam(-1), nullptr);
  c.setParam("1.1.1.1", IpConfig::DNS2);
  c.setParam("2.2.2.2", IpConfig::DNS2);
  // Passes the pointer that the object itself holds, so setParam has to copy the text before it
  // releases the old one.
  c.setParam(c.getParam(IpConfig::DNS2), IpConfig::DNS2);
  // Option 7 is out of range: setParam drops the text, as getParam gives null for 5 and -1.
  c.setParam("ignored", 7);
  EXPECT_STREQ(c.getParam(IpConfig::DNS2), "2.2.2.2");
  IpConfig empty;
  EXPECT_EQ(empty.family, 2);
  EXPECT_EQ(empty.getParam(IpConfig::ADDRESS), nullptr);
}

// Plain counters are enough, as the callbacks run inside the callbackOn calls on the test's own
// thread.
struct CountingClientCb : Ktz::LeaseClientCallback {
  int ok = 0, failed = 0, last_code = 0;
  void onSuccess(IpConfig&) override { ++ok; }
  void onFailed(int code) override {
    ++failed;
    last_code = code;
  }
};

TEST(LeaseClient, CallbackListIgnoresNullAndDuplicates) {
  Ktz::LeaseClient* c = Ktz::LeaseClientFactory::createLeaseClient(10);
  ASSERT_NE(c, nullptr);
  CountingClientCb a, b;
  c->registerCallback(nullptr);
  c->registerCallback(&a);
  c->registerCallback(&a);
  c->registerCallback(&b);
  EXPECT_EQ(c->isInList(&a), 1);
  c->callbackOnFailed(-6);
  // Registered twice but called once, so the second registration was not added.
  EXPECT_EQ(a.failed, 1);
  EXPECT_EQ(b.last_code, -6);
  c->unRegisterCallback(&a);
  EXPECT_EQ(c->isInList(&a), 0);
  IpConfig cfg;
  c->callbackOnsuccess(cfg);
  EXPECT_EQ(a.ok, 0);
  EXPECT_EQ(b.ok, 1);
  Ktz::LeaseClientFactory::destroyLeaseClient(10);
}

struct ServerCbA : Ktz::LeaseServerCallback {
  int ok = 0;
  void onSuccess() override { ++ok; }
  void onFailed() override {}
};
// Derives from ServerCbA yet counts as a class of its own, so it is added beside a1. Adding 10
// tells its call apart from the base version's 1.
struct ServerCbB : ServerCbA {
  void onSuccess() override { ok += 10; }
};

TEST(LeaseServer, OneCallbackPerClass) {
  Ktz::LeaseServer* s = Ktz::LeaseServerFactory::createLeaseServer(2);
  ASSERT_NE(s, nullptr);
  ServerCbA a1, a2;
  ServerCbB b;
  s->registerCallback(nullptr);
  s->registerCallback(&a1);
  s->registerCallback(&a2);  // same class as a1: not added
  s->registerCallback(&b);
  s->callbackOnSuccess();
  EXPECT_EQ(a1.ok, 1);
  EXPECT_EQ(a2.ok, 0);
  EXPECT_EQ(b.ok, 10);
  Ktz::LeaseServerFactory::destroyLeaseServer(2);
}

TEST(Factories, SameObjectPerFamilyAndNullForOthers) {
  Ktz::LeaseServer* s4 = Ktz::LeaseServerFactory::createLeaseServer(2);
  EXPECT_EQ(Ktz::LeaseServerFactory::createLeaseServer(2), s4);
  EXPECT_NE(Ktz::LeaseServerFactory::createLeaseServer(10), nullptr);
  EXPECT_EQ(Ktz::LeaseServerFactory::createLeaseServer(3), nullptr);
  EXPECT_EQ(Ktz::LeaseClientFactory::createLeaseClient(3), nullptr);
  Ktz::LeaseClient* c6 = Ktz::LeaseClientFactory::createLeaseClient(10);
  EXPECT_EQ(Ktz::LeaseClientFactory::createLeaseClient(10), c6);
  Ktz::LeaseClientFactory::destroyLeaseClient(10);
  Ktz::LeaseServerFactory::destroyLeaseServer(2);
  Ktz::LeaseServerFactory::destroyLeaseServer(10);
  // Destroying a family that has no object must do nothing.
  Ktz::LeaseServerFactory::destroyLeaseServer(3);
}

TEST(Parse, IpRange) {
  // A second colon ends the end address, so ":junk:more" is ignored. The refused rows expect ""
  // twice, even where the start address alone is valid.
  struct Case {
    const char* text;
    bool ok;
    const char* start;
    const char* end;
  } cases[] = {
      {"192.168.1.100:192.168.1.200", true, "192.168.1.100", "192.168.1.200"},
      {"10.0.0.1:10.0.0.9:junk:more", true, "10.0.0.1", "10.0.0.9"},
      {"10.0.0.1", false, "", ""},
      {":10.0.0.9", false, "", ""},
      {"10.0.0.1:", false, "", ""},
      {"10.0.0.1:host;reboot", false, "", ""},
      {"10.0.0.1:10.0.0.999", false, "", ""},
      {"1111111111111111111:10.0.0.9", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    // Both buffers start empty, so any text found after a refusal would mean a partial write.
    char a[16] = "", b[16] = "";
    EXPECT_EQ(Ktz::parseIpRange(c.text, a, sizeof a, b, sizeof b), c.ok) << c.text;
    EXPECT_STREQ(a, c.start) << c.text;
    EXPECT_STREQ(b, c.end) << c.text;
  }
  // Null text is refused before the sizes or the output pointers are looked at.
  EXPECT_FALSE(Ktz::parseIpRange(nullptr, nullptr, 0, nullptr, 0));
}

TEST(Parse, Ipv4TextAndPrefix) {
  EXPECT_TRUE(Ktz::isIpv4Text("192.168.1.50"));
  // "fe80::1" is short enough but is the wrong family, and a single trailing space is already too
  // much for inet_pton.
  for (const char* bad : {"", "fe80::1", "1.2.3", "1.2.3.4 ", "1.2.3.4;x", "a.b.c.d"})
    EXPECT_FALSE(Ktz::isIpv4Text(bad)) << bad;
  EXPECT_FALSE(Ktz::isIpv4Text(nullptr));

  // The whole text must be a number from 0 to 32 without a leading zero, so "024" fails although
  // 24 is in range.
  struct P {
    const char* text;
    int rc;
    uint32_t value;
  } prefixes[] = {{"24", 0, 24}, {"0", 0, 0}, {"32", 0, 32}, {"33", -1, 0},
                  {"", -1, 0},   {"2a", -1, 0}, {"-1", -1, 0}, {"024", -1, 0}};
  for (const P& p : prefixes) {
    uint32_t v = 0;
    EXPECT_EQ(netutils_parse_prefix(p.text, &v), p.rc) << p.text;
    // The value means something only after a result of 0.
    if (p.rc == 0) {
      EXPECT_EQ(v, p.value) << p.text;
    }
  }
  // Length 20 is 8 + 8 + 4 bits, and the top four bits of the third byte make 240. A length above
  // 32 gives the same mask as 32.
  struct M {
    int len;
    const char* mask;
  } masks[] = {{24, "255.255.255.0"}, {0, "0.0.0.0"}, {32, "255.255.255.255"},
               {20, "255.255.240.0"}, {40, "255.255.255.255"}};
  for (const M& m : masks) {
    in_addr a;
    // The mask comes back in network byte order, which is what s_addr and inet_ntop expect.
    a.s_addr = prefixLengthToIpv4Netmask(m.len);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    EXPECT_STREQ(text, m.mask) << m.len;
  }
}

}  // namespace
