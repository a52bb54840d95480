// Shared by the thermal daemon's tests: the cpu nodes it opens at start, THERMAL uevents sent
// in the board by board-uevent, and counting lines of the board's log.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/board_test.h"

namespace thermal_test {

inline void make_file(const std::string& path, const std::string& text) {
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
    mkdir(path.substr(0, p).c_str(), 0755);
  std::ofstream(path, std::ios::trunc) << text;
}

// The nodes the daemon needs before it listens.
inline void make_cpu_nodes() {
  make_file("/sys/devices/platform/vexal-hotplug/hotplug/cpus_max", "4\n");
  make_file("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "1200000\n");
  make_file("/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies",
            "312000 624000 1200000\n");
}

inline size_t log_count(const std::string& text) {
  std::string log = board_test::read_file("/dev/log/main");
  size_t n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
  return n;
}

// A THERMAL uevent, sent in the board by board-uevent.
inline void send_uevent(int temp) {
  ASSERT_EQ(0, board_test::run({"board-uevent", "change@/devices/virtual/thermal/thermal_zone0",
                                "ACTION=change", "THERMAL=" + std::to_string(temp)}));
}

// Sends the event until the daemon has taken it (it may not listen yet): taken_log is a line
// the daemon logs for it.
inline void event(int temp, const std::string& taken_log) {
  size_t before = log_count(taken_log);
  EXPECT_TRUE(board_test::wait_for([&] {
    send_uevent(temp);
    return board_test::wait_for([&] { return log_count(taken_log) > before; }, 300);
  })) << temp;
}

}  // namespace thermal_test
