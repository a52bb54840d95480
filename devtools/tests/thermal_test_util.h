// Shared by the thermal daemon's tests: the cpu nodes it opens at start, THERMAL uevents sent
// from a root sender in the board, and counting lines of the board's log.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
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

inline void send_uevent(int sender, int temp) {
  std::string msg = "change@/devices/virtual/thermal/thermal_zone0";
  msg += '\0';
  msg += "ACTION=change";
  msg += '\0';
  msg += "THERMAL=" + std::to_string(temp);
  msg += '\0';
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  ASSERT_EQ(sendto(sender, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(msg.size()));
}

// Sends the event until the daemon has taken it (it may not listen yet): taken_log is a line
// the daemon logs for it.
inline void event(int sender, int temp, const std::string& taken_log) {
  size_t before = log_count(taken_log);
  EXPECT_TRUE(board_test::wait_for([&] {
    send_uevent(sender, temp);
    return board_test::wait_for([&] { return log_count(taken_log) > before; }, 300);
  })) << temp;
}

}  // namespace thermal_test
