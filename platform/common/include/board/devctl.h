// Device requests of the board's display, console and input devices: the one call every
// program makes for them, and the simulated framebuffer's state that answers them on the host.
#pragma once

#include <stdint.h>

#include <string>

// Device request on an open descriptor, with the argument of the request (as ioctl takes it).
// On the host board: requests on the framebuffer "/dev/graphics/fb0" (screen information,
// put, pan, blank) are answered from the simulated display's state, its layer requests
// recorded; console mode requests on
// "/dev/tty0" are only recorded in /data/board/console (a real console is never switched);
// the name request of an input node "/dev/input/eventN" gives the simulated device's name.
// The same request families on any other node fail with ENOTTY, so no program can switch
// the host's console or touch its devices; other requests (terminal settings, ...) are plain
// ioctls. A request named in kFailRecord fails with EIO.
// The accessory detector "/dev/accdet" answers its start request (ACCDET_INIT), or fails it
// when hw-sim's settings hold "accdet_fail 1". The real-time clock "/dev/rtc0" answers its
// time and alarm requests from the simulated clock (board/rtc_sim.h).
// Capture requests on "/dev/video0" are answered by the simulated camera (board/video.h).
// Wireless mode and ESSID requests (SIOCSIWMODE, SIOCSIWESSID) are recorded in
// /data/board/wireless and succeed when the interface exists.
// Anything else is a plain ioctl. Returns what ioctl returns (-1 with errno on failure).
extern "C" int board_dev_ioctl(int fd, unsigned long request, void* arg);

namespace board {

// Paths of the simulated display and input devices.
constexpr const char kFbPath[] = "/dev/graphics/fb0";
constexpr const char kFbStatePath[] = "/dev/graphics/.fb0.state";
constexpr const char kConsolePath[] = "/dev/tty0";
constexpr const char kConsoleRecord[] = "/data/board/console";
constexpr const char kInputDir[] = "/dev/input";
constexpr const char kAccdetPath[] = "/dev/accdet";
constexpr unsigned long kAccdetInit = 0x4100;
// The display driver's layer requests on the framebuffer (argument: pointer to one byte),
// recorded one line each ("EN_LAYER V", "SET_LAYER_INPUT_FORMAT V") in kFbLayerRecord.
constexpr unsigned long kFbLayerEnable = 0x40014309;       // _IOW('C', 9, u8)
constexpr unsigned long kFbLayerInputFormat = 0x40014301;  // _IOW('C', 1, u8)
constexpr const char kFbLayerRecord[] = "/dev/graphics/.fb0.layers";

// State of the simulated framebuffer, kept beside it as one text line.
struct FbState {
  uint32_t xres = 480, yres = 800;
  uint32_t bits_per_pixel = 32;      // 16 (RGB 5-6-5) or 32
  uint32_t pages = 2;                 // memory holds this many full pages
  uint32_t red_offset = 8, green_offset = 16, blue_offset = 24, transp_offset = 0;
  uint32_t yoffset = 0;               // first row shown (pan)
  uint32_t blank = 0;                 // last blank request
  uint32_t pans = 0;                  // pans done so far
  uint32_t line_length() const { return xres * (bits_per_pixel / 8); }
  uint64_t mem_size() const { return static_cast<uint64_t>(line_length()) * yres * pages; }
  // The memory behind the pages at the deepest colour depth (32 bits): a screen program may
  // switch between 16 and 32 bits per pixel with a put request.
  uint64_t max_mem_size() const { return static_cast<uint64_t>(xres) * 4 * yres * pages; }
};

// Reads and writes the state file (under a lock of the file itself). False on a missing
// or malformed file.
bool fb_state_read(const std::string& path, FbState* out);
bool fb_state_write(const std::string& path, const FbState& st);
// Parses / formats the state line.
bool fb_state_parse(const std::string& text, FbState* out);
std::string fb_state_format(const FbState& st);

// Requests a test has set to fail (errno EIO), one name a line: FBIOGET_VSCREENINFO,
// FBIOPUT_VSCREENINFO, FBIOGET_FSCREENINFO, FBIOPAN_DISPLAY, FBIOBLANK, KDSETMODE, EVIOCGNAME.
constexpr const char kFailRecord[] = "/dev/graphics/.fail";
bool request_name_known(const std::string& name);
// Every request on the simulated nodes, one line each ("NODE NAME RESULT"), for hw-ctl log;
// started again past its bound.
constexpr const char kRequestJournal[] = "/dev/graphics/.requests";
constexpr long kRequestJournalMax = 256 * 1024;
// Whether a request belongs to the families the device-request call serves (framebuffer,
// console, virtual terminal, input, display layers, real-time clock). On any other node they
// fail with ENOTTY.
bool device_request_family(unsigned long request);

// Name file of an input node (hw-sim writes it beside the node): "/dev/input/.eventN.name".
std::string input_name_path(const std::string& node);

}  // namespace board
