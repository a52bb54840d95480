#include "board/devctl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
// After net/if.h: the kernel header then leaves out what libc already gave.
#include <linux/wireless.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "board/board_rt.h"
#include "board/rtc_sim.h"
#include "board/video.h"

namespace board {

namespace {

std::string fd_path(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Runs fn on the state under an exclusive lock of the state file; writes it back when fn
// says it changed it. Returns fn's result, or -1/ENODEV without a state file.
template <class Fn>
int with_state(Fn fn) {
  UniqueFd fd(open(kFbStatePath, O_RDWR | O_CLOEXEC));
  if (!fd) {
    errno = ENODEV;
    return -1;
  }
  flock(fd.get(), LOCK_EX);
  char buf[512];
  ssize_t n = pread(fd.get(), buf, sizeof buf - 1, 0);
  FbState st;
  if (n <= 0 || !fb_state_parse(std::string(buf, static_cast<size_t>(n)), &st)) {
    errno = EIO;
    return -1;
  }
  bool changed = false;
  int rc = fn(st, changed);
  if (changed) {
    // The new line over the old, then the file cut to it: a process killed in between (the
    // lock goes with it) leaves a whole line, never an empty file.
    std::string text = fb_state_format(st);
    if (pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) {
      errno = EIO;
      return -1;
    }
  }
  return rc;
}

int fb_request(unsigned long request, void* arg) {
  switch (request) {
    case FBIOGET_VSCREENINFO:
      return with_state([&](FbState& st, bool&) {
        auto* v = static_cast<fb_var_screeninfo*>(arg);
        memset(v, 0, sizeof *v);
        v->xres = v->xres_virtual = st.xres;
        v->yres = st.yres;
        v->yres_virtual = st.yres * st.pages;
        v->yoffset = st.yoffset;
        v->bits_per_pixel = st.bits_per_pixel;
        if (st.bits_per_pixel == 16) {
          v->red = {11, 5, 0};
          v->green = {5, 6, 0};
          v->blue = {0, 5, 0};
          v->transp = {0, 0, 0};
        } else {
          v->red = {st.red_offset, 8, 0};
          v->green = {st.green_offset, 8, 0};
          v->blue = {st.blue_offset, 8, 0};
          v->transp = {st.transp_offset, 8, 0};
        }
        return 0;
      });
    case FBIOPUT_VSCREENINFO:
    case FBIOPAN_DISPLAY:
      return with_state([&](FbState& st, bool& changed) {
        const auto* v = static_cast<const fb_var_screeninfo*>(arg);
        // The simulated panel has a fixed size; its pixels are 16 (RGB 5-6-5) or 32 bits.
        if ((v->bits_per_pixel != 16 && v->bits_per_pixel != 32) ||
            v->yoffset + st.yres > st.yres * st.pages ||
            v->red.offset > 24 || v->green.offset > 24 || v->blue.offset > 24) {
          errno = EINVAL;
          return -1;
        }
        if (request == FBIOPUT_VSCREENINFO) {
          st.bits_per_pixel = v->bits_per_pixel;
        }
        if (request == FBIOPUT_VSCREENINFO && v->bits_per_pixel == 32) {
          // One pixel layout at 32 bits, whatever was asked (as the panel's driver does):
          // the bytes B, G, R, A.
          st.red_offset = 16;
          st.green_offset = 8;
          st.blue_offset = 0;
          st.transp_offset = 24;
        }
        st.yoffset = v->yoffset;
        ++st.pans;
        changed = true;
        return 0;
      });
    case FBIOGET_FSCREENINFO:
      return with_state([&](FbState& st, bool&) {
        auto* f = static_cast<fb_fix_screeninfo*>(arg);
        memset(f, 0, sizeof *f);
        snprintf(f->id, sizeof f->id, "hw-sim fb");
        f->smem_len = static_cast<uint32_t>(st.mem_size());
        f->line_length = st.line_length();
        f->type = FB_TYPE_PACKED_PIXELS;
        f->visual = FB_VISUAL_TRUECOLOR;
        return 0;
      });
    case FBIOBLANK:
      return with_state([&](FbState& st, bool& changed) {
        st.blank = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
        changed = true;
        return 0;
      });
    case kFbLayerEnable:
    case kFbLayerInputFormat: {
      // The display driver's layer requests: recorded one line each, with their value.
      if (arg == nullptr) {
        errno = EFAULT;
        return -1;
      }
      char line[64];
      snprintf(line, sizeof line, "%s %u\n",
               request == kFbLayerEnable ? "EN_LAYER" : "SET_LAYER_INPUT_FORMAT",
               static_cast<unsigned>(*static_cast<const uint8_t*>(arg)));
      UniqueFd fd(open(kFbLayerRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (!fd || write(fd.get(), line, strlen(line)) < 0) return -1;
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

int console_request(unsigned long request, void* arg) {
  if (request != KDSETMODE) {
    errno = ENOTTY;
    return -1;
  }
  unsigned long mode = reinterpret_cast<uintptr_t>(arg);
  mkdir("/data/board", 0755);
  UniqueFd fd(open(kConsoleRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return -1;
  const char* line = mode == KD_GRAPHICS ? "KDSETMODE graphics\n"
                     : mode == KD_TEXT   ? "KDSETMODE text\n"
                                         : "KDSETMODE other\n";
  if (write(fd.get(), line, strlen(line)) < 0) return -1;
  return 0;
}

int input_request(const std::string& node, unsigned long request, void* arg) {
  if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == 0x06 && _IOC_DIR(request) == _IOC_READ) {
    size_t len = _IOC_SIZE(request);
    std::ifstream in(input_name_path(node));
    std::string name;
    if (!in || !std::getline(in, name)) {
      errno = ENOTTY;
      return -1;
    }
    if (len == 0) return 0;
    size_t n = std::min(len - 1, name.size());
    memcpy(arg, name.data(), n);
    static_cast<char*>(arg)[n] = '\0';
    return static_cast<int>(n + 1);
  }
  errno = ENOTTY;
  return -1;
}

// The request names a test may make fail (hw-ctl fail NAME on|off).
struct NamedRequest {
  unsigned long request;
  const char* name;
};
const NamedRequest kNamedRequests[] = {
    {FBIOGET_VSCREENINFO, "FBIOGET_VSCREENINFO"}, {FBIOPUT_VSCREENINFO, "FBIOPUT_VSCREENINFO"},
    {FBIOGET_FSCREENINFO, "FBIOGET_FSCREENINFO"}, {FBIOPAN_DISPLAY, "FBIOPAN_DISPLAY"},
    {FBIOBLANK, "FBIOBLANK"},                     {KDSETMODE, "KDSETMODE"},
};

// Whether the request is set to fail: its name is a line of the fail file.
bool set_to_fail(unsigned long request, const std::string& node) {
  std::string name;
  if (node.compare(0, sizeof "/dev/input/event" - 1, "/dev/input/event") == 0) {
    name = "EVIOCGNAME";
  } else {
    for (const auto& n : kNamedRequests)
      if (n.request == request) name = n.name;
  }
  if (name.empty()) return false;
  UniqueFd fd(open(kFailRecord, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[1024];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string text(buf, static_cast<size_t>(n));
  return ("\n" + text).find("\n" + name + "\n") != std::string::npos;
}

// Appends one line to the request journal (hw-ctl log); past its bound it starts again.
void journal(const std::string& node, unsigned long request, int rc, int err) {
  std::string name;
  for (const auto& n : kNamedRequests)
    if (n.request == request) name = n.name;
  if (name.empty() && _IOC_TYPE(request) == 'E' && _IOC_NR(request) == 0x06) name = "EVIOCGNAME";
  if (name.empty()) name = request == kFbLayerEnable ? "EN_LAYER"
                           : request == kFbLayerInputFormat ? "SET_LAYER_INPUT_FORMAT" : "other";
  char line[160];
  if (rc < 0)
    snprintf(line, sizeof line, "%s %s -1 %s\n", node.c_str(), name.c_str(), strerror(err));
  else
    snprintf(line, sizeof line, "%s %s %d\n", node.c_str(), name.c_str(), rc);
  UniqueFd fd(open(kRequestJournal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && st.st_size > kRequestJournalMax && ftruncate(fd.get(), 0) != 0) return;
  if (write(fd.get(), line, strlen(line)) < 0) return;
}

}  // namespace

bool device_request_family(unsigned long request) {
  switch (_IOC_TYPE(request)) {
    case 'F':  // framebuffer
    case 'K':  // console (KDSETMODE, ...)
    case 'V':  // virtual terminals
    case 'E':  // input devices
    case 'C':  // the display driver's layers
    case 'p':  // real-time clock
      return true;
    default:
      return false;
  }
}

bool request_name_known(const std::string& name) {
  if (name == "EVIOCGNAME") return true;
  for (const auto& n : kNamedRequests)
    if (name == n.name) return true;
  return false;
}

bool fb_state_parse(const std::string& text, FbState* out) {
  FbState st;
  std::istringstream in(text);
  if (!(in >> st.xres >> st.yres >> st.bits_per_pixel >> st.pages >> st.red_offset >>
        st.green_offset >> st.blue_offset >> st.transp_offset >> st.yoffset >> st.blank >> st.pans))
    return false;
  if (st.xres == 0 || st.yres == 0 || st.xres > 4096 || st.yres > 4096 || st.pages == 0 ||
      st.pages > 4 || (st.bits_per_pixel != 16 && st.bits_per_pixel != 32))
    return false;
  *out = st;
  return true;
}

std::string fb_state_format(const FbState& st) {
  char buf[256];
  snprintf(buf, sizeof buf, "%u %u %u %u %u %u %u %u %u %u %u\n", st.xres, st.yres,
           st.bits_per_pixel, st.pages, st.red_offset, st.green_offset, st.blue_offset,
           st.transp_offset, st.yoffset, st.blank, st.pans);
  return buf;
}

bool fb_state_read(const std::string& path, FbState* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // The screen program rewrites the line in place under an exclusive lock: read under a
  // shared one, never a half-written line.
  flock(fd.get(), LOCK_SH);
  char buf[512];
  ssize_t n = pread(fd.get(), buf, sizeof buf - 1, 0);
  return n > 0 && fb_state_parse(std::string(buf, static_cast<size_t>(n)), out);
}

bool fb_state_write(const std::string& path, const FbState& st) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << fb_state_format(st);
    if (!out.flush()) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

std::string input_name_path(const std::string& node) {
  size_t slash = node.rfind('/');
  if (slash == std::string::npos) return "." + node + ".name";
  return node.substr(0, slash + 1) + "." + node.substr(slash + 1) + ".name";
}

}  // namespace board

namespace {

// The accessory detector's start request: answered, or failed when hw-sim's settings say
// "accdet_fail 1".
int accdet_request(unsigned long request) {
  if (request != board::kAccdetInit) {
    errno = ENOTTY;
    return -1;
  }
  std::ifstream conf("/data/board/hw-sim.conf");
  std::string key, value;
  while (conf >> key >> value)
    if (key == "accdet_fail" && value == "1") {
      errno = EIO;
      return -1;
    }
  return 0;
}

}  // namespace
namespace board {

// Wireless requests (mode, ESSID) on a socket: recorded, one line each, in
// /data/board/wireless ("SIOCSIWMODE IFACE MODE", "SIOCSIWESSID IFACE TEXT"); they succeed
// when the interface exists.
int wireless_request(unsigned long request, void* arg) {
  auto* req = static_cast<struct iwreq*>(arg);
  if (req == nullptr) {
    errno = EFAULT;
    return -1;
  }
  char name[IFNAMSIZ + 1] = {};
  memcpy(name, req->ifr_name, IFNAMSIZ);
  std::string line = request == SIOCSIWMODE ? "SIOCSIWMODE " : "SIOCSIWESSID ";
  line += name;
  if (request == SIOCSIWMODE) {
    line += " " + std::to_string(req->u.mode);
  } else {
    size_t len = std::min<size_t>(req->u.essid.length, IW_ESSID_MAX_SIZE);
    std::string essid;
    const char* p = static_cast<const char*>(req->u.essid.pointer);
    for (size_t i = 0; p != nullptr && i < len && p[i] != '\0'; ++i)
      essid += (p[i] >= 0x20 && p[i] < 0x7f) ? p[i] : '?';
    line += " " + essid;
  }
  line += "\n";
  mkdir("/data/board", 0755);
  int fd = open("/data/board/wireless", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
  }
  if (if_nametoindex(name) == 0) {
    errno = ENODEV;
    return -1;
  }
  return 0;
}

}  // namespace board

extern "C" int board_dev_ioctl(int fd, unsigned long request, void* arg) {
  if (request == SIOCSIWMODE || request == SIOCSIWESSID) return board::wireless_request(request, arg);
  std::string path = board::fd_path(fd);
  if (path == board::kVideoPath) return board::video_request(fd, request, arg);
  if (path == board::kAccdetPath) return accdet_request(request);
  if (path == board::kRtcPath) return board::rtc_request(fd, request, arg);
  bool fb = path == board::kFbPath, console = path == board::kConsolePath;
  bool input = path.compare(0, sizeof "/dev/input/event" - 1, "/dev/input/event") == 0;
  if (fb || console || input) {
    int rc;
    if (board::set_to_fail(request, path)) {
      errno = EIO;
      rc = -1;
    } else {
      rc = fb ? board::fb_request(request, arg)
           : console ? board::console_request(request, arg)
                     : board::input_request(path, request, arg);
    }
    int err = errno;
    board::journal(path, request, rc, err);
    errno = err;
    return rc;
  }
  // Display, console and input requests never reach a real device of the host (not even
  // for a test run as root outside a board).
  if (board::device_request_family(request)) {
    errno = ENOTTY;
    return -1;
  }
  return ioctl(fd, request, arg);
}
