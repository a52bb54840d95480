// cpe-linkup in a board with dwps and rild-sim: radio power at start, the data call brought up
// by the start-up status query and brought up again when the network drops it.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <rildsim/ctl.h>

#include <string>
#include <vector>

#include "board_client.h"

namespace {

size_t requests(const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : rildsim::requestLog())
    if (l.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// Position of the first request with this prefix in the log (the log's size when none).
size_t firstIndex(const std::string& prefix) {
  std::vector<std::string> log = rildsim::requestLog();
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].compare(0, prefix.size(), prefix) == 0) return i;
  return log.size();
}

std::string prop(const char* key) {
  char v[PROPERTY_VALUE_MAX];
  property_get(key, v, "");
  return v;
}

bool waitRequests(const std::string& prefix, size_t atLeast) {
  return dwptest::waitFor([&] { return requests(prefix) >= atLeast; }, 60000);
}

// The network drops the data call (a list notice without it after one with it), until
// cpe-linkup has sent `calls` set-up requests: a drop that comes while an earlier chain still
// runs is passed over by cpe-linkup, so it is repeated.
bool dropUntil(size_t calls) {
  const std::string up = std::string("notice 1010 ") + "i:11 i:1 i:0 i:-1 i:1 i:2 i:0 s:IPV4V6 "
                         "s:rmnet0 s: s:10.64.0.2 s:8.8.8.8%208.8.4.4 s:10.64.0.1";
  for (int i = 0; i < 30; ++i) {
    if (!rildsim::ctlOk(up) || !rildsim::ctlOk("notice 1010 i:11 i:0")) return false;
    if (dwptest::waitFor([&] { return requests("27 ") >= calls; }, 2000)) return true;
  }
  return false;
}

// dwps follows the data call the RIL daemon lists when dwps connects; the list is then made
// empty and dwps's view "down" before cpe-linkup starts, so the call it brings up is its own.
void startLinkupWithTheCallDown() {
  ASSERT_TRUE(dwptest::waitFor([] { return rildsim::ctlOk("status"); }));
  ASSERT_TRUE(dwptest::waitRilConnected());
  if (prop("init.svc.cpe-linkup") == "running") return;
  ASSERT_TRUE(waitRequests("57 ", 1));
  dwptest::Client c;
  ASSERT_TRUE(dwptest::connectWorking(&c));
  ASSERT_TRUE(dwptest::waitFor([&] {
    dwptest::Words w = c.call(60, 1);
    return w.size() == 6 && w[5] != 0;
  }));
  ASSERT_TRUE(rildsim::ctlOk("answer 57 0 i:11 i:0"));
  ASSERT_FALSE(c.call(61, 2).empty());
  EXPECT_EQ(c.call(60, 3), (dwptest::Words{20, 60, 3, 0, 1, 0}));
  ASSERT_TRUE(rildsim::ctlOk("reset"));
  ASSERT_EQ(property_set("ctl.start", "cpe-linkup"), 0);
}

TEST(CpeLinkupBoard, PowersTheRadioOnAndKeepsTheDataCallUp) {
  ASSERT_NO_FATAL_FAILURE(startLinkupWithTheCallDown());
  // The callbacks are registered before the radio is powered on.
  ASSERT_TRUE(waitRequests("23 ", 1)) << "no radio power request";
  // rild-sim answers registered from the start: the start-up status query brings the data
  // call up without any notice, before the radio power request.
  ASSERT_TRUE(waitRequests("27 ", 1));
  EXPECT_LT(firstIndex("27 "), firstIndex("23 "));
  ASSERT_TRUE(dwptest::waitFor([] { return prop("net.mobile") == "1"; }));

  // The network drops the call: cpe-linkup sets it up again.
  ASSERT_TRUE(dropUntil(2));
  ASSERT_TRUE(dwptest::waitFor([] { return prop("net.mobile") == "1"; }));

  // A failed activation is retried after the status and mode checks.
  ASSERT_TRUE(rildsim::ctlOk("answer 27 2"));
  size_t status = requests("20 ");
  ASSERT_TRUE(dropUntil(3));
  ASSERT_TRUE(waitRequests("20 ", status + 2));
  ASSERT_TRUE(rildsim::ctlOk("reset"));
  ASSERT_TRUE(waitRequests("27 ", 4));
  ASSERT_TRUE(dwptest::waitFor([] { return prop("net.mobile") == "1"; }));
}

TEST(CpeLinkupBoard, NotRegisteredOrManualModeSendsNoActivation) {
  ASSERT_NO_FATAL_FAILURE(startLinkupWithTheCallDown());
  ASSERT_TRUE(waitRequests("23 ", 1));
  dwptest::Client c;
  ASSERT_TRUE(dwptest::connectWorking(&c));
  // Manual mode: the chain ends at its mode query.
  ASSERT_FALSE(c.call(53, 1, {"#1"}).empty());
  size_t calls = requests("27 ");
  size_t status = requests("20 ");
  ASSERT_TRUE(rildsim::ctlOk("notice 1010 i:11 i:0"));
  ASSERT_TRUE(waitRequests("20 ", status + 1));
  // Back to automatic while the board is not registered: the chain ends at its status query.
  ASSERT_TRUE(rildsim::ctlOk("answer 20 0 i:4 s:0 s: s: s:14"));
  status = requests("20 ");
  // A mode notice that comes while the earlier chain still runs is passed over: repeat it.
  bool ran = false;
  for (int serial = 2; serial < 30 && !ran; ++serial) {
    ASSERT_FALSE(c.call(53, serial, {"#0"}).empty());
    ran = dwptest::waitFor([&] { return requests("20 ") > status; }, 2000);
  }
  ASSERT_TRUE(ran);
  // A later round trip through the same daemon: no activation was sent meanwhile.
  ASSERT_FALSE(c.call(54, 100).empty());
  EXPECT_EQ(requests("27 "), calls);
  ASSERT_TRUE(rildsim::ctlOk("reset"));
}

}  // namespace
