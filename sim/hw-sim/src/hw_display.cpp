#include "hw_display.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

bool Display::setup(const Nodes& nodes) {
  board::FbState st;
  st.xres = setting_u32(nodes, "fb_width", st.xres, 64, 2048);
  st.yres = setting_u32(nodes, "fb_height", st.yres, 64, 2048);
  st.pages = setting_u32(nodes, "fb_pages", st.pages, 1, 2);
  // The board's panel runs at 16 bits per pixel unless set otherwise.
  st.bits_per_pixel = setting_u32(nodes, "fb_bpp", 16, 16, 32) == 32 ? 32 : 16;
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
  board::UniqueFd tty(open(board::kConsolePath, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!tty) ok = false;

  mkdir(board::kInputDir, 0755);
  for (const auto& dev : kInputDevices) {
    unlink(dev.node);
    if (mkfifo(dev.node, 0666) != 0) {
      LOGE("cannot make %s: %s", dev.node, strerror(errno));
      ok = false;
      continue;
    }
    std::ofstream(board::input_name_path(dev.node), std::ios::trunc) << dev.name << "\n";
    board::UniqueFd end(open(dev.node, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!end) {
      ok = false;
      continue;
    }
    fifo_ends_.push_back(std::move(end));
  }
  return ok;
}

}  // namespace hwsim
