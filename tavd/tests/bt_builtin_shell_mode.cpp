// Bare ATE in a board: echo comes from the AT shell mode in NV (word at 0x120400, MA file
// offset 0x400), which tavd reads from the MA data it loads at start-up. Each case stops
// tavd, writes the mode into the MA file and starts tavd again.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bt_road_util.h"

namespace {

using road_bt::Clock;
using road_bt::Tty;

const std::string kOk = "\r\nOK\r\n";
constexpr const char* kMaFile = "/data/kestrova/nvram/nvram_sysconfig_ma.bin";

bool wait_property(const char* name, const std::string& want) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    char value[PROPERTY_VALUE_MAX] = {0};
    property_get(name, value, "");
    if (want == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool write_shell_mode(uint32_t mode) {
  std::fstream ma(kMaFile, std::ios::in | std::ios::out | std::ios::binary);
  const char bytes[4] = {static_cast<char>(mode & 0xFF), static_cast<char>((mode >> 8) & 0xFF),
                         static_cast<char>((mode >> 16) & 0xFF),
                         static_cast<char>((mode >> 24) & 0xFF)};
  ma.seekp(0x400);
  ma.write(bytes, sizeof(bytes));
  return static_cast<bool>(ma);
}

// Opens /dev/TTYTAV01 of a (re)started tavd: until a bare AT is answered.
bool open_answering(Tty& tty) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    tty.close_device();
    tty.open_device();
    if (tty.ok() && tty.write_all("AT\r") && tty.read_exact(kOk.size(), 1000) == kOk) return true;
  }
  return false;
}

TEST(BuiltinShellMode, BareAteTakesEchoFromTheShellMode) {
  // The MA file exists once tavd has started.
  Tty first("/dev/TTYTAV01");
  ASSERT_TRUE(open_answering(first));
  first.close_device();
  struct {
    uint32_t mode;
    bool echo;
  } cases[] = {{2, true}, {3, false}, {1, false}, {9, false}, {2, true}, {0, false}};
  for (const auto& c : cases) {
    property_set("ctl.stop", "tavd");
    ASSERT_TRUE(wait_property("init.svc.tavd", "stopped"));
    // A stopped tavd leaves its link behind, naming a pseudo-terminal that the next opener of
    // /dev/ptmx may get (another daemon's, answering AT too): without it, the open below
    // waits for the link of the new tavd.
    unlink("/dev/TTYTAV01");
    ASSERT_TRUE(write_shell_mode(c.mode));
    property_set("ctl.start", "tavd");
    Tty tty("/dev/TTYTAV01");
    ASSERT_TRUE(open_answering(tty)) << c.mode;
    // Echo on first, so that a mode giving 0 shows its effect too.
    ASSERT_TRUE(tty.write_all("ATE1\r"));
    ASSERT_EQ(tty.expect(kOk), "");
    ASSERT_TRUE(tty.write_all("ATE\r"));
    ASSERT_EQ(tty.expect("ATE\r" + kOk), "") << c.mode;
    ASSERT_TRUE(tty.write_all("AT\r"));
    EXPECT_EQ(tty.expect(c.echo ? "AT\r" + kOk : kOk), "") << "mode " << c.mode;
  }
}

}  // namespace
