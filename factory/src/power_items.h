// The battery and charging item (id 40), the SD card item (id 71) and the power-supply
// readers (the battery capacity also feeds the status text).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "item_parsers.h"


struct PowerPaths {
  std::string battery = "/sys/class/power_supply/battery/";
  std::string block = "/dev/block/";
  std::string sd_mount = "/data/sdcard_test";
};
PowerPaths& power_paths();

// Status 1 charging, 2 discharging, 4 full, 3 otherwise; voltage in mV; health 0..6;
// capacity in %; temperature in tenths of °C; technology 2 Li-ion, 3 Li-poly, 0 other.
Reading battery_status();
Reading battery_voltage();
Reading battery_health();
Reading battery_capacity();
Reading battery_temperature();
Reading battery_technology();

// The battery text of one refresh; *charging tells whether the battery charges.
std::string battery_text(bool* charging, bool charge_passed);

int battery_init();
int sdcard_init();

// The SD card item's worker steps, for tests: card detection, sizes and the write-read check.
bool sd_card_present();
std::string sd_size_text(uint64_t bytes);
bool sd_write_read_check(const std::string& path);
