/*
 * Drawing happens in two steps: the primitives change the memory surface g.mem with the colour
 * kept in g, and a flip copies that surface to a framebuffer page and pans the display to it.
 * gr_init (device) or gr_init_memory (heap) must succeed first; until then g.mem.data is null and
 * drawing calls and flips do nothing. Fills, points, lines and circles end in fill_clipped, text
 * blends pixel by pixel, and blits copy rows. No lock is taken here, so threads must serialise
 * colour, drawing and flip themselves. gr_exit releases the mapping, the memory surface and the
 * descriptors but keeps the decoded font.
 */
#include "graphics.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "board/devctl.h"

namespace {

#include "font_data.inc"

struct Glyph {
  // Row by row without padding, width * height bytes of coverage: 0 leaves a pixel alone, 255
  // gives it the full current colour.
  std::vector<uint8_t> bitmap;  // A 8
  int width = 0;
  int height = 0;
};

struct Font {
  // Runs parallel to glyphs: the glyph of code_points[i] is glyphs[i].
  std::vector<uint32_t> code_points;
  std::vector<Glyph> glyphs;
};

// Pixel layout of the pages and the memory surface, BGRA 8888: the bytes B, G, R, A, so in
// a little-endian word blue at bit 0, green 8, red 16, alpha 24.
constexpr int kRed = 16, kGreen = 8, kBlue = 0, kAlpha = 24;

struct State {
  int console_fd = -1;
  int fb_fd = -1;
  fb_var_screeninfo vi{};
  fb_fix_screeninfo fi{};
  // Start of the framebuffer memory. The pages point into it and own nothing, whereas mem.data is
  // a separate heap block that gr_exit frees.
  uint8_t* map = nullptr;
  size_t map_len = 0;
  // Decides whether gr_exit gives map back with free or with munmap.
  bool own_map = false;  // in-memory framebuffer
  GRSurface pages[2]{};
  GRSurface mem{};
  // True when the mapping holds two pages; cur is then the page shown last, otherwise cur stays 0.
  bool dbl = false;
  int cur = 0;
  uint8_t r = 0, g = 0, b = 0, a = 255;
  Font font;
  bool font_ready = false;
};

State g;

// Unpacks the built-in font once; later calls return at once because font_ready outlives gr_exit.
// The data holds five header words, one code point word per glyph and then the run-length coded
// bitmaps.
bool load_font() {
  if (g.font_ready) return true;
  auto word = [](size_t i) {
    uint32_t v;
    // memcpy reads the word without requiring kFontData to be aligned for uint32_t.
    memcpy(&v, kFontData + 4 * i, 4);
    return v;
  };
  uint32_t count = word(0), nw = word(1), nh = word(2), ww = word(3), wh = word(4);
  // The bitmaps start at a fixed offset: (5 + 520) words of 4 bytes are 2100 bytes, so another
  // glyph count is refused.
  if (count != 520 || 4 * (5 + count) != 2100 || sizeof kFontData < 2100) return false;
  g.font.code_points.resize(count);
  g.font.glyphs.resize(count);
  for (uint32_t i = 0; i < count; ++i) g.font.code_points[i] = word(5 + i);
  size_t pos = 2100;
  uint32_t glyph = 0;
  size_t filled = 0;
  // Sizes a glyph before its pixels arrive: the first 95 have the narrow cell, the others the wide
  // one. A glyph the data does not reach keeps width 0 and so neither draws nor advances.
  auto start = [&](uint32_t i) {
    Glyph& gl = g.font.glyphs[i];
    gl.width = static_cast<int>(i < 95 ? nw : ww);
    gl.height = static_cast<int>(i < 95 ? nh : wh);
    gl.bitmap.assign(static_cast<size_t>(gl.width) * gl.height, 0);
  };
  start(0);
  // The top bit of a run byte selects coverage 255 or 0 and the low seven bits give the length, so
  // 0x85 means five covered pixels and 0x05 five empty ones. Runs go on across glyph borders, and
  // a zero byte ends the data.
  while (pos < sizeof kFontData && kFontData[pos] != 0 && glyph < count) {
    uint8_t run = kFontData[pos++];
    uint8_t value = (run & 0x80) ? 255 : 0;
    for (int n = run & 0x7F; n > 0 && glyph < count; --n) {
      g.font.glyphs[glyph].bitmap[filled++] = value;
      if (filled == g.font.glyphs[glyph].bitmap.size()) {
        filled = 0;
        if (++glyph < count) start(glyph);
      }
    }
  }
  g.font_ready = true;
  return true;
}

// The stride is in pixels, so callers divide a line length in bytes by 4. The surface does not
// take ownership of data.
void make_surface(GRSurface* s, int w, int h, int stride, uint8_t* data, int format) {
  s->version = 32;
  s->width = w;
  s->height = h;
  s->stride = stride;
  s->data = data;
  s->format = format;
}

// Address of a pixel without a bounds check; callers must clip first. Stepping by stride rather
// than width skips padding at the end of a row.
uint32_t* px(const GRSurface& s, int x, int y) {
  return reinterpret_cast<uint32_t*>(s.data) + static_cast<size_t>(y) * s.stride + x;
}

// x / 255 rounded down, exact for 0 <= x <= 65534 (every sum of two products of bytes here).
inline unsigned div255(unsigned x) { return (x + 1 + (x >> 8)) >> 8; }

// Blends the current colour with coverage cov (0..255) into one pixel.
void blend(uint32_t* p, unsigned cov) {
  // Alpha and coverage multiply: alpha 128 with coverage 128 gives 16384 / 255, rounded down to
  // 64.
  unsigned a = div255(g.a * cov);
  if (a == 0) return;
  uint32_t d = *p;
  unsigned dr = (d >> kRed) & 255, dg = (d >> kGreen) & 255, db = (d >> kBlue) & 255;
  // The two weights add up to 255, so the sum is at most 255 * 255 = 65025 and stays within the
  // exact range of div255.
  unsigned r = div255(g.r * a + dr * (255 - a));
  unsigned gg = div255(g.g * a + dg * (255 - a));
  unsigned b = div255(g.b * a + db * (255 - a));
  *p = (r << kRed) | (gg << kGreen) | (b << kBlue) | (255u << kAlpha);
}

// The memory surface doubles as the sign of a finished setup, since set_up_surfaces creates it
// last.
bool ready() { return g.mem.data != nullptr; }

// Fills the rectangle [x1, x2) x [y1, y2), cut to the memory surface; the bounds are taken
// wide so far-off corners cannot overflow.
void fill_clipped(long long x1, long long y1, long long x2, long long y2) {
  if (!ready()) return;
  int xa = static_cast<int>(std::max(x1, 0LL)), ya = static_cast<int>(std::max(y1, 0LL));
  int xb = static_cast<int>(std::min(x2, static_cast<long long>(g.mem.width)));
  int yb = static_cast<int>(std::min(y2, static_cast<long long>(g.mem.height)));
  // An empty or reversed rectangle and a fully transparent colour leave the surface unchanged.
  // Past this point both corners lie within it.
  if (xa >= xb || ya >= yb || g.a == 0) return;
  if (g.a == 255) {
    // Opaque: the colour replaces the pixels.
    uint32_t word = (static_cast<uint32_t>(g.r) << kRed) | (static_cast<uint32_t>(g.g) << kGreen) |
                    (static_cast<uint32_t>(g.b) << kBlue) | (255u << kAlpha);
    for (int y = ya; y < yb; ++y) std::fill(px(g.mem, xa, y), px(g.mem, xb, y), word);
    return;
  }
  // The colour's share is the same for every pixel of the rectangle.
  const unsigned inv = 255 - g.a, sr = g.r * g.a, sg = g.g * g.a, sb = g.b * g.a;
  for (int y = ya; y < yb; ++y) {
    uint32_t* p = px(g.mem, xa, y);
    for (int x = xa; x < xb; ++x, ++p) {
      uint32_t d = *p;
      *p = (div255(sr + ((d >> kRed) & 255) * inv) << kRed) |
           (div255(sg + ((d >> kGreen) & 255) * inv) << kGreen) |
           (div255(sb + ((d >> kBlue) & 255) * inv) << kBlue) | (255u << kAlpha);
    }
  }
}

void clear_surface(GRSurface* s) {
  // Clears whole strides, padding included; the factor 4 turns pixels into bytes.
  if (s->data) memset(s->data, 0, static_cast<size_t>(s->stride) * 4 * s->height);
}

// Lays the pages and the memory surface over a mapping of the framebuffer.
bool set_up_surfaces(int width, int height, int line_length, size_t mem_len) {
  size_t page = static_cast<size_t>(line_length) * height;
  // A row may be longer than its visible pixels but not shorter, and the memory must hold one
  // whole page. With width 1080 and a line length of 4352 bytes the stride is 1088, leaving 8
  // padding pixels.
  if (width <= 0 || height <= 0 || line_length < width * 4 || mem_len < page) return false;
  make_surface(&g.pages[0], width, height, line_length / 4, g.map, GR_FORMAT_BGRA8888);
  clear_surface(&g.pages[0]);
  // A second page is used only if it fits completely; otherwise flips write straight into the
  // visible page.
  g.dbl = mem_len >= 2 * page;
  if (g.dbl) {
    make_surface(&g.pages[1], width, height, line_length / 4, g.map + page, GR_FORMAT_BGRA8888);
    clear_surface(&g.pages[1]);
  } else {
    g.pages[1] = GRSurface{};
  }
  uint8_t* mem = static_cast<uint8_t*>(calloc(page, 1));
  // Nothing is released here: both initialisers answer a false result with gr_exit.
  if (mem == nullptr) return false;
  make_surface(&g.mem, width, height, line_length / 4, mem, GR_FORMAT_BGRA8888);
  g.cur = 0;
  return true;
}

// Page 1 begins yres lines into the mapping, so the offset is 0 or yres. A single page or an
// in-memory framebuffer has nothing to pan.
void pan_to_current() {
  if (!g.dbl || g.fb_fd < 0) return;
  g.vi.yres_virtual = g.vi.yres * 2;
  g.vi.yoffset = static_cast<uint32_t>(g.cur) * g.vi.yres;
  g.vi.bits_per_pixel = 32;
  if (board_dev_ioctl(g.fb_fd, FBIOPUT_VSCREENINFO, &g.vi) < 0) perror("active fb swap failed");
}

// Sets the video mode and maps the memory. On failure it closes its own descriptor and returns -1;
// on success the caller stores the descriptor in g.fb_fd, from where gr_exit closes it.
int open_framebuffer() {
  int fd = open("/dev/graphics/fb0", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    perror("cannot open fb0");
    return -1;
  }
  if (board_dev_ioctl(fd, FBIOGET_VSCREENINFO, &g.vi) < 0) {
    perror("failed to get fb0 info");
    close(fd);
    return -1;
  }
  g.vi.bits_per_pixel = 32;
  // The request asks for red at 8, green 16, blue 24, transparency 0; the panel's driver
  // keeps its own layout (BGRA 8888), which is what the pages are drawn in.
  g.vi.red = {8, 8, 0};
  g.vi.green = {16, 8, 0};
  g.vi.blue = {24, 8, 0};
  g.vi.transp = {0, 8, 0};
  // Forces the mode to be applied even if nothing changed. The flag stays in g.vi, so
  // pan_to_current sends it again with its requests.
  g.vi.activate = FB_ACTIVATE_FORCE;
  g.vi.vmode = 0;
  if (board_dev_ioctl(fd, FBIOPUT_VSCREENINFO, &g.vi) < 0) {
    perror("failed to put fb0 info");
    close(fd);
    return -1;
  }
  // The fixed data are read after the mode is set, because the line length can depend on the mode
  // and the page layout is computed from it.
  if (board_dev_ioctl(fd, FBIOGET_FSCREENINFO, &g.fi) < 0) {
    perror("failed to get fb0 info");
    close(fd);
    return -1;
  }
  void* map = mmap(nullptr, g.fi.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    perror("failed to mmap framebuffer");
    close(fd);
    return -1;
  }
  g.map = static_cast<uint8_t*>(map);
  g.map_len = g.fi.smem_len;
  g.own_map = false;
  return fd;
}

// Copies the columns both surfaces have and respects each stride, leaving row padding untouched.
// The row ranges are not checked, so callers must keep them inside both surfaces.
void copy_rows(const GRSurface& src, int src_row, const GRSurface& dst, int dst_row, int rows) {
  size_t bytes = static_cast<size_t>(std::min(src.width, dst.width)) * 4;
  for (int i = 0; i < rows; ++i)
    memcpy(dst.data + static_cast<size_t>(dst_row + i) * dst.stride * 4,
           src.data + static_cast<size_t>(src_row + i) * src.stride * 4, bytes);
}

// Decodes one UTF-8 sequence (up to six bytes) at s; 0 at the end or on a truncated or
// invalid sequence (bad continuation, overlong form).
size_t utf8_next(const unsigned char* s, uint32_t* cp) {
  unsigned char c = s[0];
  if (c == 0) return 0;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int n;
  uint32_t v, min;
  // The lead byte gives the length, the first payload bits and the smallest value that needs this
  // length. For E9 9F B3, v starts as 9 and becomes 0x25F and then 0x97F3.
  if ((c & 0xE0) == 0xC0) { n = 2; v = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; v = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; v = c & 0x07; min = 0x10000; }
  else if ((c & 0xFC) == 0xF8) { n = 5; v = c & 0x03; min = 0x200000; }
  else if ((c & 0xFE) == 0xFC) { n = 6; v = c & 0x01; min = 0x4000000; }
  else return 0;
  for (int i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminating zero
    v = (v << 6) | (s[i] & 0x3F);
  }
  // Rejects overlong forms: C1 81 would decode to 0x41, which fits in one byte and is below the
  // minimum 0x80.
  if (v < min) return 0;
  *cp = v;
  return static_cast<size_t>(n);
}

// Searches in table order. An unknown code point falls back to glyph 0, so null means that no font
// is loaded.
const Glyph* glyph_of(uint32_t cp) {
  for (size_t i = 0; i < g.font.code_points.size(); ++i)
    if (g.font.code_points[i] == cp) return &g.font.glyphs[i];
  return g.font.glyphs.empty() ? nullptr : &g.font.glyphs[0];
}

// Walks the glyphs of a UTF-8 text from x: bytes below 32 are skipped, a truncated or
// invalid sequence ends the text. Calls fn(glyph, x) for each; returns the x after the text.
template <class Fn>
int for_each_glyph(const char* text, int x, Fn fn) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  if (s == nullptr) return x;
  // Kept wide and cut to int: a text started far right must not overflow.
  long long pos = x;
  // Limits a position to the int range before it goes to fn or back to the caller.
  auto cut = [](long long v) {
    return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v)));
  };
  while (*s != 0) {
    if (*s < 32) {
      ++s;
      continue;
    }
    uint32_t cp;
    size_t n = utf8_next(s, &cp);
    // The text before a bad sequence has already been handled, and the returned x is the end of
    // that part.
    if (n == 0) break;
    s += n;
    const Glyph* gl = glyph_of(cp);
    if (gl == nullptr) break;
    fn(*gl, cut(pos));
    pos += gl->width;
  }
  return cut(pos);
}

}  // namespace

// The font comes first because its failure leaves nothing to undo. Later failures go through
// gr_exit, which copes with a half-finished setup.
int gr_init() {
  if (!load_font()) return -1;
  g.console_fd = open("/dev/tty0", O_RDWR | O_SYNC | O_CLOEXEC);
  // A missing console is tolerated, but an open one that refuses graphics mode ends the setup, as
  // its text output could then overwrite the picture.
  if (g.console_fd < 0) {
    printf("can't open /dev/tty0\n");
  } else if (board_dev_ioctl(g.console_fd, KDSETMODE, reinterpret_cast<void*>(KD_GRAPHICS)) < 0) {
    perror("failed KDSETMODE to KD_GRAPHICS on tty0");
    gr_exit();
    return -1;
  }
  g.fb_fd = open_framebuffer();
  if (g.fb_fd < 0 || !set_up_surfaces(static_cast<int>(g.vi.xres), static_cast<int>(g.vi.yres),
                                      static_cast<int>(g.fi.line_length), g.map_len)) {
    gr_exit();
    return -1;
  }
  fprintf(stderr, "framebuffer: fd %d (%d x %d)\n", g.fb_fd, g.pages[0].width, g.pages[0].height);
  g.cur = 0;
  pan_to_current();
  // Powers the panel down and up again after the first page has been selected.
  gr_fb_blank(true);
  gr_fb_blank(false);
  return 0;
}

// Builds the same surfaces on heap memory. With no device open fb_fd is -1, which turns panning
// and blanking into no-ops. Call gr_exit before setting up again, since the old pointers are
// overwritten.
int gr_init_memory(int width, int height, int pages) {
  if (!load_font() || width <= 0 || height <= 0 || pages < 1 || pages > 2) return -1;
  g.map_len = static_cast<size_t>(width) * 4 * height * pages;
  g.map = static_cast<uint8_t*>(calloc(g.map_len, 1));
  g.own_map = true;
  g.vi = fb_var_screeninfo{};
  g.vi.xres = static_cast<uint32_t>(width);
  g.vi.yres = static_cast<uint32_t>(height);
  if (g.map == nullptr || !set_up_surfaces(width, height, width * 4, g.map_len)) {
    gr_exit();
    return -1;
  }
  return 0;
}

// Also the clean-up path of failed initialisation, so what may be absent is tested first, and each
// handle is reset so that a second call finds nothing to release. The console returns to text mode
// before it is closed.
void gr_exit() {
  if (g.map != nullptr) {
    if (g.own_map) free(g.map);
    else munmap(g.map, g.map_len);
  }
  g.map = nullptr;
  g.map_len = 0;
  if (g.fb_fd >= 0) close(g.fb_fd);
  g.fb_fd = -1;
  // With mem.data gone ready() turns false, and later drawing calls return early. The pages need
  // no free because they lay inside the mapping.
  free(g.mem.data);
  g.mem = GRSurface{};
  g.pages[0] = g.pages[1] = GRSurface{};
  g.dbl = false;
  if (g.console_fd >= 0) {
    board_dev_ioctl(g.console_fd, KDSETMODE, reinterpret_cast<void*>(KD_TEXT));
    close(g.console_fd);
  }
  g.console_fd = -1;
}

// Both sizes are 0 before setup and after gr_exit.
int gr_fb_width() { return g.mem.width; }
int gr_fb_height() { return g.mem.height; }

void gr_fb_blank(bool on) {
  if (g.fb_fd < 0) return;
  // FBIOBLANK takes the level itself as its argument, hence the integer cast to a pointer.
  if (board_dev_ioctl(g.fb_fd, FBIOBLANK,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(on ? FB_BLANK_POWERDOWN
                                                                        : FB_BLANK_UNBLANK))) < 0)
    perror("ioctl(): blank");
}

// Kept until the next call and used by the drawing primitives and text, but not by blits. It also
// works before setup.
void gr_color(unsigned char r, unsigned char gg, unsigned char b, unsigned char a) {
  g.r = r;
  g.g = gg;
  g.b = b;
  g.a = a;
}

// The second corner is exclusive: (0, 0, width, height) covers the whole surface.
void gr_fill(int x1, int y1, int x2, int y2) { fill_clipped(x1, y1, x2, y2); }

// Draws a square of side size, at least 1, around the point. An even size reaches one pixel
// further to the left and top: size 4 at x = 10 covers columns 8 to 11, size 3 covers 9 to 11.
void gr_point(int x, int y, int size) {
  long long n = size < 1 ? 1 : size;
  long long left = static_cast<long long>(x) - n / 2, top = static_cast<long long>(y) - n / 2;
  fill_clipped(left, top, left + n, top + n);
}

namespace {

// Cuts the segment to the box [lo, hi] on both axes (Liang-Barsky); false when it misses.
bool clip_segment(double* x1, double* y1, double* x2, double* y2, double lox, double loy,
                  double hix, double hiy) {
  // t0 and t1 bound the visible part as fractions of the segment. For x from -10 to 30 in a box
  // from 0 to 20, the low edge gives t0 = 0.25 and the high edge t1 = 0.75, which are x = 0 and x
  // = 20.
  double t0 = 0, t1 = 1, dx = *x2 - *x1, dy = *y2 - *y1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {*x1 - lox, hix - *x1, *y1 - loy, hiy - *y1};
  for (int i = 0; i < 4; ++i) {
    // The segment runs parallel to this edge, so it is either wholly outside it or not limited by
    // it; dividing by zero is avoided too.
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    double t = q[i] / p[i];
    if (p[i] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
    if (t0 > t1) return false;
  }
  // Both ends are computed before the outputs are written, because the second end still needs the
  // original start point.
  double ax = *x1 + t0 * dx, ay = *y1 + t0 * dy, bx = *x1 + t1 * dx, by = *y1 + t1 * dy;
  *x1 = ax;
  *y1 = ay;
  *x2 = bx;
  *y2 = by;
  return true;
}

}  // namespace

// Stamps a square dot at each step of an integer Bresenham walk, both ends included. Clipping
// first bounds the number of steps even for very distant end points.
void gr_line(int x1, int y1, int x2, int y2, int width) {
  if (!ready()) return;
  if (width < 1) width = 1;
  // Only the part of the line whose dots can reach the surface is walked.
  double margin = static_cast<double>(width) + 1;
  double fx1 = x1, fy1 = y1, fx2 = x2, fy2 = y2;
  if (!clip_segment(&fx1, &fy1, &fx2, &fy2, -margin, -margin, g.mem.width + margin,
                    g.mem.height + margin))
    return;
  int ax = static_cast<int>(lround(fx1)), ay = static_cast<int>(lround(fy1));
  int bx = static_cast<int>(lround(fx2)), by = static_cast<int>(lround(fy2));
  int dx = abs(bx - ax), dy = -abs(by - ay);
  int sx = ax < bx ? 1 : -1, sy = ay < by ? 1 : -1;
  // dy is negative, so err weighs both axes. From (0,0) to (3,1), dx = 3, dy = -1 and err starts
  // at 2; the dots are (0,0), (1,0), (2,1) and (3,1).
  int err = dx + dy;
  for (;;) {
    gr_point(ax, ay, width);
    if (ax == bx && ay == by) break;
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      ax += sx;
    }
    if (e2 <= dx) {
      err += dx;
      ay += sy;
    }
  }
}

// Goes column by column and joins neighbouring points of both halves with lines, since near the
// left and right ends the curve moves many rows per column and single dots would leave gaps.
void gr_circle(int cx, int cy, int r) {
  if (!ready()) return;
  if (r <= 0) {
    // A circle of radius 0 is its centre.
    gr_point(cx, cy, 1);
    return;
  }
  // Columns left of the surface draw nothing: the walk starts one column before it.
  long long first = std::max(static_cast<long long>(cx) - r, -1LL);
  // Ends one column past the right edge, so the segment leading out of the surface is still drawn.
  long long last = std::min(static_cast<long long>(cx) + r, static_cast<long long>(g.mem.width));
  int px_up = 0, py_up = 0, px_lo = 0, py_lo = 0;
  for (long long x = first; x <= last; ++x) {
    float t = static_cast<float>(x - cx) / static_cast<float>(r);
    // sin(acos(t)) is the half height as a share of r: 3 columns from the centre at r = 5, t = 0.6
    // gives about 0.8, or 4 rows. Clamping t keeps acosf inside its domain.
    float s = sinf(acosf(std::max(-1.0f, std::min(1.0f, t))));
    float fu = static_cast<float>(cy) + static_cast<float>(r) * s;
    float fl = static_cast<float>(cy) - static_cast<float>(r) * s;
    // The limits keep the conversion to int in range for huge radii. Rows grow downwards, so up
    // holds the lower half on the screen and lo the upper one.
    int up = static_cast<int>(std::max(-1e9f, std::min(1e9f, fu)));
    int lo = static_cast<int>(std::max(-1e9f, std::min(1e9f, fl)));
    int xi = static_cast<int>(x);
    // The first column has no predecessor and is joined to itself, which draws a dot.
    if (x == first) {
      px_up = px_lo = xi;
      py_up = up;
      py_lo = lo;
    }
    gr_line(px_up, py_up, xi, up, 1);
    gr_line(px_lo, py_lo, xi, lo, 1);
    px_up = px_lo = xi;
    py_up = up;
    py_lo = lo;
  }
}

// Copies pixels without blending and ignores the current colour. Null sources and other pixel
// formats are skipped, as the copy assumes four bytes per pixel.
void gr_blit(const GRSurface* source, int sx, int sy, int w, int h, int dx, int dy) {
  if (source == nullptr || source->data == nullptr || !ready() ||
      source->format != GR_FORMAT_BGRA8888)
    return;
  // Cut the block to the source and to the screen, then copy row by row.
  long long x0 = 0, y0 = 0, x1 = w, y1 = h;
  // The bounds are relative to the block, so one cut moves source and target together: dx = -10
  // with w = 50 and sx = 0 leaves block columns 10 to 49, and column 10 lands on screen column 0.
  x0 = std::max({x0, -static_cast<long long>(sx), -static_cast<long long>(dx)});
  y0 = std::max({y0, -static_cast<long long>(sy), -static_cast<long long>(dy)});
  x1 = std::min({x1, static_cast<long long>(source->width) - sx,
                 static_cast<long long>(g.mem.width) - dx});
  y1 = std::min({y1, static_cast<long long>(source->height) - sy,
                 static_cast<long long>(g.mem.height) - dy});
  if (x0 >= x1 || y0 >= y1) return;
  size_t bytes = static_cast<size_t>(x1 - x0) * 4;
  for (long long row = y0; row < y1; ++row)
    memcpy(px(g.mem, static_cast<int>(dx + x0), static_cast<int>(dy + row)),
           px(*source, static_cast<int>(sx + x0), static_cast<int>(sy + row)), bytes);
}

unsigned int gr_get_width(const GRSurface* s) { return s ? static_cast<unsigned>(s->width) : 0; }
unsigned int gr_get_height(const GRSurface* s) { return s ? static_cast<unsigned>(s->height) : 0; }

// Row 0 of a glyph lies kGrBaseline rows above y, so y = 31 puts it on the top row of the screen.
// Clipping is per pixel, which keeps partly visible glyphs, and the end position is returned even
// without a surface.
int gr_text(int x, int y, const char* text) {
  return for_each_glyph(text, x, [&](const Glyph& gl, int gx) {
    if (!ready()) return;
    long long top = static_cast<long long>(y) - kGrBaseline;
    for (int r = 0; r < gl.height; ++r) {
      long long yy = top + r;
      if (yy < 0 || yy >= g.mem.height) continue;
      for (int c = 0; c < gl.width; ++c) {
        long long xx = static_cast<long long>(gx) + c;
        if (xx < 0 || xx >= g.mem.width) continue;
        uint8_t cov = gl.bitmap[static_cast<size_t>(r) * gl.width + c];
        if (cov) blend(px(g.mem, static_cast<int>(xx), static_cast<int>(yy)), cov);
      }
    }
  });
}

// Searches the table itself because glyph_of hides a missing glyph behind its fallback. The font
// is loaded on demand, so no framebuffer is needed.
bool gr_font_has_glyph(uint32_t code_point) {
  if (!load_font()) return false;
  for (uint32_t cp : g.font.code_points)
    if (cp == code_point) return true;
  return false;
}

// Uses the same walk as gr_text with an empty callback, so skipped bytes, fallback glyphs and bad
// sequences count exactly as they do when drawing.
int gr_measure(const char* text) {
  if (!load_font()) return 0;
  return for_each_glyph(text, 0, [](const Glyph&, int) {});
}

// Fixed metrics from the header, available before setup; text with wide glyphs has to be measured
// with gr_measure.
void gr_font_size(int* x, int* y) {
  *x = kGrFontWidth;
  *y = kGrFontHeight;
}
int gr_font_width() { return kGrFontWidth; }
int gr_font_height() { return kGrFontHeight; }

// With two pages the hidden one is filled first and then shown. The memory surface keeps its
// content, so callers may go on drawing over the last picture.
void gr_flip() {
  if (!ready()) return;
  if (g.dbl) g.cur = 1 - g.cur;
  copy_rows(g.mem, 0, g.pages[g.cur], 0, g.mem.height);
  pan_to_current();
}

// Writes the picture to the page and not to the memory surface, so the next gr_flip brings the
// normal screen back.
void gr_flip_with_image(const GRSurface* picture) {
  if (!ready()) return;
  if (g.dbl) g.cur = 1 - g.cur;
  const GRSurface& page = g.pages[g.cur];
  // Two text rows are 66 pixel rows: a page of 1920 rows leaves 1854 for the picture. A page lower
  // than 66 rows leaves none.
  int keep = std::min(2 * kGrFontHeight, page.height);
  int rows = page.height - keep;
  // The picture gives at most its own rows and columns; the rest of the upper part is black.
  int pic_rows = 0, pic_cols = 0;
  if (picture != nullptr && picture->data != nullptr && picture->format == GR_FORMAT_BGRA8888) {
    pic_rows = std::max(0, std::min(rows, picture->height));
    pic_cols = std::max(0, std::min({page.width, picture->width, picture->stride}));
  }
  for (int y = 0; y < rows; ++y) {
    uint8_t* dst = page.data + static_cast<size_t>(y) * page.stride * 4;
    int cols = y < pic_rows ? pic_cols : 0;
    if (cols > 0)
      memcpy(dst, picture->data + static_cast<size_t>(y) * picture->stride * 4,
             static_cast<size_t>(cols) * 4);
    memset(dst + static_cast<size_t>(cols) * 4, 0, static_cast<size_t>(page.width - cols) * 4);
  }
  copy_rows(g.mem, page.height - keep, page, page.height - keep, keep);
  pan_to_current();
}

// Index 1 gives null with a single page, as does either index before setup.
const GRSurface* gr_page(int index) {
  if (index < 0 || index > 1 || g.pages[index].data == nullptr) return nullptr;
  return &g.pages[index];
}
int gr_current_page() { return g.cur; }
bool gr_double_buffered() { return g.dbl; }
const GRSurface* gr_memory_surface() { return ready() ? &g.mem : nullptr; }

// Reorders the channels: the stored word 0xFF112233 returns 0x112233FF. Points outside give 0,
// which no real pixel can return because the low byte is set to 0xFF.
uint32_t gr_pixel(const GRSurface* s, int x, int y) {
  if (s == nullptr || x < 0 || y < 0 || x >= s->width || y >= s->height) return 0;
  uint32_t w = *px(*s, x, y);
  return (((w >> kRed) & 255) << 24) | (((w >> kGreen) & 255) << 16) | (((w >> kBlue) & 255) << 8) |
         0xFF;
}
