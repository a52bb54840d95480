// Readers of the outside texts and bytes the test items take in: NV image fields, power
// supply node texts, the wave list.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// The 15 IMEI digits of the NV image's 8 bytes, each printed as a decimal number.
void imei_from_nv(const unsigned char nv[8], char* out, size_t size);
// A serial number from up to 32 bytes of the NV image: false when the first byte is not
// printable. The text ends at the first NUL or line feed.
bool sn_from_nv(const char* bytes, size_t n, char* out, size_t size);

// A reading and whether it is valid (0 % or -0.2 °C are valid readings).
struct Reading {
  bool valid = false;
  int value = 0;
};

// Power-supply node texts: status 1 charging, 2 discharging, 4 full, 3 otherwise; health
// 1 good .. 6 cold, 0 other; technology 2 Li-ion, 3 Li-poly, 0 other; a decimal number
// divided by divisor, valid within [lo, hi].
Reading parse_battery_status(const char* text);
Reading parse_battery_health(const char* text);
Reading parse_battery_technology(const char* text);
Reading parse_battery_number(const char* text, int lo, int hi, int divisor);

// The wave files named after the "//AudioWavePlayFile" line of a wave list text.
std::vector<std::string> wave_list_from_text(const std::string& text);
