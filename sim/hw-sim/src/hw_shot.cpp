/*
 * Turns the visible part of the framebuffer file into a PNG. read_shown() loads the display state,
 * checks it against the file, copies the rows at the pan offset and converts them to 8-bit RGB;
 * write_png() encodes that, and shot_to() joins the two and removes the file if encoding or
 * closing fails.
 */
#include "hw_shot.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board_rt.h"

namespace hwsim {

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
  // yoffset counts lines, so with 1280 rows an offset of 1280 starts at the second page. A pan
  // that would run past the configured memory is refused below.
  uint64_t first = static_cast<uint64_t>(st.yoffset) * st.line_length();
  uint64_t len = static_cast<uint64_t>(st.yres) * st.line_length();
  if (first + len > st.mem_size()) return false;
  std::vector<uint8_t> page(len);
  if (pread(fd.get(), page.data(), len, static_cast<off_t>(first)) != static_cast<ssize_t>(len))
    return false;
  out->rgb.resize(static_cast<size_t>(st.xres) * st.yres * 3);
  // The depth test sits in the loop condition, so at most one of the two loops runs. Pixels are
  // indexed without row padding, which relies on line_length() being xres times the pixel size.
  for (size_t i = 0; i < static_cast<size_t>(st.xres) * st.yres && st.bits_per_pixel == 16; ++i) {
    uint16_t w;  // RGB 5-6-5, little-endian; each part widened to 8 bits
    memcpy(&w, &page[i * 2], 2);
    const unsigned r = (w >> 11) & 0x1f, g = (w >> 5) & 0x3f, b = w & 0x1f;
    // Repeating the top bits in the low ones makes full scale reach 255: red 31 gives 248 | 7 =
    // 255, where a plain shift would stop at 248.
    out->rgb[i * 3] = static_cast<uint8_t>((r << 3) | (r >> 2));
    out->rgb[i * 3 + 1] = static_cast<uint8_t>((g << 2) | (g >> 4));
    out->rgb[i * 3 + 2] = static_cast<uint8_t>((b << 3) | (b >> 2));
  }
  for (size_t i = 0; i < static_cast<size_t>(st.xres) * st.yres && st.bits_per_pixel == 32; ++i) {
    uint32_t w;
    memcpy(&w, &page[i * 4], 4);
    // The cast keeps the low 8 bits after the shift: with red_offset 16, 0xff112233 gives 0x11.
    // The alpha byte is not used.
    out->rgb[i * 3] = static_cast<uint8_t>(w >> st.red_offset);
    out->rgb[i * 3 + 1] = static_cast<uint8_t>(w >> st.green_offset);
    out->rgb[i * 3 + 2] = static_cast<uint8_t>(w >> st.blue_offset);
  }
  return true;
}

bool write_png(FILE* f, const Shown& s) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // With no error handlers given, libpng reports a failure in the calls below by jumping back
  // here, so this must come before them.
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

bool shot_to(const char* file) {
  Shown s;
  if (!read_shown(&s)) return false;
  FILE* f = fopen(file, "wb");
  if (f == nullptr) return false;
  bool ok = write_png(f, s);
  // Closing flushes buffered data, so a full disk may show up only here.
  if (fclose(f) != 0) ok = false;
  if (!ok) unlink(file);
  return ok;
}

}  // namespace hwsim
