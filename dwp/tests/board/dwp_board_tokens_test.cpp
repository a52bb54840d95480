// The first client requests after dwps starts carry the tokens 101 and 102; the data call list
// dwps asks for itself at its RIL connection takes a token of its own.
#include <gtest/gtest.h>
#include <rildsim/ctl.h>

#include "board_client.h"

namespace {

TEST(DwpBoardTokens, FirstTokensAre101And102) {
  ASSERT_TRUE(dwptest::waitRilConnected());
  ASSERT_TRUE(dwptest::waitFor([] {
    for (const auto& l : rildsim::requestLog())
      if (l == "57 -1") return true;
    return false;
  }));
  dwptest::Client c;
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send(62, 1));
  ASSERT_TRUE(c.send(52, 2));
  EXPECT_FALSE(c.next().empty());
  EXPECT_FALSE(c.next().empty());
  std::vector<std::string> log;
  size_t own = 0;
  for (const auto& l : rildsim::requestLog()) {
    if (l == "57 -1") ++own;
    else log.push_back(l);
  }
  EXPECT_EQ(own, 1u);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "19 101");
  EXPECT_EQ(log[1], "74 102");
}

}  // namespace
