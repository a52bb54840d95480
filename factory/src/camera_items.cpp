/*
 * Shows live frames from a V4L2 camera on the screen until the tester passes or fails the item.
 * camera_entry chooses the device input, starts the preview thread and then only reads keys. The
 * thread sizes the picture, sets up the post-processor and its output buffer, starts streaming,
 * and then repeatedly takes a frame, converts and turns it, draws it and gives it back. Capture
 * and post-processor state sit in the single g_cap, so one preview may run at a time. The two
 * threads signal each other through atomics, and the entry joins the preview thread before it
 * returns.
 */
#include "camera_items.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "board/board_rt.h"
#include "board/devctl.h"
#include "ftm_log.h"
#include "item_util.h"
#include "pp/pp.h"

namespace {

using namespace std::chrono_literals;

const char kCamDev[] = "/dev/video0";
constexpr uint32_t kFlipCtrl = 0x9A093F;
constexpr uint32_t kLookupCtrl = 0x9A093C;
constexpr uint32_t kFormatCtrl = 0x9A092B;
constexpr int kCaptureBuffers = 5;
// Bytes kept in front of the pixels in the output buffer; the post-processor's target address and
// the picture drawn on screen both start after them.
constexpr uint32_t kOutHeader = 32;

// Repeats a call that a signal interrupted, so a negative result is a real failure with errno
// still set.
int xioctl(int fd, unsigned long req, void* arg) {
  int r;
  while ((r = board_dev_ioctl(fd, req, arg)) < 0 && errno == EINTR) {
  }
  return r;
}

// ---- Capture back end (one camera item at a time) -----------------------------------------

struct MappedBuffer {
  void* addr;
  uint32_t offset;
  uint32_t length;
};

// fd is -1 unless a stream is running. bufs and saved share the driver's buffer index, and out and
// out_bus are the same memory as seen by the CPU and by the post-processor.
struct Capture {
  int fd = -1;
  std::vector<MappedBuffer> bufs;
  v4l2_buffer saved[kCaptureBuffers];
  PPInst pp = nullptr;
  OSAL_ALLOCATOR alloc{-1};
  void* out = nullptr;
  uint32_t out_bus = 0, out_size = 0;
  std::atomic<int> paused{0};
  int frames = 0;
  time_t last_log = 0;
};
Capture g_cap;

// The flip control is sent for camera 2 alone and its failure is only logged; the result depends
// on choosing the input.
int select_input(int fd, int camera, int input) {
  if (camera == 2) {
    v4l2_control c{kFlipCtrl, input};
    int r = xioctl(fd, VIDIOC_S_CTRL, &c);
    if (r < 0) FTM_LOG("VIDIOC_S_CTRL V4L2_CID_SET_SENSOR_FLIP failed. ret : %d\n", r);
  }
  int in = input;
  return xioctl(fd, VIDIOC_S_INPUT, &in) < 0 ? -1 : 0;
}

int preview_size(int camera, int input, int* width, int* height) {
  board::UniqueFd fd(open(kCamDev, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    FTM_LOG("%s: open CAM_DEV failed", "camera_get_preview_size");
    return -1;
  }
  if (select_input(fd.get(), camera, input) < 0) {
    FTM_LOG("%s: camera_s_input failed", "camera_get_preview_size");
    return -1;
  }
  v4l2_cropcap cc;
  memset(&cc, 0, sizeof cc);
  cc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd.get(), VIDIOC_CROPCAP, &cc) < 0) {
    FTM_LOG("%s: ioctl VIDIOC_CROPCAP failed", "camera_get_preview_size");
    return -1;
  }
  int sw = ui_width(), sh = ui_height();
  int w = static_cast<int>(cc.defrect.width), h = static_cast<int>(cc.defrect.height);
  // The picture is shown turned by a quarter, so its width is compared with the screen's height.
  // On a 480x854 screen a 1280x720 default becomes 854x480, then 848x480 once both sides are
  // rounded down to multiples of 16; a 640x480 default stays as it is. A side under 16 rounds to 0
  // and fails.
  if (!(w < sh || h < sw)) {
    w = sh;
    h = sw;
  }
  *width = w / 16 * 16;
  *height = h / 16 * 16;
  return *width > 0 && *height > 0 ? 0 : -1;
}

// Counts upwards until the driver refuses an index. A device that cannot be opened also gives 0,
// which camera_entry reports as a missing camera.
int input_count() {
  board::UniqueFd fd(open(kCamDev, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return 0;
  int n = 0;
  for (;; ++n) {
    v4l2_input in;
    memset(&in, 0, sizeof in);
    in.index = static_cast<uint32_t>(n);
    if (xioctl(fd.get(), VIDIOC_ENUMINPUT, &in) < 0) break;
  }
  return n;
}

// VIDIOC_S_CTRL passes the control both ways: the camera number goes in and the driver's answer is
// read back from c.value. -3 stands for a failed open or ioctl.
int camera_lookup(int camera) {
  board::UniqueFd fd(open(kCamDev, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return -3;
  v4l2_control c{kLookupCtrl, camera};
  if (xioctl(fd.get(), VIDIOC_S_CTRL, &c) < 0) return -3;
  return c.value;
}

void unmap_all() {
  for (MappedBuffer& b : g_cap.bufs)
    if (b.addr != nullptr && b.addr != MAP_FAILED) munmap(b.addr, b.length);
  g_cap.bufs.clear();
}

// Follows the order V4L2 needs: input and format, buffer request, mapping, queueing, stream on.
// g_cap.fd is stored only after the stream runs, so an error goes through fail, which unmaps what
// was mapped so far and closes the local descriptor.
int start_preview(int camera, int input, int width, int height) {
  int fd = open(kCamDev, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    FTM_LOG("%s: open CAM_DEV failed", "camera_start_preview");
    return -1;
  }
  auto fail = [&](const char* what, int r) {
    FTM_LOG(what, r);
    FTM_LOG("[fxt3]:camera_start_preview_error\n");
    unmap_all();
    close(fd);
    g_cap.fd = -1;
    return -1;
  };
  if (select_input(fd, camera, input) < 0) return fail("[fxt3]:camera_s_input failed %d\n", -1);
  v4l2_control c{kFormatCtrl, 0};
  int r = xioctl(fd, VIDIOC_S_CTRL, &c);
  if (r < 0) FTM_LOG("VIDIOC_S_CTRL failed. ret : %d\n", r);
  v4l2_format fmt;
  memset(&fmt, 0, sizeof fmt);
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = static_cast<uint32_t>(width);
  fmt.fmt.pix.height = static_cast<uint32_t>(height);
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  if ((r = xioctl(fd, VIDIOC_S_FMT, &fmt)) < 0) return fail("[fxt3]:VIDIOC_S_FMT error.ret=%d\n ", r);
  v4l2_requestbuffers req;
  memset(&req, 0, sizeof req);
  req.count = kCaptureBuffers;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  // The driver may grant another count than was asked for; more than five would run past the end
  // of g_cap.saved.
  if ((r = xioctl(fd, VIDIOC_REQBUFS, &req)) < 0 || req.count == 0 || req.count > kCaptureBuffers)
    return fail("[fxt3]:VIDIOC_REQBUFS failed.ret=%d \n ", r);
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer& b = g_cap.saved[i];
    memset(&b, 0, sizeof b);
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if ((r = xioctl(fd, VIDIOC_QUERYBUF, &b)) < 0) return fail("[fxt3]:VIDIOC_QUERYBUF failed ret=%d\n", r);
    void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    if (p == MAP_FAILED) return fail("[fxt3]:MAP_FAILED\n%d", 0);
    // The offset is kept because pp_convert hands it to the post-processor as the frame's bus
    // address.
    g_cap.bufs.push_back(MappedBuffer{p, b.m.offset, b.length});
  }
  for (uint32_t i = 0; i < req.count; ++i)
    if (xioctl(fd, VIDIOC_QBUF, &g_cap.saved[i]) < 0) FTM_LOG("[fxt3]:VIDIOC_QBUF\n");
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_STREAMON, &type) < 0) return fail("[fxt3]:VIDIOC_STREAMON failed\n%d", 0);
  g_cap.fd = fd;
  return 0;
}

// A captured frame's address, or a negative error.
long take_frame(void** frame) {
  // Each stage has its own error code, so the logged number tells what failed. poll waits up to 5
  // seconds because the descriptor is non-blocking. On success the result is 0 and the address is
  // in *frame.
  if (frame == nullptr) return -ENETDOWN;
  if (g_cap.fd < 0) return -ENETUNREACH;
  if (g_cap.bufs.empty()) return -ENETRESET;
  pollfd p{g_cap.fd, POLLIN, 0};
  int n = poll(&p, 1, 5000);
  if (n < 0) return -ECONNABORTED;
  if (n == 0) return -ECONNRESET;
  v4l2_buffer b;
  memset(&b, 0, sizeof b);
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  if (xioctl(g_cap.fd, VIDIOC_DQBUF, &b) < 0) return -errno;
  if (b.index >= g_cap.bufs.size()) return -EINVAL;
  // give_frame queues the buffer again with this descriptor.
  g_cap.saved[b.index] = b;
  *frame = g_cap.bufs[b.index].addr;
  return 0;
}

// Finds the buffer by its mapped address; an address that is not in bufs gives -1.
int give_frame(void* frame) {
  for (size_t i = 0; i < g_cap.bufs.size(); ++i)
    if (g_cap.bufs[i].addr == frame) return xioctl(g_cap.fd, VIDIOC_QBUF, &g_cap.saved[i]) < 0 ? -1 : 0;
  return -1;
}

void stop_preview() {
  if (g_cap.fd < 0) return;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Streaming stops before the buffers are unmapped and the descriptor closed.
  xioctl(g_cap.fd, VIDIOC_STREAMOFF, &type);
  unmap_all();
  close(g_cap.fd);
  g_cap.fd = -1;
}

// Leaves either both the post-processor and the allocator ready or neither.
int pp_setup() {
  if (PPInit(&g_cap.pp) != PP_OK) return -1;
  if (OSAL_AllocatorInit(&g_cap.alloc) != 0) {
    PPRelease(g_cap.pp);
    g_cap.pp = nullptr;
    return -1;
  }
  return 0;
}

// A buffer that already exists is returned whatever size is asked for, so a run with another
// picture size needs pp_release first. The size left in got is kept for freeing.
void* pp_alloc(uint32_t size) {
  if (g_cap.out != nullptr) return g_cap.out;
  uint32_t got = size;
  if (OSAL_AllocatorAllocMem(&g_cap.alloc, &got, &g_cap.out, &g_cap.out_bus) != 0) {
    g_cap.out = nullptr;
    return nullptr;
  }
  g_cap.out_size = got;
  return g_cap.out;
}

// The buffer goes back before its allocator is destroyed. The checks let this run after a failed
// pp_alloc too.
void pp_release() {
  if (g_cap.out != nullptr) OSAL_AllocatorFreeMem(&g_cap.alloc, g_cap.out_size, g_cap.out, g_cap.out_bus);
  g_cap.out = nullptr;
  if (g_cap.alloc.fd_ion >= 0) OSAL_AllocatorDestroy(&g_cap.alloc);
  if (g_cap.pp != nullptr) PPRelease(g_cap.pp);
  g_cap.pp = nullptr;
}

int pp_convert(void* frame, int width, int height, int rotation) {
  uint32_t offset = 0;
  bool found = false;
  for (const MappedBuffer& b : g_cap.bufs)
    if (b.addr == frame) {
      offset = b.offset;
      found = true;
    }
  if (!found) return -1;
  PPConfig cfg;
  if (PPGetConfig(g_cap.pp, &cfg) != PP_OK) return -1;
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  // A quarter turn swaps the output's sides: 848x480 in gives 480x848 out.
  bool turned = rotation == PP_ROTATION_RIGHT_90 || rotation == PP_ROTATION_LEFT_90;
  cfg.ppInImg.pixFormat = PP_PIX_FMT_YCBCR_4_2_2_INTERLEAVED;
  cfg.ppInImg.width = w;
  cfg.ppInImg.height = h;
  cfg.ppInImg.bufferBusAddr = offset;
  cfg.ppInImg.bufferCbBusAddr = offset + w * h;
  cfg.ppInImg.bufferCrBusAddr = offset + w * h * 5 / 4;
  cfg.ppInRotation.rotation = rotation;
  cfg.ppOutImg.pixFormat = PP_PIX_FMT_RGB32;
  cfg.ppOutImg.width = turned ? h : w;
  cfg.ppOutImg.height = turned ? w : h;
  cfg.ppOutImg.bufferBusAddr = g_cap.out_bus + kOutHeader;
  cfg.ppOutImg.bufferChromaBusAddr = g_cap.out_bus + kOutHeader;
  if (PPSetConfig(g_cap.pp, &cfg) != PP_OK || PPGetResult(g_cap.pp) != PP_OK) return -1;
  size_t pixels = static_cast<size_t>(w) * h;
  auto* px = reinterpret_cast<uint8_t*>(g_cap.out) + kOutHeader;
  // Drops stale cache lines before the CPU touches pixels the post-processor wrote to memory; the
  // clean below writes the changed alpha bytes back.
  ion_invalid_cache(g_cap.alloc.fd_ion, g_cap.out, g_cap.out_size);
  // Opaque pixels: the fourth byte of each (B, G, R, A) is its alpha.
  for (size_t i = 0; i < pixels; ++i) px[i * 4 + 3] = 255;
  ion_clean_cache(g_cap.alloc.fd_ion, g_cap.out, g_cap.out_size);
  return 0;
}

// ---- Camera items -------------------------------------------------------------------------

struct CameraItem {
  ftm_item* self;
  int camera;
  int input;
  text_t title;
  char message[1024];
  text_t message_rec;
  text_t left, middle, right;
  std::atomic<int> error;
  std::atomic<int> exit_flag;
  pthread_t preview, timer;
  ItemView view;
  PaintView paint;
};

// Waits 5 seconds in 50 steps of 100 ms, so that error_screen can end it early and join it without
// a long delay. If nobody acted by then, it pushes a power key itself.
void* timer_thread(void* arg) {
  auto* c = static_cast<CameraItem*>(arg);
  for (int i = 0; i < 50; ++i) {
    if (c->exit_flag.load() != 0) return nullptr;
    std::this_thread::sleep_for(100ms);
  }
  if (c->exit_flag.load() == 0) ui_push_key(kKeyPower);
  return nullptr;
}

void error_screen(CameraItem* c) {
  static const item_t kEntries[] = {{1, "Test Fail", 0}, {-1, nullptr, 0}};
  c->message_rec = {c->message, kColorRed};
  c->view.init();
  c->view.set_title(&c->title);
  c->view.set_items(kEntries, 0);
  c->view.set_text(&c->message_rec);
  FTM_LOG("[CAMERA] %s", c->message);
  bool started = board::create_thread(&c->timer, timer_thread, c) == 0;
  bool exited = false;
  c->view.run(&exited);
  c->exit_flag = 1;
  join_if(c->timer, &started);
  ftm_set_result(c->self, FTM_TEST_FAIL);
}

void* preview_thread(void* arg) {
  auto* c = static_cast<CameraItem*>(arg);
  int width = 0, height = 0;
  if (preview_size(c->camera, c->input, &width, &height) != 0) {
    FTM_LOG("Get camera preview size failed\n");
    return nullptr;
  }
  // Set up per preview run: the run's end releases both.
  if (pp_setup() != 0) {
    c->error = -4;
    FTM_LOG("camera_hw_pp_init failed\n");
    return nullptr;
  }
  // Four bytes per pixel plus the header: 848x480 needs 1628192 bytes.
  uint32_t out_size = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4 + kOutHeader;
  if (pp_alloc(out_size) == nullptr) {
    c->error = -3;
    FTM_LOG("camera_hw_pp_alloc failed\n");
    pp_release();
    return nullptr;
  }
  if (start_preview(c->camera, c->input, width, height) != 0) {
    c->error = -2;
    c->exit_flag = 1;
    pp_release();
    ui_push_key(kKeyPower);
    return nullptr;
  }
  g_cap.paused = 0;
  g_cap.frames = 0;
  g_cap.last_log = time(nullptr);
  auto* header = static_cast<uint8_t*>(g_cap.out);
  memset(header, 0, kOutHeader);
  uint32_t first = kOutHeader;
  memcpy(header, &first, sizeof first);
  header[20] = 1;
  int rotation = c->camera == 1 ? PP_ROTATION_LEFT_90 : PP_ROTATION_RIGHT_90;
  int ow = height, oh = width;  // turned by a quarter
  ButtonBar bar{&c->left, &c->middle, &c->right, true};
  while (c->exit_flag.load() == 0) {
    void* frame = nullptr;
    long r = take_frame(&frame);
    if (r < 0) {
      FTM_LOG("[CAMERA] capture failed (%ld)\n", r);
      c->error = static_cast<int>(r);
      c->exit_flag = 1;
      break;
    }
    bool ok = pp_convert(frame, width, height, rotation) == 0;
    // While paused, frames are still taken, converted and returned; only drawing stops, so the
    // last picture stays on screen.
    if (ok && g_cap.paused.load() == 0) {
      std::lock_guard<std::recursive_mutex> lock(ui_lock());
      GRSurface pic{32, ow, oh, ow, static_cast<uint8_t*>(g_cap.out) + kOutHeader, GR_FORMAT_BGRA8888};
      ui_draw_buttons(&bar);
      // Bounded by the picture and by the screen above the button bar.
      int w = std::min(ow, gr_fb_width()), h = std::min(oh, std::max(0, gr_fb_height() - 66));
      gr_blit(&pic, 0, 0, w, h, 0, 0);
      gr_flip();
    }
    // Done even when the conversion failed or the preview is paused. Buffers that were not given
    // back would leave the driver none to fill, and take_frame would time out.
    give_frame(frame);
    ++g_cap.frames;
    time_t now = time(nullptr);
    if (now - g_cap.last_log >= 5) {
      // A whole-number average over the nominal 5 seconds: 148 frames are logged as 29.
      FTM_LOG("preview fps : %d\n", g_cap.frames / 5);
      g_cap.frames = 0;
      g_cap.last_log = now;
    }
  }
  stop_preview();
  pp_release();
  if (c->error.load() != 0) ui_push_key(kKeyPower);
  return nullptr;
}

int camera_entry(ftm_param* param, void* priv) {
  auto* c = static_cast<CameraItem*>(priv);
  FTM_LOG("[CAMERA] %s: camera %d\n", "camera_entry", c->camera);
  c->exit_flag = 0;
  c->error = 0;
  c->title = {param->name, kColorYellow};
  const char* missing = c->camera == 1 ? "can't find main camera on device!!!" : "can't find sub camera on device!!!";
  int inputs = input_count();
  if (inputs == 0) {
    snprintf(c->message, sizeof c->message, "%s", missing);
    error_screen(c);
    return 0;
  }
  int look = camera_lookup(c->camera);
  if (look == -2) {
    snprintf(c->message, sizeof c->message, "%s", missing);
    error_screen(c);
    return 0;
  }
  // The lookup gave no input, so the camera number decides: camera 1 takes input 0 and camera 2
  // takes input 1, which needs at least two inputs. An answer of 0 or 1 is used as the input
  // directly.
  if (look == -1 || look == -3) {
    if (c->camera == 2 && inputs < 2) {
      snprintf(c->message, sizeof c->message, "%s", "can't find sub camera on device!!!");
      error_screen(c);
      return 0;
    }
    c->input = c->camera - 1;
  } else if (look == 0 || look == 1) {
    c->input = look;
  } else {
    c->input = c->camera;
  }
  c->left = kPassButton;
  c->middle = {"预览/拍照", kColorYellow};
  c->right = kFailButton;
  c->paint.init(nullptr, nullptr);
  c->paint.set_title(&c->title);
  c->paint.set_buttons(&c->left, &c->middle, &c->right);
  {
    std::lock_guard<std::recursive_mutex> lock(ui_lock());
    gr_color(0, 0, 0, 255);
    gr_fill(0, 0, gr_fb_width(), gr_fb_height());
    gr_flip();
  }
  bool started = board::create_thread(&c->preview, preview_thread, c) == 0;
  for (;;) {
    int key = ui_wait_back_key();
    if (key == kKeyMenu) {
      FTM_LOG("[CAMERA] success!!!\n");
      ftm_set_result(c->self, FTM_TEST_PASS);
      break;
    }
    if (key == kKeyBack) {
      FTM_LOG("[CAMERA] fail!!!\n");
      ftm_set_result(c->self, FTM_TEST_FAIL);
      break;
    }
    if (key == kKeyHome) {
      FTM_LOG("[CAMERA] start capture/preview\n");
      // Home toggles the pause without ending the item; Menu and Back give the verdict and leave
      // the loop.
      g_cap.paused = g_cap.paused.load() != 0 ? 0 : 1;
    }
  }
  // Tells the preview thread to stop before joining it. The join can last as long as the poll in
  // take_frame, up to 5 seconds when no frames arrive.
  c->exit_flag = 1;
  join_if(c->preview, &started);
  FTM_LOG("camera_entry exit ...");
  return 0;
}

int camera_init(int id, int camera) {
  ftm_item* item = ftm_alloc(id, sizeof(CameraItem));
  if (item == nullptr) return -ENOMEM;
  // Built in the extra space requested behind the ftm_item; the braces zero the flags and thread
  // handles.
  auto* c = new (item + 1) CameraItem{};
  c->self = item;
  c->camera = camera;
  int rc = ftm_register(item, camera_entry, c);
  if (rc != 0) FTM_LOG("[CAMERA] register camera %d failed (%d)\n", camera, rc);
  return rc;
}

}  // namespace

int main_camera_item_init() { return camera_init(0, 1); }
int sub_camera_item_init() { return camera_init(1, 2); }
