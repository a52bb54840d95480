// Test fixture of the NV manager: a temporary NV root with the board's folders, a private
// modem NV cache, properties in memory and the NV log captured.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <tav/tav_mdm.h>
#include <tavd_nv/tp_nvram.h>
#include <tavd_nv/tp_nvram_test.h>

namespace nvtest {

using Bytes = std::vector<uint8_t>;

// Deterministic content of n bytes for seed.
Bytes pattern(size_t n, uint32_t seed);

class NvFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Board path -> host path under the temporary root.
  std::string host(const char* board_path) const { return root_ + board_path; }
  void put_file(const char* board_path, const Bytes& bytes) const;
  Bytes get_file(const char* board_path) const;
  bool exists(const char* board_path) const;
  void remove_file(const char* board_path) const;

  // Logged texts containing needle.
  size_t log_count(const std::string& needle) const;
  std::string log_text() const;
  void clear_log();

  static std::string prop(const std::string& key);
  static void set_prop(const std::string& key, const std::string& value);

  const uint8_t* cache() const { return cache_.data(); }
  // Stops the manager started by a test (MA backed up to BA).
  void stop_manager();

  std::string root_;
  std::vector<uint8_t> cache_;
};

}  // namespace nvtest
