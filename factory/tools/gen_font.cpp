// Generates the application's built-in font data (src/font_data.inc) with FreeType:
//   gen_font NARROW.ttf WIDE.ttf SOURCE... > font_data.inc
// The 95 narrow glyphs (15 x 29) for code points 32 to 126 come from NARROW (DejaVu Sans
// Mono); the wide glyphs (25 x 33) are every code point of 128 or more found in the SOURCE
// files (the UI strings), in code-point order, drawn from WIDE (a CJK outline font, e.g.
// WenQuanYi Micro Hei) or, when it lacks one, from NARROW. Unused wide slots hold code point
// 0 and a blank glyph. Pixels are 1-bit: a coverage of 128 or more is opaque. Exits 1 when a
// font cannot be read, a character has no glyph in either font, or there are more than 425.
// The factory build's target `factory_font` runs it over factory/src.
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
// The text's baseline lies 31 rows below a glyph's top; both kinds sit on it.
constexpr int kNarrowBase = 23, kWideBase = 25;
constexpr int kNarrowPixels = 24, kWidePixels = 24;

// Code points of 128 or more in well-formed UTF-8 text.
void collect(const std::string& text, std::set<uint32_t>* out) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
      ++i;
      continue;
    }
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      ok &= (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    if (!ok) {
      ++i;
      continue;
    }
    if (cp >= 128 && cp != 0xFEFF) out->insert(cp);
    i += static_cast<size_t>(n);
  }
}

// Renders one glyph into a w x h cell, centred on its advance, with its baseline at row base;
// false when the face has no glyph for it.
bool render(FT_Face face, uint32_t cp, int w, int h, int base, std::vector<uint8_t>* cell) {
  cell->assign(static_cast<size_t>(w) * h, 0);
  FT_UInt gi = FT_Get_Char_Index(face, cp);
  if (gi == 0 && cp != 32) return false;
  if (FT_Load_Glyph(face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return false;
  FT_GlyphSlot g = face->glyph;
  if (g->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return false;
  int left = (w - static_cast<int>(g->advance.x >> 6)) / 2 + g->bitmap_left;
  int top = base - g->bitmap_top;
  for (unsigned r = 0; r < g->bitmap.rows; ++r)
    for (unsigned c = 0; c < g->bitmap.width; ++c) {
      int x = left + static_cast<int>(c), y = top + static_cast<int>(r);
      if (x < 0 || y < 0 || x >= w || y >= h) continue;
      if (g->bitmap.buffer[r * g->bitmap.pitch + c] >= 128)
        (*cell)[static_cast<size_t>(y) * w + x] = 1;
    }
  return true;
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: gen_font NARROW.ttf WIDE.ttf SOURCE...\n");
    return 2;
  }
  std::set<uint32_t> found;
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      fprintf(stderr, "gen_font: cannot read %s\n", argv[i]);
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    collect(ss.str(), &found);
  }
  if (found.size() > kWide) {
    fprintf(stderr, "gen_font: %zu wide characters, at most %d fit\n", found.size(), kWide);
    return 1;
  }
  std::vector<uint32_t> wide(found.begin(), found.end());

  FT_Library lib;
  FT_Face narrow, cjk;
  if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, argv[1], 0, &narrow) != 0 ||
      FT_New_Face(lib, argv[2], 0, &cjk) != 0) {
    fprintf(stderr, "gen_font: cannot open the fonts\n");
    return 1;
  }

  std::vector<uint8_t> data;
  put32(&data, kNarrow + kWide);
  put32(&data, kNw);
  put32(&data, kNh);
  put32(&data, kWw);
  put32(&data, kWh);
  for (uint32_t cp = 32; cp <= 126; ++cp) put32(&data, cp);
  for (int i = 0; i < kWide; ++i) put32(&data, i < static_cast<int>(wide.size()) ? wide[i] : 0);

  std::vector<uint8_t> pixels;
  std::vector<uint8_t> cell;
  FT_Set_Pixel_Sizes(narrow, 0, kNarrowPixels);
  for (uint32_t cp = 32; cp <= 126; ++cp) {
    if (!render(narrow, cp, kNw, kNh, kNarrowBase, &cell)) {
      fprintf(stderr, "gen_font: no glyph for U+%04X in %s\n", cp, argv[1]);
      return 1;
    }
    pixels.insert(pixels.end(), cell.begin(), cell.end());
  }
  FT_Set_Pixel_Sizes(cjk, 0, kWidePixels);
  for (int i = 0; i < kWide; ++i) {
    if (i < static_cast<int>(wide.size())) {
      uint32_t cp = wide[i];
      if (!render(cjk, cp, kWw, kWh, kWideBase, &cell) &&
          !render(narrow, cp, kWw, kWh, kWideBase, &cell)) {
        fprintf(stderr, "gen_font: no glyph for U+%04X in either font\n", cp);
        return 1;
      }
      FT_Set_Pixel_Sizes(narrow, 0, kNarrowPixels);
    } else {
      cell.assign(static_cast<size_t>(kWw) * kWh, 0);
    }
    pixels.insert(pixels.end(), cell.begin(), cell.end());
  }
  // Runs of up to 127 equal pixels, bit 7 for opaque; a zero byte ends the stream.
  for (size_t i = 0; i < pixels.size();) {
    uint8_t v = pixels[i];
    size_t n = 1;
    while (i + n < pixels.size() && pixels[i + n] == v && n < 127) ++n;
    data.push_back(static_cast<uint8_t>((v ? 0x80 : 0) | n));
    i += n;
  }
  data.push_back(0);

  printf("// Built-in font of the factory application, made by tools/gen_font.cpp from DejaVu\n"
         "// Sans Mono and WenQuanYi Micro Hei (licences in font_data.LICENSE); %zu wide glyphs.\n"
         "// Regenerate with the build target factory_font.\n",
         wide.size());
  printf("static const unsigned char kFontData[%zu] = {\n", data.size());
  for (size_t i = 0; i < data.size(); ++i)
    printf("%s%u,%s", i % 20 == 0 ? "  " : "", data[i], i % 20 == 19 || i + 1 == data.size() ? "\n" : "");
  printf("};\n");
  FT_Done_Face(narrow);
  FT_Done_Face(cjk);
  FT_Done_FreeType(lib);
  return 0;
}
