// Log form of AT text: credential parameters are masked in every form a client may send;
// other text is kept as it is.
#include <gtest/gtest.h>

#include <string>

#include "tavd/at_log_mask.h"

namespace {

TEST(AtLogMask, CredentialParametersAreMasked) {
  struct {
    std::string line, logged;
  } cases[] = {
      {"AT+CPIN=\"4826\"\r", "AT+CPIN=***"},
      {"AT+CPIN=\"11223344\",\"5937\"\r", "AT+CPIN=***"},
      {"AT+CPIN2=\"7391\"\r", "AT+CPIN2=***"},
      {"AT+CPWD=\"SC\",\"4826\",\"6482\"\r", "AT+CPWD=***"},
      {"AT+CLCK=\"SC\",1,\"8264\"\r", "AT+CLCK=***"},
      {"AT+CGAUTH=1,1,\"user\",\"pass\"\r", "AT+CGAUTH=***"},
      {"AT+CACM=\"1111\"", "AT+CACM=***"},
      {"AT+CAMM=100,\"1111\"", "AT+CAMM=***"},
      {"AT+CPUC=\"EUR\",\"0.5\",\"1111\"", "AT+CPUC=***"},
      {"AT+CMAR=\"1111\"", "AT+CMAR=***"},
      {"AT+CSIM=26,\"0020000108313233FFFFFFFFFF\"", "AT+CSIM=***"},
      {"at+cpin=4826\r", "at+cpin=***"},  // any case
      // Concatenated: everything from the credential's parameters on is left out.
      {"AT+CMEE=2;+CPIN=\"4826\";+CGMR\r", "AT+CMEE=2;+CPIN=***"},
      {"AT+CLCK=?;+CLCK=\"SC\",2\r", "AT+CLCK=?;+CLCK=***"},
      {"AT+CPIN=", "AT+CPIN=***"},
      // Nothing to mask: read and test forms, other commands, answers, look-alike names.
      {"AT+CPIN?\r", "AT+CPIN?\r"},
      {"AT+CLCK=?\r", "AT+CLCK=?\r"},
      {"AT+CGMR\r", "AT+CGMR\r"},
      {"AT+CPINR=\"SIM PIN\"\r", "AT+CPINR=\"SIM PIN\"\r"},
      {"AT+CPIN\r", "AT+CPIN\r"},
      {"\r\n+CPIN: READY\r\n\r\nOK\r\n", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
      {"\r\n+CLCK: 1\r\n", "\r\n+CLCK: 1\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atiext_log_text(c.line.data(), c.line.size()), c.logged) << c.line;
    std::string out;
    EXPECT_EQ(atiext_log_mask(reinterpret_cast<const uint8_t*>(c.line.data()), c.line.size(), &out),
              c.line != c.logged)
        << c.line;
  }
  EXPECT_EQ(atiext_log_text(nullptr, 4), "");
  EXPECT_FALSE(atiext_log_mask(nullptr, 4, nullptr));
}

}  // namespace
