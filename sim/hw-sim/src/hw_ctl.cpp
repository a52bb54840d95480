// hw-ctl: drives the board's simulated hardware.
//   hw-ctl key CODE [down|up]   press and release a key (or only one edge) on the key device
//   hw-ctl touch X Y [down|up]  a touch at X,Y on the touch device (down, then up by default)
//   hw-ctl shot FILE            writes the page the display shows as a PNG picture
//   hw-ctl pixel X Y            prints the shown pixel at X,Y as RRGGBB (hex)
//   hw-ctl fb                   prints the display's state line
//   hw-ctl sensor TYPE V0 V1 V2 the values the sensors module reports for a sensor type
//   hw-ctl camera inputs N | crop W H | lookup auto|N|fail | dqbuf ok|fail
//                               the simulated camera's answers
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/board_rt.h"
#include "board/devctl.h"

namespace {

const char kKeyNode[] = "/dev/input/event0";
const char kTouchNode[] = "/dev/input/event1";

int usage() {
  fprintf(stderr,
          "usage: hw-ctl key CODE [down|up] | touch X Y [down|up] | shot FILE | pixel X Y | fb |\n"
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

// The page the display shows, as 8-bit R, G, B rows.
struct Shown {
  board::FbState st;
  std::vector<uint8_t> rgb;
};

bool read_shown(Shown* out) {
  if (!board::fb_state_read(board::kFbStatePath, &out->st)) {
    fprintf(stderr, "hw-ctl: no display state at %s\n", board::kFbStatePath);
    return false;
  }
  const board::FbState& st = out->st;
  board::UniqueFd fd(open(board::kFbPath, O_RDONLY | O_CLOEXEC));
  struct stat sb;
  if (!fd || fstat(fd.get(), &sb) != 0 || static_cast<uint64_t>(sb.st_size) < st.mem_size()) {
    fprintf(stderr, "hw-ctl: cannot read %s\n", board::kFbPath);
    return false;
  }
  uint64_t first = static_cast<uint64_t>(st.yoffset) * st.line_length();
  uint64_t len = static_cast<uint64_t>(st.yres) * st.line_length();
  if (first + len > st.mem_size()) return false;
  std::vector<uint8_t> page(len);
  if (pread(fd.get(), page.data(), len, static_cast<off_t>(first)) != static_cast<ssize_t>(len))
    return false;
  out->rgb.resize(static_cast<size_t>(st.xres) * st.yres * 3);
  for (size_t i = 0; i < static_cast<size_t>(st.xres) * st.yres && st.bits_per_pixel == 16; ++i) {
    uint16_t w;  // RGB 5-6-5, little-endian; each part widened to 8 bits
    memcpy(&w, &page[i * 2], 2);
    const unsigned r = (w >> 11) & 0x1f, g = (w >> 5) & 0x3f, b = w & 0x1f;
    out->rgb[i * 3] = static_cast<uint8_t>((r << 3) | (r >> 2));
    out->rgb[i * 3 + 1] = static_cast<uint8_t>((g << 2) | (g >> 4));
    out->rgb[i * 3 + 2] = static_cast<uint8_t>((b << 3) | (b >> 2));
  }
  for (size_t i = 0; i < static_cast<size_t>(st.xres) * st.yres && st.bits_per_pixel == 32; ++i) {
    uint32_t w;
    memcpy(&w, &page[i * 4], 4);
    out->rgb[i * 3] = static_cast<uint8_t>(w >> st.red_offset);
    out->rgb[i * 3 + 1] = static_cast<uint8_t>(w >> st.green_offset);
    out->rgb[i * 3 + 2] = static_cast<uint8_t>(w >> st.blue_offset);
  }
  return true;
}

// Writes the picture to an open file; false when libpng fails.
bool write_png(FILE* f, const Shown& s) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, s.st.xres, s.st.yres, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < s.st.yres; ++y)
    png_write_row(png, &s.rgb[static_cast<size_t>(y) * s.st.xres * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// A failed shot leaves no file behind.
int shot(const char* file) {
  Shown s;
  if (!read_shown(&s)) return 1;
  FILE* f = fopen(file, "wb");
  if (f == nullptr) {
    fprintf(stderr, "hw-ctl: cannot create %s: %s\n", file, strerror(errno));
    return 1;
  }
  bool ok = write_png(f, s);
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    unlink(file);
    fprintf(stderr, "hw-ctl: cannot write %s\n", file);
    return 1;
  }
  return 0;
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
    Shown s;
    if (!read_shown(&s)) return 1;
    long x, y;
    if (!parse_int(argv[2], 0, s.st.xres - 1, &x) || !parse_int(argv[3], 0, s.st.yres - 1, &y))
      return usage();
    const uint8_t* p = &s.rgb[(static_cast<size_t>(y) * s.st.xres + static_cast<size_t>(x)) * 3];
    printf("%02X%02X%02X\n", p[0], p[1], p[2]);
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
