// libhzr called in-process inside a board: its GPS checks through the gpstest stand-in and
// the calls the production-test service makes.
#include "support/board_test.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "hzr.h"

namespace {

void script_gpstest(const std::string& text) {
  mkdir("/data/board", 0755);
  board_test::write_file("/data/board/gpstest.conf", text);
}

TEST(HzrLib, GpsCheckAndControl) {
  script_gpstest("check fail\n");
  EXPECT_EQ(hzr_gpsCheck(), -1);
  script_gpstest("check ok\nsearch 7 41\n");
  EXPECT_EQ(hzr_gpsCheck(), 0);
  int svid = -5, cnr = -5;
  EXPECT_EQ(hzr_gpsCtrl(2, 7, &svid, &cnr), 0);
  EXPECT_EQ(svid, 7);
  EXPECT_EQ(cnr, 41);
  // One number only: both results are 0.
  script_gpstest("search 9\n");
  EXPECT_EQ(hzr_gpsCtrl(2, 9, &svid, &cnr), 0);
  EXPECT_EQ(svid, 0);
  EXPECT_EQ(cnr, 0);
  EXPECT_EQ(hzr_gpsCtrl(1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(hzr_gpsCtrl(0, 0, nullptr, nullptr), 0);
  std::string record = board_test::read_file("/data/board/gpstest");
  EXPECT_EQ(record, "check\ncheck\nsearch 7 5\nsearch 9 5\nstart\nstop\n");
}

TEST(HzrLib, WifiAndBluetoothCalls) {
  EXPECT_EQ(hzr_TxTest(0, 0, 0, 0), 0);
  EXPECT_EQ(hzr_TxTest(1, -10, 54, 6), 0);
  int count = 77;
  hzr_RxTest(0, 6, 0, &count);
  EXPECT_EQ(count, 0);
  // The service starts the receive test without a count.
  hzr_RxTest(1, 6, 54, nullptr);
  EXPECT_EQ(hzr_wifiCheck(), 0);
  EXPECT_EQ(hzr_btCheck(), 0);
  EXPECT_EQ(hzr_btCtrl(1), 0);
  EXPECT_EQ(hzr_wifiCtrl(0), 0);
}

}  // namespace
