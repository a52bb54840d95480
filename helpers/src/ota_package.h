// Checks of the OTA package name and the recovery command record.
#pragma once

#include <cstddef>

namespace helpers {

constexpr size_t kOtaPathMax = 108;       // "/data/ota/" and the file name
constexpr size_t kRecoveryFieldLen = 150;  // command text, zero filled

// True when path up to its first '_' (or its end) equals prefix exactly.
bool ota_prefix_matches(const char* path, const char* prefix);

// Fills field (kRecoveryFieldLen bytes) with "--update_package=" and path, zero filled,
// and puts a line feed behind it at field[kRecoveryFieldLen]. False when the text does not fit.
bool ota_build_command(const char* path, char (&record)[kRecoveryFieldLen + 1]);

}  // namespace helpers
