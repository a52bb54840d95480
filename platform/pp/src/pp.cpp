/*
 * Converts one YUYV camera frame to 32-bit screen pixels in software, turning it if asked.
 * PPSetConfig must accept a configuration before PPGetResult can read the frame and write its
 * pixels. Device addresses are plain numbers here: the allocator pairs each with heap memory in
 * g_buffers, and resolve turns them back into pointers. g_mu guards that map and the address
 * counter, but instances have no lock of their own, so callers must not configure and run one
 * instance at the same time.
 */
#include "pp/pp.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

struct Buffer {
  void* virt;
  uint32_t size;
};

std::mutex g_mu;
std::map<uint32_t, Buffer> g_buffers;  // by device address
uint32_t g_next_bus = 0x40000000;

struct Instance {
  PPConfig config;
};

// The buffer holding [bus, bus + len), or null.
uint8_t* resolve(uint32_t bus, size_t len) {
  // upper_bound gives the first buffer starting after bus, so the one before it is the only
  // candidate. The 64-bit offset keeps off + len from wrapping.
  auto it = g_buffers.upper_bound(bus);
  if (it == g_buffers.begin()) return nullptr;
  --it;
  uint64_t off = static_cast<uint64_t>(bus) - it->first;
  if (off + len > it->second.size) return nullptr;
  return static_cast<uint8_t*>(it->second.virt) + off;
}

uint8_t clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Fixed-point conversion scaled by 256, where adding 128 rounds. With u = v = 128, y = 16 gives
// black and y = 235 gives (298 * 219 + 128) >> 8 = 255.
uint32_t rgb32(int y, int u, int v) {
  int c = y - 16, d = u - 128, e = v - 128;
  uint32_t r = clamp((298 * c + 409 * e + 128) >> 8);
  uint32_t g = clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
  uint32_t b = clamp((298 * c + 516 * d + 128) >> 8);
  // The screen's BGRA 8888: blue in the lowest byte, then green, red and alpha.
  return b | (g << 8) | (r << 16) | (0xFFu << 24);
}

}  // namespace

extern "C" {

int PPInit(PPInst* inst) {
  if (inst == nullptr) return PP_PARAM_ERROR;
  *inst = new Instance{};
  return PP_OK;
}

int PPGetConfig(PPInst inst, PPConfig* config) {
  if (inst == nullptr || config == nullptr) return PP_PARAM_ERROR;
  *config = static_cast<Instance*>(inst)->config;
  return PP_OK;
}

int PPSetConfig(PPInst inst, PPConfig* config) {
  if (inst == nullptr || config == nullptr) return PP_PARAM_ERROR;
  const PPInImage& in = config->ppInImg;
  const PPOutImage& out = config->ppOutImg;
  int rot = config->ppInRotation.rotation;
  if (in.pixFormat != PP_PIX_FMT_YCBCR_4_2_2_INTERLEAVED || in.width == 0 || in.height == 0 || (in.width & 1) ||
      in.width > 4096 || in.height > 4096)
    return PP_SET_IN_SIZE_INVALID;
  if (rot != PP_ROTATION_NONE && rot != PP_ROTATION_RIGHT_90 && rot != PP_ROTATION_180 && rot != PP_ROTATION_LEFT_90)
    return PP_SET_ROTATION_INVALID;
  // A quarter turn swaps the sides, so 640x480 input needs 480x640 output.
  bool turned = rot == PP_ROTATION_RIGHT_90 || rot == PP_ROTATION_LEFT_90;
  if (out.pixFormat != PP_PIX_FMT_RGB32 || out.width != (turned ? in.height : in.width) ||
      out.height != (turned ? in.width : in.height))
    return PP_SET_OUT_SIZE_INVALID;
  // Stored only after every check has passed; a refused configuration leaves the previous one in
  // force.
  static_cast<Instance*>(inst)->config = *config;
  return PP_OK;
}

int PPGetResult(PPInst inst) {
  if (inst == nullptr) return PP_PARAM_ERROR;
  const PPConfig& c = static_cast<Instance*>(inst)->config;
  const uint32_t w = c.ppInImg.width, h = c.ppInImg.height;
  // A new instance is zeroed and PPSetConfig refuses width 0, so this means no configuration was
  // accepted yet.
  if (w == 0) return PP_PARAM_ERROR;
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 2);
  int fd = open("/dev/video0", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PP_MEMORY_FAIL;
  ssize_t got = pread(fd, frame.data(), frame.size(), static_cast<off_t>(c.ppInImg.bufferBusAddr));
  close(fd);
  if (got != static_cast<ssize_t>(frame.size())) return PP_MEMORY_FAIL;
  std::lock_guard<std::mutex> lock(g_mu);
  // The lock stays held until the last pixel is written, so OSAL_AllocatorFreeMem cannot free dst
  // meanwhile.
  auto* dst = reinterpret_cast<uint32_t*>(resolve(c.ppOutImg.bufferBusAddr, static_cast<size_t>(w) * h * 4));
  if (dst == nullptr) return PP_MEMORY_FAIL;
  const uint32_t ow = c.ppOutImg.width;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Two pixels share four bytes, Y0 U Y1 V. For x = 5 the pair starts at pixel 4, and the luma
      // is p[2].
      const uint8_t* p = &frame[(static_cast<size_t>(y) * w + (x & ~1u)) * 2];
      uint32_t px = rgb32(p[(x & 1) ? 2 : 0], p[1], p[3]);
      uint32_t dx = x, dy = y;
      switch (c.ppInRotation.rotation) {
        // In a 640x480 frame, source pixel (0, 0) lands at (479, 0), the top right corner.
        case PP_ROTATION_RIGHT_90: dx = h - 1 - y; dy = x; break;
        case PP_ROTATION_LEFT_90: dx = y; dy = w - 1 - x; break;
        case PP_ROTATION_180: dx = w - 1 - x; dy = h - 1 - y; break;
        default: break;
      }
      dst[static_cast<size_t>(dy) * ow + dx] = px;
    }
  return PP_OK;
}

void PPRelease(PPInst inst) { delete static_cast<Instance*>(inst); }

int OSAL_AllocatorInit(OSAL_ALLOCATOR* alloc) {
  if (alloc == nullptr) return -1;
  alloc->fd_ion = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return alloc->fd_ion >= 0 ? 0 : -1;
}

int OSAL_AllocatorAllocMem(OSAL_ALLOCATOR* alloc, uint32_t* size, void** virt, uint32_t* bus) {
  if (alloc == nullptr || size == nullptr || *size == 0 || virt == nullptr || bus == nullptr) return -1;
  uint32_t rounded = (*size + 4095u) & ~4095u;
  void* p = calloc(1, rounded);
  if (p == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  *bus = g_next_bus;
  // The extra 4096 leaves a gap between buffers: a 100-byte request takes 4096 bytes and moves the
  // next address on by 8192.
  g_next_bus += rounded + 4096;
  g_buffers[*bus] = Buffer{p, rounded};
  *virt = p;
  *size = rounded;
  return 0;
}

void OSAL_AllocatorFreeMem(OSAL_ALLOCATOR*, uint32_t, void* virt, uint32_t bus) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_buffers.find(bus);
  // Address and pointer must both match the record, so a repeated free of the same pair finds no
  // entry and does nothing.
  if (it == g_buffers.end() || it->second.virt != virt) return;
  free(virt);
  g_buffers.erase(it);
}

void OSAL_AllocatorDestroy(OSAL_ALLOCATOR* alloc) {
  if (alloc != nullptr && alloc->fd_ion >= 0) close(alloc->fd_ion);
  if (alloc != nullptr) alloc->fd_ion = -1;
}

int ion_invalid_cache(int fd, void* addr, size_t) { return fd >= 0 && addr != nullptr ? 0 : -1; }
int ion_clean_cache(int fd, void* addr, size_t) { return fd >= 0 && addr != nullptr ? 0 : -1; }

}  // extern "C"
