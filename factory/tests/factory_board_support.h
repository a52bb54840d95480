// Driving the factory application in a board: its log, the shown screen and hw-ctl keys.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/board_test.h"

extern char** environ;

namespace factory_test {

inline size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

inline size_t log_count(const std::string& text) {
  return occurrences(board_test::read_file("/dev/log/main"), text);
}

// Waits until the log holds the text more often than `before` times.
inline bool wait_log(const std::string& text, size_t before) {
  return board_test::wait_for([&] { return log_count(text) > before; });
}

// The shown pixel as RRGGBB, "" when hw-ctl fails.
inline std::string pixel(int x, int y) {
  std::string out;
  if (board_test::run({"hw-ctl", "pixel", std::to_string(x), std::to_string(y)}, &out) != 0) return "";
  return out.substr(0, 6);
}

inline bool key(int code) { return board_test::run({"hw-ctl", "key", std::to_string(code)}) == 0; }

// Presses a key and waits until the log shows then_log once more; false when either fails.
inline bool pressed(int code, const std::string& then_log) {
  size_t before = log_count(then_log);
  return key(code) && wait_log(then_log, before);
}

// The same as test assertions.
inline void press(int code, const std::string& then_log) {
  size_t before = log_count(then_log);
  ASSERT_EQ(board_test::run({"hw-ctl", "key", std::to_string(code)}), 0);
  ASSERT_TRUE(wait_log(then_log, before)) << "after key " << code << ": no \"" << then_log << "\"";
}

// The lines of a text that hold `part`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.find(part) != std::string::npos) out.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The log's lines that hold `part`, one string (for failure messages).
inline std::string log_lines_with(const std::string& part) {
  std::string out;
  for (const std::string& line : lines_with(board_test::read_file("/dev/log/main"), part)) out += line + "\n";
  return out;
}

// An empty iw call record and no joined access point; the scan report given (the folder made).
inline void wifi_fixture(const std::string& scan) {
  mkdir("/data/board/wifi", 0755);
  board_test::write_file("/data/board/wifi/scan.txt", scan);
  unlink("/data/board/wifi/connected");
  board_test::write_file("/data/board/iw", "");
}

// The keys the tester uses.
constexpr int kDown = 108, kPower = 116, kBack = 158, kHome = 102, kMenu = 139;

// The factory program started in the board, killed at the end of the test if still running.
class FactoryProcess {
 public:
  ~FactoryProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts the program and waits until its top menu runs.
  bool start(const char* path, char** env = environ) {
    size_t runs = log_count("[VRSK] itemview_run");
    const char* argv[] = {path, nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), env) != 0) return false;
    return wait_log("[VRSK] itemview_run", runs);
  }
  // Waits for the program's end: its exit status, or -1.
  int wait_exit() {
    int status = -1;
    if (!board_test::wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60000)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// One access point of the iw stand-in's scan report.
inline std::string access_point(const std::string& bssid, const std::string& ssid, bool privacy) {
  return "BSS " + bssid + "  (on wlan0)\n\tfreq: 2437\n\tcapability: ESS " + (privacy ? "Privacy " : "") +
         "ShortSlotTime (0x0411)\n\tsignal: -45.00 dBm\n\tSSID: " + ssid + "\n\tDS Parameter set: channel 6\n";
}

// What the sensors module reports for a sensor type.
inline bool sensor(int type, const char* v0, const char* v1, const char* v2) {
  return board_test::run({"hw-ctl", "sensor", std::to_string(type), v0, v1, v2}) == 0;
}

// Two cameras, a 640 x 480 crop, the lookup answered by the device, frames delivered.
inline bool camera_defaults() {
  for (const char* a : {"inputs 2", "crop 640 480", "lookup auto", "dqbuf ok"}) {
    std::vector<std::string> argv = {"hw-ctl", "camera"};
    std::istringstream in(a);
    for (std::string w; in >> w;) argv.push_back(w);
    if (board_test::run(argv) != 0) return false;
  }
  return true;
}

// The camera picture's red corner mark.
inline bool red(const std::string& rgb) {
  return rgb.size() == 6 && rgb.substr(0, 2) == "FF" && rgb.substr(2, 4) < "2020";
}

}  // namespace factory_test
