#include "hw_display.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <android/log.h>

#include "board/devctl.h"

#define LOG_TAG "hw-sim"
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace hwsim {

const std::vector<InputDevice> kInputDevices = {
    {"/dev/input/event0", "hw-sim keys"},
    {"/dev/input/event1", "ft5x06_ts"},
};

namespace {

uint32_t setting_u32(const Nodes& nodes, const char* key, uint32_t def, uint32_t lo, uint32_t hi) {
  std::string v = nodes.setting(key, "");
  if (v.empty()) return def;
  char* end = nullptr;
  unsigned long n = strtoul(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n < lo || n > hi) return def;
  return static_cast<uint32_t>(n);
}

bool option_u32(const char* text, uint32_t lo, uint32_t hi, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long n = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < lo || n > hi) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

bool parse_display_options(int argc, char** argv, DisplayOptions* out) {
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) {
      fprintf(stderr, "hw-sim: %s needs a value\n", opt.c_str());
      return false;
    }
    const char* v = argv[++i];
    bool ok = opt == "-w"   ? option_u32(v, 64, 2048, &out->width)
              : opt == "-h" ? option_u32(v, 64, 2048, &out->height)
              : opt == "-p" ? option_u32(v, 1, 2, &out->pages)
              : opt == "-b" ? option_u32(v, 16, 32, &out->bpp) && (out->bpp == 16 || out->bpp == 32)
                            : false;
    if (opt == "-c") {
      std::string c = v;
      ok = true;
      if (c == "record") out->console = DisplayOptions::Console::Record;
      else if (c == "none") out->console = DisplayOptions::Console::None;
      else if (c == "refuse") out->console = DisplayOptions::Console::Refuse;
      else ok = false;
    }
    if (!ok) {
      fprintf(stderr, "hw-sim: bad option %s %s\n", opt.c_str(), v);
      return false;
    }
  }
  return true;
}

bool Display::setup(const Nodes& nodes, const DisplayOptions& opts) {
  board::FbState st;
  // The board's panel: 720 x 1280, two pages.
  st.xres = 720;
  st.yres = 1280;
  st.pages = 2;
  // Options first, then the settings file, then the defaults.
  st.xres = opts.width ? opts.width : setting_u32(nodes, "fb_width", st.xres, 64, 2048);
  st.yres = opts.height ? opts.height : setting_u32(nodes, "fb_height", st.yres, 64, 2048);
  st.pages = opts.pages ? opts.pages : setting_u32(nodes, "fb_pages", st.pages, 1, 2);
  // The production-test screen takes the line length before its own put of 16 bits per
  // pixel: the panel starts at 16 unless told otherwise.
  uint32_t bpp = opts.bpp ? opts.bpp : setting_u32(nodes, "fb_bpp", 16, 16, 32);
  st.bits_per_pixel = bpp == 32 ? 32 : 16;
  if (st.bits_per_pixel == 32) {
    // Like a one-layout driver: the bytes of a pixel are B, G, R, A.
    st.red_offset = 16;
    st.green_offset = 8;
    st.blue_offset = 0;
    st.transp_offset = 24;
  }
  mkdir("/dev/graphics", 0755);
  bool ok = true;
  // A new file each start: a screen program still mapping the old one keeps its memory.
  unlink(board::kFbPath);
  unlink(board::kFbLayerRecord);
  board::UniqueFd fb(open(board::kFbPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fb || ftruncate(fb.get(), static_cast<off_t>(st.max_mem_size())) != 0) {
    LOGE("cannot make %s: %s", board::kFbPath, strerror(errno));
    ok = false;
  }
  if (!board::fb_state_write(board::kFbStatePath, st)) {
    LOGE("cannot write %s", board::kFbStatePath);
    ok = false;
  }
  unlink(board::kFailRecord);
  unlink(board::kRequestJournal);
  if (opts.console == DisplayOptions::Console::None) {
    unlink(board::kConsolePath);
  } else {
    board::UniqueFd tty(open(board::kConsolePath, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!tty) ok = false;
    if (opts.console == DisplayOptions::Console::Refuse) {
      board::UniqueFd fail(open(board::kFailRecord, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fail || write(fail.get(), "KDSETMODE\n", 10) != 10) ok = false;
    }
  }

  mkdir(board::kInputDir, 0755);
  for (const auto& dev : kInputDevices) {
    // Made under a temporary name and renamed once its name file and hw-sim's own end are
    // there: a device that appears is ready (its open never blocks, its name is answered).
    unlink(dev.node);
    std::string node = dev.node;
    std::string tmp = node.substr(0, node.rfind('/') + 1) + "." + node.substr(node.rfind('/') + 1) + ".new";
    unlink(tmp.c_str());
    // Root only, like the board's input nodes: no other process reads or injects events.
    if (mkfifo(tmp.c_str(), 0660) != 0) {
      LOGE("cannot make %s: %s", dev.node, strerror(errno));
      ok = false;
      continue;
    }
    std::ofstream(board::input_name_path(dev.node), std::ios::trunc) << dev.name << "\n";
    board::UniqueFd end(open(tmp.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!end || rename(tmp.c_str(), dev.node) != 0) {
      LOGE("cannot make %s: %s", dev.node, strerror(errno));
      unlink(tmp.c_str());
      ok = false;
      continue;
    }
    fifo_ends_.push_back(std::move(end));
  }
  return ok;
}

}  // namespace hwsim
