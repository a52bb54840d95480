// Register editor: menu-driven reads and writes through the register-access driver.
#pragma once

#include <cstdint>
#include <cstdio>

namespace regpeek {

constexpr unsigned long kRegRead = 0x800C7500;
constexpr unsigned long kRegWrite = 0xC00C7501;
constexpr unsigned long kPmicRead = 0x800C7502;
constexpr unsigned long kPmicWrite = 0xC00C7503;
constexpr unsigned long kCodecRead = 0x800C7504;
constexpr unsigned long kCodecWrite = 0xC00C7505;
constexpr unsigned long kI2cRead = 0x80147506;
constexpr unsigned long kI2cWrite = 0xC0147507;
constexpr unsigned long kGpioStatus = 0x801C7508;
constexpr unsigned long kGpioConfig = 0x801C7509;

// Records exchanged with the driver.
struct RegRecord {
  uint32_t addr;
  uint32_t reserved;  // always 0
  uint32_t val;
};
static_assert(sizeof(RegRecord) == 12, "driver register record");

struct I2cRecord {
  uint32_t adapter_nr;
  uint32_t device_addr;
  uint32_t addr;
  uint32_t val;
  uint32_t flag;
};
static_assert(sizeof(I2cRecord) == 20, "driver I2C record");

struct GpioRecord {
  uint32_t id;
  uint32_t pull_up;
  uint32_t pull_down;
  uint32_t reserved1[2];
  uint32_t mux;
  uint32_t pull;
};
static_assert(sizeof(GpioRecord) == 28, "driver GPIO record");

// The driver call and the shell runner; tests put a simulated driver here.
struct Io {
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*shell)(const char* command);
  FILE* in;
  FILE* out;
  FILE* err;
};

// The menu loop on an open driver descriptor, until choice 0 or the end of input.
void menu_loop(const Io& io, int fd);

// I2C flags for the typed widths.
uint32_t i2c_flags(int addr_width, int val_width);

}  // namespace regpeek
