// The test-mode screen drawn after the USB hand-shake.
#include "fxt/fxt_screen.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <android/log.h>
#include <zlib.h>

#include "board/board_rt.h"
#include "board/devctl.h"

// Shows one compressed picture, centred, on the framebuffer. The thread function opens and maps
// the display, inflates the picture, waits about three seconds unless told to stop, then draws
// into the page not on display and flips to it. Descriptor, mapping, picture and layer state stay
// in g_screen between runs and have no lock, so runs must not overlap. The stop flag has its own
// lock, and fxt_screen_allow must clear it before a new run.
#define IMG_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "CHARGE_ONLY_MODE", __VA_ARGS__)
#define FB_LOG(...) __android_log_print(ANDROID_LOG_ERROR, "", __VA_ARGS__)
#define SCREEN_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, "kt-qsv-fxt", __VA_ARGS__)

namespace {

// The display driver's layer requests (enable, input format).
constexpr unsigned long kEnLayer = board::kFbLayerEnable;
constexpr unsigned long kSetLayerInputFormat = board::kFbLayerInputFormat;
// The build fails if the board's constants drift from the request numbers the driver expects.
static_assert(kEnLayer == _IOW('C', 9, uint8_t) && kSetLayerInputFormat == _IOW('C', 1, uint8_t),
              "layer request numbers");

struct Screen {
  // -1 means closed. It stays open after a successful start, so a later screen_init reuses both
  // descriptor and mapping.
  int fd = -1;
  fb_fix_screeninfo fi{};
  fb_var_screeninfo vi{};
  uint8_t* map = nullptr;
  size_t map_len = 0;
  std::vector<uint8_t> picture;
  uint32_t width = 0, height = 0;
  // Becomes 1 once the layer has been set up completely; until then each update repeats the
  // set-up.
  int layer_enabled = 0;
};

// Only the screen thread touches it; one screen thread at a time.
Screen g_screen;

std::mutex g_wait_lock;
std::condition_variable g_wait_cv;
bool g_wait_stop = false;

int layer_request(unsigned long request, uint8_t value) {
  // The driver is handed a pointer to one byte, here the parameter's own storage, which lives
  // until the call returns.
  return board_dev_ioctl(g_screen.fd, request, &value);
}

}  // namespace

// Unpacks into a local buffer of exactly FXT_IMAGE_BYTES and moves it to out on success, so a
// failure leaves out as it was.
int fxt_image_inflate(const uint8_t* data, size_t len, std::vector<uint8_t>* out) {
  std::vector<uint8_t> buf;
  try {
    buf.resize(FXT_IMAGE_BYTES);
  } catch (const std::bad_alloc&) {
    IMG_LOGE("Out of memory\n");
    return -1;
  }
  z_stream zs{};
  // 31 is 15 + 16: the largest window, with a gzip header expected.
  bool ok = inflateInit2(&zs, 31) == Z_OK;
  if (ok) {
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    // The stored stream has no trailer: the call makes progress and does not reach the end.
    const int rc = inflate(&zs, Z_PARTIAL_FLUSH);
    // Both conditions are needed: Z_OK says the stream was still open, and the total shows that
    // the picture is complete. A stream that reaches its end returns Z_STREAM_END and is refused.
    ok = rc == Z_OK && zs.total_out == buf.size();
    if (inflateEnd(&zs) != Z_OK) ok = false;
  }
  if (!ok) {
    IMG_LOGE("Unexpected inflate error\n");
    return -1;
  }
  *out = std::move(buf);
  return 0;
}

int fxt_image_decode(uint32_t width, uint32_t height) {
  if (fxt_image_inflate(g_fxt_image_gz, g_fxt_image_gz_len, &g_screen.picture) != 0) return -1;
  // The size is stored after the picture has been unpacked, so a failed decode keeps the previous
  // one.
  g_screen.width = width;
  g_screen.height = height;
  return 0;
}

void fxt_image_free() {
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(g_screen.picture);
}

const std::vector<uint8_t>& fxt_image_pixels() {
  return g_screen.picture;
}

int fxt_image_draw_into(const std::vector<uint8_t>& picture, uint32_t width, uint32_t height,
                        uint32_t line_length, uint8_t* target, size_t room) {
  // Computed in 64 bits, so a large line length times height cannot wrap and slip under room.
  const uint64_t page = static_cast<uint64_t>(line_length) * height;
  // The size checks also protect the unsigned subtractions below, which would wrap if the page
  // were smaller than the picture.
  if (picture.size() != FXT_IMAGE_BYTES || target == nullptr || width < FXT_IMAGE_WIDTH ||
      height < FXT_IMAGE_HEIGHT || line_length < static_cast<uint64_t>(width) * 2 || page > room) {
    SCREEN_LOGD("fxt_image_draw: picture or page does not fit, not drawn");
    return -1;
  }
  memset(target, 0, static_cast<size_t>(page));
  // Half the spare space goes on each side. A page 40 pixels wider than the picture gives left =
  // 20, which is 40 bytes at two bytes per pixel. Rows advance by line_length, which may include
  // padding.
  const size_t top = (height - FXT_IMAGE_HEIGHT) / 2;
  const size_t left = (width - FXT_IMAGE_WIDTH) / 2;
  for (size_t row = 0; row < FXT_IMAGE_HEIGHT; ++row)
    memcpy(target + (top + row) * line_length + left * 2,
           picture.data() + row * FXT_IMAGE_WIDTH * 2, FXT_IMAGE_WIDTH * 2);
  return 0;
}

int fxt_image_draw(uint32_t width, uint32_t height, uint32_t line_length, uint8_t* target,
                   size_t room) {
  return fxt_image_draw_into(g_screen.picture, width, height, line_length, target, room);
}

int screen_init() {
  Screen& s = g_screen;
  {
    board::UniqueFd tty(open(board::kConsolePath, O_RDWR | O_SYNC | O_CLOEXEC));
    // Graphics mode keeps the text console from drawing over the picture. It is optional: if the
    // console cannot be opened, the start goes on.
    if (tty) board_dev_ioctl(tty.get(), KDSETMODE, reinterpret_cast<void*>(KD_GRAPHICS));
  }
  if (s.fd < 0) {
    s.fd = open(board::kFbPath, O_RDWR | O_CLOEXEC);
    if (s.fd < 0) {
      FB_LOG("fb open failed!\n");
      return -1;
    }
  }
  // Undoes mapping and descriptor together and resets both, so the next screen_init starts from
  // nothing.
  auto fail = [&s] {
    if (s.map != nullptr) munmap(s.map, s.map_len);
    s.map = nullptr;
    s.map_len = 0;
    close(s.fd);
    s.fd = -1;
    return -1;
  };
  if (board_dev_ioctl(s.fd, FBIOGET_FSCREENINFO, &s.fi) < 0) {
    FB_LOG("fb ioctl FBIOGET_FSCREENINFO failed \n");
    return fail();
  }
  if (board_dev_ioctl(s.fd, FBIOGET_VSCREENINFO, &s.vi) < 0) {
    FB_LOG("fb ioctl FBIOGET_VSCREENINFO failed \n");
    return fail();
  }
  if (s.map == nullptr) {
    // A shared mapping is needed for the writes to reach the display memory.
    void* map = mmap(nullptr, s.fi.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
    if (map == MAP_FAILED) {
      FB_LOG("fb mapping failed!\n");
      return fail();
    }
    s.map = static_cast<uint8_t*>(map);
    s.map_len = s.fi.smem_len;
  }
  if (fxt_image_decode(s.vi.xres, s.vi.yres) != 0) {
    fxt_image_free();
    return fail();
  }
  return 0;
}

int fxt_screen_update() {
  Screen& s = g_screen;
  // Two pages are stacked in the virtual screen. With a height of 1280 it is 2560 rows, and
  // yoffset alternates between 0 and 1280.
  s.vi.yres_virtual = s.height * 2;
  s.vi.bits_per_pixel = 16;
  s.vi.yoffset = s.vi.yoffset == 0 ? s.height : 0;
  // The back page starts yoffset rows of line_length bytes in; the draw is skipped when that
  // page lies beyond the mapping.
  const uint64_t offset = static_cast<uint64_t>(s.vi.yoffset) * s.fi.line_length;
  if (offset <= s.map_len) {
    fxt_image_draw(s.width, s.height, s.fi.line_length, s.map + offset,
                   s.map_len - static_cast<size_t>(offset));
  } else {
    SCREEN_LOGD("fxt_image_draw: picture or page does not fit, not drawn");
  }
  if (s.layer_enabled == 0) {
    // The layer is switched off while its input format changes and comes back on after the new
    // screen settings are in place.
    if (layer_request(kEnLayer, 0) < 0) {
      FB_LOG("fb ioctl VEXALFB_IOCTL_EN_LAYER failed \n");
      return -1;
    }
    if (layer_request(kSetLayerInputFormat, 1) < 0) {
      FB_LOG("fb ioctl VEXALFB_IOCTL_SET_LAYER_INPUT_FORMAT failed \n");
      // Turns the layer back on, so a refused format does not leave it disabled.
      layer_request(kEnLayer, 1);
      return -1;
    }
  }
  // The flip comes after the drawing, so the new page is complete when it is shown.
  board_dev_ioctl(s.fd, FBIOPUT_VSCREENINFO, &s.vi);
  if (s.layer_enabled != 0) return 0;
  if (layer_request(kEnLayer, 1) < 0) {
    FB_LOG("fb ioctl VEXALFB_IOCTL_EN_LAYER failed \n");
    layer_request(kEnLayer, 1);
    return -1;
  }
  s.layer_enabled = 1;
  return 0;
}

// The request stays set until fxt_screen_allow, so it also works when it arrives before the thread
// begins to wait.
void fxt_screen_request_stop() {
  std::lock_guard<std::mutex> lock(g_wait_lock);
  g_wait_stop = true;
  g_wait_cv.notify_all();
}

void fxt_screen_allow() {
  std::lock_guard<std::mutex> lock(g_wait_lock);
  g_wait_stop = false;
}

void* fxt_handle_load_image_for_handshake(void*) {
  if (screen_init() != 0) {
    SCREEN_LOGD("screen_init return error, not update screen.");
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lock(g_wait_lock);
    // The predicate ignores spurious wake-ups and sees a stop that was already set. A true result
    // means stop, and nothing is drawn; the lock is released before the drawing.
    if (g_wait_cv.wait_for(lock, std::chrono::milliseconds(board::scaled_ms(3000)), [] { return g_wait_stop; }))
      return nullptr;
  }
  const int rc = fxt_screen_update();
  SCREEN_LOGD("fxt_screen_update return:%d.", rc);
  return nullptr;
}
