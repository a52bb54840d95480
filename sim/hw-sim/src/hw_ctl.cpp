// hw-ctl: drives the board's simulated hardware.
//   hw-ctl key CODE [down|up]   press and release a key (or only one edge) on the key device
//   hw-ctl touch X Y [down|up]  a touch at X,Y on the touch device (down, then up by default)
//   hw-ctl shot FILE            writes the page the display shows as a PNG picture
//   hw-ctl pixel X Y            prints the shown pixel at X,Y as RRGGBB (hex)
//   hw-ctl fb                   prints the display's state line
//   hw-ctl event N TYPE CODE VALUE...  raw events (triplets) on /dev/input/eventN, one write
//   hw-ctl fail REQUEST on|off  makes a device request fail (EIO) or work again
//   hw-ctl log                  prints the journal of device requests on the simulated nodes
//   hw-ctl shots DIR|off        hw-sim writes a PNG of the shown page into DIR at every flip
//   hw-ctl rtc                  prints the real-time clock's time and wake alarm
//   hw-ctl sensor TYPE V0 V1 V2 the values the sensors module reports for a sensor type
//   hw-ctl camera inputs N | crop W H | lookup auto|N|fail | dqbuf ok|fail
//                               the simulated camera's answers
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

#include "board/board_rt.h"
#include "board/devctl.h"
#include "hw_shot.h"
#include "hw_shots.h"
#include "board/rtc_sim.h"

namespace {

const char kKeyNode[] = "/dev/input/event0";
const char kTouchNode[] = "/dev/input/event1";

int usage() {
  fprintf(stderr,
          "usage: hw-ctl key CODE [down|up] | touch X Y [down|up] | shot FILE | pixel X Y | fb | rtc |\n"
          "       event N TYPE CODE VALUE... | fail REQUEST on|off | log | shots DIR|off |\n"
          "       sensor TYPE V0 V1 V2 | camera inputs N | camera crop W H |\n"
          "       camera lookup auto|N|fail | camera dqbuf ok|fail\n");
  return 2;
}

bool parse_int(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

void add(std::vector<input_event>* evs, int type, int code, int value) {
  input_event ev;
  memset(&ev, 0, sizeof ev);
  ev.type = static_cast<uint16_t>(type);
  ev.code = static_cast<uint16_t>(code);
  ev.value = value;
  evs->push_back(ev);
}

// Writes the events in one write, so they arrive together and never interleave with another
// writer's.
int send(const char* node, const std::vector<input_event>& evs) {
  board::UniqueFd fd(open(node, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    fprintf(stderr, "hw-ctl: cannot open %s: %s\n", node, strerror(errno));
    return 1;
  }
  size_t len = evs.size() * sizeof(input_event);
  if (write(fd.get(), evs.data(), len) != static_cast<ssize_t>(len)) {
    fprintf(stderr, "hw-ctl: cannot write %s: %s\n", node, strerror(errno));
    return 1;
  }
  return 0;
}

// A failed shot leaves no file behind.
int shot(const char* file) {
  hwsim::Shown s;
  if (!hwsim::read_shown(&s)) return 1;
  FILE* f = fopen(file, "wb");
  if (f == nullptr) {
    fprintf(stderr, "hw-ctl: cannot create %s: %s\n", file, strerror(errno));
    return 1;
  }
  bool ok = hwsim::write_png(f, s);
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    unlink(file);
    fprintf(stderr, "hw-ctl: cannot write %s\n", file);
    return 1;
  }
  return 0;
}

// A small text file (the fail list); empty when missing.
std::string board_read_small(const char* path) {
  board::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buf[1024];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

// Sensor values for the sensors module: written beside and renamed over, so a reader never
// sees half a line.
int set_sensor(char** argv) {
  long type;
  if (!parse_int(argv[0], 1, 64, &type)) return usage();
  char line[128];
  float v[3];
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    v[i] = strtof(argv[1 + i], &end);
    if (end == argv[1 + i] || *end != '\0') return usage();
  }
  snprintf(line, sizeof line, "%.6f %.6f %.6f\n", v[0], v[1], v[2]);
  mkdir("/data/board", 0755);
  mkdir("/data/board/sensors", 0755);
  std::string path = "/data/board/sensors/" + std::to_string(type);
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "we");
  if (f == nullptr) {
    fprintf(stderr, "hw-ctl: cannot create %s: %s\n", tmp.c_str(), strerror(errno));
    return 1;
  }
  bool ok = fputs(line, f) >= 0;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    fprintf(stderr, "hw-ctl: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

// One camera setting, one file: written beside and renamed over.
bool put_setting(const std::string& dir, const std::string& key, const std::string& value) {
  mkdir("/data/board", 0755);
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + key, tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "we");
  if (f == nullptr) return false;
  bool ok = fprintf(f, "%s\n", value.c_str()) > 0;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

int set_camera(int argc, char** argv) {
  const std::string dir = "/data/board/camera";
  std::string what = argc > 0 ? argv[0] : "";
  long v, h;
  bool ok = false;
  if (what == "inputs" && argc == 2 && parse_int(argv[1], 0, 16, &v)) {
    ok = put_setting(dir, "inputs", std::to_string(v));
  } else if (what == "crop" && argc == 3 && parse_int(argv[1], 16, 4096, &v) && parse_int(argv[2], 16, 4096, &h)) {
    ok = put_setting(dir, "crop_width", std::to_string(v)) && put_setting(dir, "crop_height", std::to_string(h));
  } else if (what == "lookup" && argc == 2) {
    std::string a = argv[1];
    if (a != "auto" && a != "fail" && !parse_int(argv[1], -16, 16, &v)) return usage();
    ok = put_setting(dir, "lookup", a);
  } else if (what == "dqbuf" && argc == 2 && (std::string(argv[1]) == "ok" || std::string(argv[1]) == "fail")) {
    ok = put_setting(dir, "dqbuf", argv[1]);
  } else {
    return usage();
  }
  if (!ok) fprintf(stderr, "hw-ctl: cannot write the camera setting\n");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "sensor") return argc == 6 ? set_sensor(argv + 2) : usage();
  if (cmd == "camera") return set_camera(argc - 2, argv + 2);
  if (cmd == "key" && (argc == 3 || argc == 4)) {
    long code;
    if (!parse_int(argv[2], 0, KEY_MAX, &code)) return usage();
    std::string edge = argc == 4 ? argv[3] : "";
    if (!edge.empty() && edge != "down" && edge != "up") return usage();
    std::vector<input_event> evs;
    if (edge != "up") {
      add(&evs, EV_KEY, static_cast<int>(code), 1);
      add(&evs, EV_SYN, SYN_REPORT, 0);
    }
    if (edge != "down") {
      add(&evs, EV_KEY, static_cast<int>(code), 0);
      add(&evs, EV_SYN, SYN_REPORT, 0);
    }
    return send(kKeyNode, evs);
  }
  if (cmd == "touch" && (argc == 4 || argc == 5)) {
    long x, y;
    if (!parse_int(argv[2], 0, 65535, &x) || !parse_int(argv[3], 0, 65535, &y)) return usage();
    std::string edge = argc == 5 ? argv[4] : "";
    if (!edge.empty() && edge != "down" && edge != "up") return usage();
    std::vector<input_event> evs;
    if (edge != "up") {
      add(&evs, EV_ABS, ABS_MT_TRACKING_ID, 1);
      add(&evs, EV_ABS, ABS_MT_POSITION_X, static_cast<int>(x));
      add(&evs, EV_ABS, ABS_MT_POSITION_Y, static_cast<int>(y));
      add(&evs, EV_KEY, BTN_TOUCH, 1);
      add(&evs, EV_SYN, SYN_REPORT, 0);
    }
    if (edge != "down") {
      add(&evs, EV_ABS, ABS_MT_TRACKING_ID, -1);
      add(&evs, EV_KEY, BTN_TOUCH, 0);
      add(&evs, EV_SYN, SYN_REPORT, 0);
    }
    return send(kTouchNode, evs);
  }
  if (cmd == "shot" && argc == 3) return shot(argv[2]);
  if (cmd == "pixel" && argc == 4) {
    hwsim::Shown s;
    if (!hwsim::read_shown(&s)) return 1;
    long x, y;
    if (!parse_int(argv[2], 0, s.st.xres - 1, &x) || !parse_int(argv[3], 0, s.st.yres - 1, &y))
      return usage();
    const uint8_t* p = &s.rgb[(static_cast<size_t>(y) * s.st.xres + static_cast<size_t>(x)) * 3];
    printf("%02X%02X%02X\n", p[0], p[1], p[2]);
    return 0;
  }
  if (cmd == "event" && argc >= 6 && (argc - 3) % 3 == 0) {
    long dev;
    if (!parse_int(argv[2], 0, 31, &dev)) return usage();
    std::vector<input_event> evs;
    for (int i = 3; i + 2 < argc; i += 3) {
      long type, code, value;
      if (!parse_int(argv[i], 0, 0xFFFF, &type) || !parse_int(argv[i + 1], 0, 0xFFFF, &code) ||
          !parse_int(argv[i + 2], INT32_MIN, INT32_MAX, &value))
        return usage();
      add(&evs, static_cast<int>(type), static_cast<int>(code), static_cast<int>(value));
    }
    // One write of at most PIPE_BUF bytes arrives whole, never mixed with another writer's.
    if (evs.size() * sizeof(input_event) > PIPE_BUF) {
      fprintf(stderr, "hw-ctl: at most %zu events in one write\n", PIPE_BUF / sizeof(input_event));
      return 2;
    }
    return send(("/dev/input/event" + std::to_string(dev)).c_str(), evs);
  }
  if (cmd == "fail" && argc == 4) {
    std::string name = argv[2], state = argv[3];
    if (!board::request_name_known(name) || (state != "on" && state != "off")) return usage();
    std::string text = board_read_small(board::kFailRecord), out;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
      if (!l.empty() && l != name) out += l + "\n";
    if (state == "on") out += name + "\n";
    std::string tmp = std::string(board::kFailRecord) + ".tmp";
    board::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || write(fd.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size()) ||
        rename(tmp.c_str(), board::kFailRecord) != 0) {
      fprintf(stderr, "hw-ctl: cannot write %s\n", board::kFailRecord);
      return 1;
    }
    return 0;
  }
  if (cmd == "shots" && argc == 3) {
    std::string dir = argv[2];
    if (dir == "off") return unlink(hwsim::kShotsDirFile) == 0 || errno == ENOENT ? 0 : 1;
    struct stat st;
    if (dir.empty() || dir[0] != '/' || dir.size() >= PATH_MAX - 32 || dir.find('\n') != std::string::npos ||
        stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "hw-ctl: %s is not a folder (an absolute path)\n", dir.c_str());
      return 2;
    }
    std::string line = dir + "\n";
    std::string tmp = std::string(hwsim::kShotsDirFile) + ".tmp";
    board::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        rename(tmp.c_str(), hwsim::kShotsDirFile) != 0)
      return 1;
    return 0;
  }
  if (cmd == "log" && argc == 2) {
    board::UniqueFd fd(open(board::kRequestJournal, O_RDONLY | O_CLOEXEC));
    char buf[4096];
    for (ssize_t n; fd && (n = read(fd.get(), buf, sizeof buf)) > 0;)
      if (fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) return 1;
    return 0;
  }
  if (cmd == "rtc" && argc == 2) {
    board::RtcState st;
    if (!board::rtc_state_read(board::kRtcStatePath, &st)) {
      fprintf(stderr, "hw-ctl: no clock state in %s\n", board::kRtcStatePath);
      return 1;
    }
    auto show = [](int64_t t) {
      time_t s = static_cast<time_t>(t);
      tm x{};
      gmtime_r(&s, &x);
      char buf[32];
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &x);
      return std::string(buf);
    };
    printf("time %s\nalarm %s %s\n", show(st.now(board::mono_now_ms())).c_str(), st.alarm_enabled ? "on" : "off",
           show(st.alarm_time).c_str());
    return 0;
  }
  if (cmd == "fb" && argc == 2) {
    board::FbState st;
    if (!board::fb_state_read(board::kFbStatePath, &st)) return 1;
    fputs(board::fb_state_format(st).c_str(), stdout);
    return 0;
  }
  return usage();
}
