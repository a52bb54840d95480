// The first requests after dwps starts carry the tokens 101 and 102.
#include <gtest/gtest.h>
#include <rildsim/ctl.h>

#include "board_client.h"

namespace {

TEST(DwpBoardTokens, FirstTokensAre101And102) {
  ASSERT_TRUE(dwptest::waitRilConnected());
  dwptest::Client c;
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send(62, 1));
  ASSERT_TRUE(c.send(52, 2));
  EXPECT_FALSE(c.next().empty());
  EXPECT_FALSE(c.next().empty());
  std::vector<std::string> log = rildsim::requestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "19 101");
  EXPECT_EQ(log[1], "74 102");
}

}  // namespace
