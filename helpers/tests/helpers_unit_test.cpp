// The OTA name check and command record, and the UART relay datagram parser.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ota_package.h"
#include "uart_datagram.h"

namespace {

// The part of the path before its first '_' must equal the prefix exactly:
// "/data/ota/A10_full.zip" is cut to "/data/ota/A10", which differs from "/data/ota/A1" although
// it begins with it.
TEST(OtaPackage, PrefixUpToFirstUnderscore) {
  struct Case {
    const char* path;
    const char* prefix;
    bool match;
  } cases[] = {
      {"/data/ota/A1_full.zip", "/data/ota/A1", true},
      {"/data/ota/A10_full.zip", "/data/ota/A1", false},
      {"/data/ota/A1_x_y", "/data/ota/A1", true},
      {"/data/ota/A1", "/data/ota/A1", true},  // no '_': the whole path is compared
      {"/data/ota/A1full.zip", "/data/ota/A1", false},
      {"/data/ota/B1_full.zip", "/data/ota/A1", false},
      {"", "/data/ota/A1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::ota_prefix_matches(c.path, c.prefix), c.match) << c.path;
}

TEST(OtaPackage, CommandRecordZeroFilledOrRefused) {
  // One byte more than the field, for the newline that follows it.
  char rec[helpers::kRecoveryFieldLen + 1];
  ASSERT_TRUE(helpers::ota_build_command("/data/ota/A1_full.zip", rec));
  std::string want = "--update_package=/data/ota/A1_full.zip";
  EXPECT_EQ(std::string(rec, want.size()), want);
  // The array starts uninitialised, so these zeros can only come from the builder.
  for (size_t i = want.size(); i < helpers::kRecoveryFieldLen; ++i) ASSERT_EQ(rec[i], 0) << i;
  EXPECT_EQ(rec[helpers::kRecoveryFieldLen], '\n');
  // The longest path still fits (17 + 108 < 150); a longer text is refused, not cut.
  std::string longest = "/data/ota/" + std::string(98, 'x');
  EXPECT_TRUE(helpers::ota_build_command(longest.c_str(), rec));
  // 17 + 133 = 150 leaves no room for a terminating zero within the 150 bound.
  std::string too_long(133, 'x');
  EXPECT_FALSE(helpers::ota_build_command(too_long.c_str(), rec));
}

// The address is the text before the first ':', so later colons belong to the payload, which may
// be empty; the colon itself is required.
TEST(UartDatagram, TargetAddress) {
  struct Case {
    const char* text;
    const char* addr;  // nullptr: refused
  } cases[] = {
      {"192.168.1.5:hello", "192.168.1.5"},
      {"10.0.0.6:a:b", "10.0.0.6"},
      {"10.0.0.6", nullptr},
      {"10.0.0.6:", "10.0.0.6"},
      {"0.0.0.0:x", nullptr},
      {"255.255.255.255:x", nullptr},
      {":x", nullptr},
      {"", nullptr},
      {"host:x", nullptr},
      {"1.2.3.4.5:x", nullptr},
      {"192.168.001.005:x", nullptr},
      {"1111111111111111111:x", nullptr},
  };
  for (const auto& c : cases) {
    in_addr a{};
    bool ok = helpers::uart_target(c.text, strlen(c.text), &a);
    EXPECT_EQ(ok, c.addr != nullptr) << c.text;
    // A wrongly accepted text has already failed above and has no address to compare with.
    if (ok && c.addr) {
      char text[INET_ADDRSTRLEN];
      // Converting back to text checks the stored address independently of the host's byte order.
      EXPECT_STREQ(inet_ntop(AF_INET, &a, text, sizeof(text)), c.addr);
    }
  }
}

TEST(UartDatagram, ForwardedCommandFitsOrIsRefused) {
  char out[helpers::kUartMsgMax + 1];
  const char msg[] = "192.168.1.5:hello";
  int n = helpers::uart_build_command(msg, strlen(msg), out, helpers::kUartMsgMax);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "AT^UARTSEND=\"192.168.1.5:hello\"\r\n");
  // The wrapper adds 13 characters before the message and 3 after it, so 1008 + 16 = 1024 exactly
  // fills the limit.
  std::string fits(1008, 'a');
  EXPECT_EQ(helpers::uart_build_command(fits.data(), fits.size(), out, helpers::kUartMsgMax), 1024);
  // The terminator lies beyond the limit passed in, so the buffer must be one byte larger than
  // that limit.
  EXPECT_EQ(out[1024], '\0');
  std::string too_long(1009, 'a');
  EXPECT_EQ(helpers::uart_build_command(too_long.data(), too_long.size(), out, helpers::kUartMsgMax), -1);
}

}  // namespace
