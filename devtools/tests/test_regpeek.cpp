// Register editor against a simulated register-access driver.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "regpeek.h"

using namespace regpeek;

namespace {

// Simulated driver: one register space per kind, a request log and an optional failing address.
struct Driver {
  // One map for every kind of register, keyed by address alone; an address not yet written reads
  // as 0.
  std::map<uint32_t, uint32_t> regs;
  // Request and address, or pin number for GPIO. Interrupted calls are not logged, failing ones
  // are.
  std::vector<std::pair<unsigned long, uint32_t>> calls;
  I2cRecord last_i2c{};
  GpioRecord last_gpio{};
  // Checked for register records only; the default fails nothing unless a test uses that very
  // address.
  uint32_t fail_addr = 0xFFFFFFFF;
  int eintr_left = 0;
};
// Io::ioctl is a plain function pointer without a context argument, so the driver in use is
// reached through a global that run sets.
Driver* g_drv;
std::vector<std::string> g_shell;

int fake_ioctl(int, unsigned long req, void* arg) {
  Driver& d = *g_drv;
  if (d.eintr_left > 0) {
    --d.eintr_left;
    errno = EINTR;
    return -1;
  }
  if (req == kI2cRead || req == kI2cWrite) {
    auto* r = static_cast<I2cRecord*>(arg);
    d.calls.push_back({req, r->addr});
    // Copied before a read fills val, so it holds the record as the tool sent it.
    d.last_i2c = *r;
    if (req == kI2cWrite) d.regs[r->addr] = r->val; else r->val = d.regs[r->addr];
    return 0;
  }
  if (req == kGpioStatus || req == kGpioConfig) {
    auto* g = static_cast<GpioRecord*>(arg);
    d.calls.push_back({req, g->id});
    d.last_gpio = *g;
    if (req == kGpioStatus) { g->mux = 2; g->pull_up = 1; }
    return 0;
  }
  auto* r = static_cast<RegRecord*>(arg);
  d.calls.push_back({req, r->addr});
  if (r->addr == d.fail_addr) {
    errno = EIO;
    return -1;
  }
  // The write request codes are odd and the read codes even, for example 0xC00C7501 and
  // 0x800C7500.
  if (req & 1) d.regs[r->addr] = r->val; else r->val = d.regs[r->addr];
  return 0;
}

int fake_shell(const char* cmd) {
  g_shell.push_back(cmd);
  return 0;
}

struct Session {
  std::string out, err;
};

Session run(Driver& d, const std::string& input) {
  g_drv = &d;
  g_shell.clear();
  // The stream reads the string in place and, opened with r, does not modify it, hence the cast.
  FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char *o = nullptr, *e = nullptr;
  size_t on = 0, en = 0;
  FILE* out = open_memstream(&o, &on);
  FILE* err = open_memstream(&e, &en);
  // fake_ioctl ignores the descriptor, so its number does not matter.
  menu_loop(Io{fake_ioctl, fake_shell, in, out, err}, 3);
  fclose(in);
  // Closing flushes the memory streams and settles o, on, e and en, so the strings are built only
  // after it.
  fclose(out);
  fclose(err);
  Session r{std::string(o, on), std::string(e, en)};
  free(o);
  free(e);
  return r;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(DevtoolsRegpeek, BatchReadStartsAtWordBoundary) {
  Driver d;
  d.regs[0x1008] = 0xABCD;
  // Choice 2, start 0x1002, stop 0x100C, then 0 to leave the menu.
  Session r = run(d, "2\n1002\n100C\n0\n");
  std::vector<uint32_t> addrs;
  for (auto& c : d.calls) addrs.push_back(c.second);
  EXPECT_EQ(addrs, (std::vector<uint32_t>{0x1000, 0x1004, 0x1008, 0x100C}));
  EXPECT_TRUE(has(r.out, "\n --- beign ---\n0x00001000 = 0x00000000\n"));
  EXPECT_TRUE(has(r.out, "0x00001008 = 0x0000abcd\n"));
  EXPECT_TRUE(has(r.out, " --- end ---"));
}

TEST(DevtoolsRegpeek, SetAndClearBit) {
  struct Case {
    const char* input;
    uint32_t after;
  };
  // From 0x11: 0x11 | 0x08 is 0x19 and 0x11 & ~0x01 is 0x10; 256 % 256 is bit 0 again.
  const Case cases[] = {
      {"4\n20\n3\n0\n", 0x19},    // set bit 3
      {"5\n20\n0\n0\n", 0x10},    // clear bit 0
      {"4\n20\n40\n0\n", 0x11},   // bit 40: mask 0, written back unchanged
      {"5\n20\n256\n0\n", 0x10},  // bit number taken modulo 256
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Driver d;
    d.regs[0x20] = 0x11;
    Session r = run(d, c.input);
    EXPECT_EQ(d.regs[0x20], c.after);
    EXPECT_TRUE(has(r.out, "before: reg 0x00000020 = 0x00000011\n"));
    char after[64];
    snprintf(after, sizeof(after), "after: reg 0x00000020 = 0x%.8x\n", c.after);
    EXPECT_TRUE(has(r.out, after));
  }
}

TEST(DevtoolsRegpeek, WriteThenReadBackAndEintrRepeats) {
  Driver d;
  d.eintr_left = 2;
  Session r = run(d, "7\n3a\n5c\n0\n");
  EXPECT_EQ(d.regs[0x3a], 0x5cu);
  // The two interrupted attempts are not in the log, so the write comes first.
  EXPECT_EQ(d.calls[0].first, kPmicWrite);
  EXPECT_TRUE(has(r.out, "PMIC reg 0x3a = 0x5c\n"));
}

TEST(DevtoolsRegpeek, FailingRequestStopsBatchAndReports) {
  Driver d;
  d.fail_addr = 0x12;
  Session r = run(d, "11\n10\n20\n0\n");
  // 0x10 and 0x11 succeed and 0x12 fails; 0x13 to 0x20 are not tried.
  EXPECT_EQ(d.calls.size(), 3u);
  EXPECT_TRUE(has(r.err, "error 5, "));
  EXPECT_TRUE(has(r.out, "Please select test case: "));  // back at the menu
}

TEST(DevtoolsRegpeek, I2cFlags) {
  EXPECT_EQ(i2c_flags(8, 8), 0x10100u);
  EXPECT_EQ(i2c_flags(16, 16), 0x20200u);
  EXPECT_EQ(i2c_flags(24, 32), 0x10100u);
  Driver d;
  d.regs[0x44] = 0x7;
  // Answers in prompt order: adapter 1, device 0x50, address width 16, address 0x44, value width
  // 8.
  Session r = run(d, "12\n1\n50\n16\n44\n8\n0\n");
  EXPECT_EQ(d.last_i2c.adapter_nr, 1u);
  EXPECT_EQ(d.last_i2c.device_addr, 0x50u);
  EXPECT_EQ(d.last_i2c.flag, 0x10200u);
  EXPECT_TRUE(has(r.out, "I2C_1: device(0x0050) reg 0x00000044 = 0x00000007 \n"));
}

TEST(DevtoolsRegpeek, GpioBatchLimits) {
  Driver d;
  Session r = run(d, "16\n250\n7\n0\n");
  // 250 + 7 passes 256, so no request is sent at all; 250 + 6 below ends at pin 255.
  EXPECT_TRUE(d.calls.empty());
  EXPECT_TRUE(has(r.out, "Please input the valid ID and cnt value!"));
  Driver ok;
  r = run(ok, "16\n250\n6\n0\n");
  ASSERT_EQ(ok.calls.size(), 6u);
  EXPECT_EQ(ok.calls.front().second, 250u);
  EXPECT_EQ(ok.calls.back().second, 255u);
  EXPECT_TRUE(has(r.out, "num 255,MUX value = 2\npull_down: disable\npull_up: enable\n"));
  EXPECT_EQ(g_shell.back(), "echo 255 > /sys/class/gpio/unexport");
}

TEST(DevtoolsRegpeek, GpioWrite) {
  Driver d;
  // Pin 12, mux 2, pull 1, direction 1 for out, level 0, then 0 to leave the menu.
  run(d, "17\n12\n2\n1\n1\n0\n0\n");
  EXPECT_EQ(d.last_gpio.id, 12u);
  EXPECT_EQ(d.last_gpio.mux, 2u);
  EXPECT_EQ(d.last_gpio.pull, 1u);
  EXPECT_EQ(g_shell, (std::vector<std::string>{"echo 12 > /sys/class/gpio/export",
                                                "echo out > /sys/class/gpio/gpio12/direction",
                                                "echo 0 > /sys/class/gpio/gpio12/value",
                                                "echo 12 > /sys/class/gpio/unexport"}));
  Driver big;
  Session r = run(big, "17\n256\n0\n");
  EXPECT_TRUE(big.calls.empty());
  EXPECT_TRUE(has(r.out, "Please input the valid ID value!"));
}

TEST(DevtoolsRegpeek, BadInputAndEndOfInput) {
  Driver d;
  // xyz reads as 0, the exit choice, so the loop ends there and the 1 is not read.
  Session r = run(d, "99\nxyz\n1\n");  // unknown choice, junk, then input ends mid-prompt
  EXPECT_TRUE(has(r.out, "Invalid input !"));
  EXPECT_TRUE(has(r.out, "*** Kestrova Register editor tools ***\n0: Exit\n"));
}

}  // namespace
