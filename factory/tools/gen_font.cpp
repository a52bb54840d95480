// Generates the application's built-in font data (src/font_data.inc) with FreeType:
//   gen_font FONT.ttf CJK-TEXT-FILE > font_data.inc
// Narrow glyphs (15 x 29) for code points 32 to 126 come from the given font; the wide
// glyphs (25 x 33) are made for the CJK characters found in the text file, in order of first
// appearance, padded to 425 with following code points. A wide character the font lacks is
// drawn as a framed box. Build: g++ -O2 gen_font.cpp $(pkg-config --cflags --libs freetype2)
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kNarrow = 95, kWide = 425;
constexpr int kNw = 15, kNh = 29, kWw = 25, kWh = 33;

std::vector<uint32_t> cjk_of(const std::string& text) {
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    int n = 0;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else { ++i; continue; }
    for (int k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += n;
    bool wide = (cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF);
    if (wide && seen.insert(cp).second) out.push_back(cp);
  }
  return out;
}

// Renders one glyph into a w x h cell with its baseline at row base; false when the font
// has no glyph for it.
bool render(FT_Face face, uint32_t cp, int w, int h, int base, std::vector<uint8_t>* cell) {
  cell->assign(static_cast<size_t>(w) * h, 0);
  FT_UInt gi = FT_Get_Char_Index(face, cp);
  if (gi == 0 && cp != 32) return false;
  if (FT_Load_Glyph(face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) return false;
  FT_GlyphSlot g = face->glyph;
  int left = (w - static_cast<int>(g->advance.x >> 6)) / 2 + g->bitmap_left;
  int top = base - g->bitmap_top;
  for (unsigned r = 0; r < g->bitmap.rows; ++r)
    for (unsigned c = 0; c < g->bitmap.width; ++c) {
      int x = left + static_cast<int>(c), y = top + static_cast<int>(r);
      if (x < 0 || y < 0 || x >= w || y >= h) continue;
      const uint8_t* row = g->bitmap.buffer + r * g->bitmap.pitch;
      if (row[c / 8] & (0x80 >> (c % 8))) (*cell)[static_cast<size_t>(y) * w + x] = 1;
    }
  return true;
}

void box(int w, int h, std::vector<uint8_t>* cell) {
  cell->assign(static_cast<size_t>(w) * h, 0);
  for (int y = 5; y <= h - 5; ++y)
    for (int x = 3; x <= w - 4; ++x)
      if (y == 5 || y == h - 5 || x == 3 || x == w - 4) (*cell)[static_cast<size_t>(y) * w + x] = 1;
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[2]);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<uint32_t> wide = cjk_of(ss.str());
  if (wide.size() > kWide) wide.resize(kWide);
  for (uint32_t cp = 0x4E00; wide.size() < kWide; ++cp) {
    bool have = false;
    for (uint32_t w : wide) have |= w == cp;
    if (!have) wide.push_back(cp);
  }
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, argv[1], 0, &face) != 0) return 1;

  std::vector<uint8_t> data;
  put32(&data, kNarrow + kWide);
  put32(&data, kNw);
  put32(&data, kNh);
  put32(&data, kWw);
  put32(&data, kWh);
  for (uint32_t cp = 32; cp <= 126; ++cp) put32(&data, cp);
  for (uint32_t cp : wide) put32(&data, cp);

  std::vector<uint8_t> pixels;
  std::vector<uint8_t> cell;
  FT_Set_Pixel_Sizes(face, 0, 22);
  for (uint32_t cp = 32; cp <= 126; ++cp) {
    render(face, cp, kNw, kNh, 22, &cell);
    pixels.insert(pixels.end(), cell.begin(), cell.end());
  }
  FT_Set_Pixel_Sizes(face, 0, 26);
  for (uint32_t cp : wide) {
    if (!render(face, cp, kWw, kWh, 26, &cell)) box(kWw, kWh, &cell);
    pixels.insert(pixels.end(), cell.begin(), cell.end());
  }
  for (size_t i = 0; i < pixels.size();) {
    uint8_t v = pixels[i];
    size_t n = 1;
    while (i + n < pixels.size() && pixels[i + n] == v && n < 127) ++n;
    data.push_back(static_cast<uint8_t>((v ? 0x80 : 0) | n));
    i += n;
  }
  data.push_back(0);

  printf("// Built-in font of the factory application, made by tools/gen_font.cpp.\n");
  printf("static const unsigned char kFontData[%zu] = {\n", data.size());
  for (size_t i = 0; i < data.size(); ++i)
    printf("%s%u,%s", i % 20 == 0 ? "  " : "", data[i], i % 20 == 19 ? "\n" : "");
  printf("\n};\n");
  return 0;
}
