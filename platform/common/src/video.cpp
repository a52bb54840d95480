// The simulated camera behind "/dev/video0" (host board): the node is a plain file that holds
// the capture buffers; the capture requests are answered here from the camera settings that
// `hw-ctl camera` writes (/data/board/camera/KEY files). A dequeued buffer is filled with a
// YUYV test picture: grey field, a red mark in the top-left corner, a white bar that moves
// one step right with every frame.
#include "board/video.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace board {

namespace {

constexpr uint32_t kBuffers = 5;
// Keeps the sizes within 32 bits: 4096 x 4096 x 2 is 33554432 bytes a frame, and five such buffers
// take 167772160.
constexpr uint32_t kMaxSide = 4096;

// Capture state of one descriptor. A width of 0 means no format has been set, a count of 0 that no
// buffers have been requested; queued holds buffer indexes in the order they will be filled.
struct Stream {
  uint32_t width = 0, height = 0, count = 0;
  bool streaming = false;
  std::deque<uint32_t> queued;
  uint64_t frames = 0;
  int input = 0;
};

// Guards g_streams and the streams in it; video_request holds it for the whole request, including
// the drawing of a picture.
std::mutex g_mu;
std::map<int, Stream> g_streams;  // by descriptor

// Reads the file anew on each call, so a changed setting takes effect at the next request. Only
// the first word counts; a missing or blank file gives the default.
std::string setting(const char* key, const char* def) {
  std::ifstream in(std::string(kCameraSettings) + "/" + key);
  std::string v;
  if (!(in >> v)) return def;
  return v;
}

// The whole word must be a decimal number: "3" gives 3, while "3x" gives the default.
long setting_int(const char* key, long def) {
  std::string v = setting(key, "");
  if (v.empty()) return def;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  return end != v.c_str() && *end == '\0' ? n : def;
}

int fail(int err) {
  errno = err;
  return -1;
}

// YUYV stores two pixels in four bytes, hence two bytes per pixel: 640 x 480 makes 614400.
uint32_t frame_size(const Stream& s) { return s.width * s.height * 2; }

void fill_pattern(int fd, const Stream& s, uint32_t index) {
  std::vector<uint8_t> row(static_cast<size_t>(s.width) * 2);
  // The bar moves 8 pixels a frame and wraps at the width. At 640 pixels, frame 79 starts it at
  // 632, where the edge cuts it to 8 pixels, and frame 80 starts at 0 again.
  uint32_t bar = static_cast<uint32_t>((s.frames * 8) % (s.width ? s.width : 1));
  uint32_t mark = std::min(s.width, s.height) / 8;
  off_t base = static_cast<off_t>(index) * frame_size(s);
  for (uint32_t y = 0; y < s.height; ++y) {
    // Steps by pixel pairs, since the two brightness values share one U and one V. The row buffer
    // holds whole pairs because VIDIOC_S_FMT refuses odd widths.
    for (uint32_t x = 0; x < s.width; x += 2) {
      uint8_t Y = 128, U = 128, V = 128;
      if (x + 1 >= bar && x <= bar + 15) Y = 235;
      // Tested after the bar so that the mark stays on top where they overlap. At 640 x 480 it is
      // 60 pixels square.
      if (x < mark && y < mark) {
        Y = 82;
        U = 90;
        V = 240;
      }
      uint8_t* p = &row[x * 2];
      p[0] = Y;
      p[1] = U;
      p[2] = Y;
      p[3] = V;
    }
    ssize_t w = pwrite(fd, row.data(), row.size(), base + static_cast<off_t>(y) * s.width * 2);
    (void)w;
  }
}

}  // namespace

int video_request(int fd, unsigned long request, void* arg) {
  if (arg == nullptr) return fail(EFAULT);
  std::lock_guard<std::mutex> lock(g_mu);
  // The first request on a descriptor creates its stream with the default values.
  Stream& s = g_streams[fd];
  switch (request) {
    case VIDIOC_ENUMINPUT: {
      auto* in = static_cast<v4l2_input*>(arg);
      if (in->index >= static_cast<uint32_t>(setting_int("inputs", 2))) return fail(EINVAL);
      snprintf(reinterpret_cast<char*>(in->name), sizeof in->name, "hw-sim camera %u", in->index);
      in->type = V4L2_INPUT_TYPE_CAMERA;
      return 0;
    }
    case VIDIOC_S_INPUT: {
      int i = *static_cast<int*>(arg);
      if (i < 0 || i >= setting_int("inputs", 2)) return fail(EINVAL);
      s.input = i;
      return 0;
    }
    case VIDIOC_S_CTRL: {
      auto* c = static_cast<v4l2_control*>(arg);
      // The answer goes back through the control's own value field. With two inputs, auto turns 1
      // into 0, 2 into 1 and 3 into -1; any other setting is returned as a number.
      if (c->id == kCameraLookupCtrl) {
        std::string v = setting("lookup", "auto");
        if (v == "fail") return fail(EINVAL);
        // auto: camera N is input N - 1 when the device has it, else not found (-1).
        if (v == "auto") c->value = c->value >= 1 && c->value <= setting_int("inputs", 2) ? c->value - 1 : -1;
        else c->value = static_cast<int32_t>(strtol(v.c_str(), nullptr, 10));
        return 0;
      }
      return 0;  // flip and the other private controls: accepted
    }
    case VIDIOC_CROPCAP: {
      auto* cc = static_cast<v4l2_cropcap*>(arg);
      cc->defrect.left = cc->defrect.top = 0;
      cc->defrect.width = static_cast<uint32_t>(setting_int("crop_width", 640));
      cc->defrect.height = static_cast<uint32_t>(setting_int("crop_height", 480));
      cc->bounds = cc->defrect;
      return 0;
    }
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV ||
          f->fmt.pix.width == 0 || f->fmt.pix.height == 0 || f->fmt.pix.width > kMaxSide ||
          f->fmt.pix.height > kMaxSide || (f->fmt.pix.width & 1))
        return fail(EINVAL);
      s.width = f->fmt.pix.width;
      s.height = f->fmt.pix.height;
      f->fmt.pix.bytesperline = s.width * 2;
      f->fmt.pix.sizeimage = frame_size(s);
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      // A format must come first, because the buffer size is computed from it.
      if (r->memory != V4L2_MEMORY_MMAP || s.width == 0) return fail(EINVAL);
      // The granted count may be lower than the one asked for, so the caller has to read it back.
      r->count = std::min(r->count, kBuffers);
      s.count = r->count;
      s.queued.clear();
      struct stat st;
      off_t need = static_cast<off_t>(s.count) * frame_size(s);
      if (fstat(fd, &st) != 0) return -1;
      // The file only grows. Pages mapped from it need file data behind them, as touching a
      // mapping beyond the end of the file raises SIGBUS.
      if (st.st_size < need && ftruncate(fd, need) != 0) return -1;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= s.count) return fail(EINVAL);
      // Buffers lie one after another in the file, so this offset is also where fill_pattern
      // writes: index 2 at 640 x 480 starts at 1228800.
      b->m.offset = b->index * frame_size(s);
      b->length = frame_size(s);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= s.count) return fail(EINVAL);
      s.queued.push_back(b->index);
      return 0;
    }
    case VIDIOC_STREAMON:
      if (s.count == 0) return fail(EINVAL);
      s.streaming = true;
      return 0;
    case VIDIOC_STREAMOFF:
      s.streaming = false;
      s.queued.clear();
      // Drops the format, buffer count, input and frame counter as well, so a new capture starts
      // again from VIDIOC_S_FMT. The reference s is dangling after this line.
      g_streams.erase(fd);
      return 0;
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      // Does not wait for a buffer: an empty queue is an immediate error.
      if (!s.streaming || s.queued.empty()) return fail(EINVAL);
      // Checked before the pop, so a simulated failure leaves the buffer queued and consumes no
      // frame.
      if (setting("dqbuf", "ok") == "fail") return fail(EIO);
      uint32_t index = s.queued.front();
      s.queued.pop_front();
      fill_pattern(fd, s, index);
      // Counted after drawing, so the first picture has its bar at the left edge.
      ++s.frames;
      b->index = index;
      b->m.offset = index * frame_size(s);
      b->length = frame_size(s);
      b->bytesused = frame_size(s);
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

}  // namespace board
