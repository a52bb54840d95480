// The drawing layer against an in-memory framebuffer: page flips with one and two pages,
// blending, text and its font, circles, pictures kept under the two bottom text rows.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "graphics.h"

namespace {

constexpr uint32_t kBlack = 0x000000FF, kRed = 0xFF0000FF, kWhite = 0xFFFFFFFF;

class Graphics : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(gr_init_memory(200, 300, GetParam()), 0); }
  void TearDown() override { gr_exit(); }
  const GRSurface* shown() { return gr_page(gr_current_page()); }
};

TEST_P(Graphics, FlipShowsTheMemorySurfaceOnTheOtherPage) {
  bool two = GetParam() == 2;
  EXPECT_EQ(gr_double_buffered(), two);
  EXPECT_EQ(gr_fb_width(), 200);
  EXPECT_EQ(gr_fb_height(), 300);
  EXPECT_EQ(gr_pixel(gr_page(0), 10, 10), kBlack);  // cleared at start
  gr_color(255, 0, 0, 255);
  gr_fill(10, 20, 30, 40);
  EXPECT_EQ(gr_pixel(shown(), 15, 25), kBlack) << "drawing goes to memory only";
  gr_flip();
  EXPECT_EQ(gr_current_page(), two ? 1 : 0);
  EXPECT_EQ(gr_pixel(shown(), 10, 20), kRed);
  EXPECT_EQ(gr_pixel(shown(), 29, 39), kRed);
  EXPECT_EQ(gr_pixel(shown(), 30, 40), kBlack) << "the far corner is outside";
  gr_flip();
  EXPECT_EQ(gr_current_page(), 0);
  EXPECT_EQ(gr_pixel(shown(), 15, 25), kRed);
}

INSTANTIATE_TEST_SUITE_P(Pages, Graphics, ::testing::Values(1, 2));

TEST(GraphicsDraw, BlendingClippingAndEmptyRectangles) {
  ASSERT_EQ(gr_init_memory(100, 100, 2), 0);
  const GRSurface* mem = gr_memory_surface();
  gr_color(255, 255, 255, 255);
  gr_fill(-50, -50, 5, 5);  // clipped, no overrun
  gr_fill(50, 50, 40, 60);  // empty
  EXPECT_EQ(gr_pixel(mem, 0, 0), kWhite);
  EXPECT_EQ(gr_pixel(mem, 45, 55), kBlack);
  gr_color(0, 0, 0, 160);
  gr_fill(0, 0, 5, 5);
  uint32_t p = gr_pixel(mem, 1, 1);
  EXPECT_EQ(p >> 24, (255u * 95) / 255) << std::hex << p;
  gr_exit();
}

TEST(GraphicsDraw, TextAdvancesByGlyphWidthsAndStopsAtBadUtf8) {
  ASSERT_EQ(gr_init_memory(480, 200, 1), 0);
  EXPECT_EQ(gr_measure("AB"), 30);
  EXPECT_EQ(gr_measure("工厂"), 50);
  EXPECT_EQ(gr_measure("A\x01" "B"), 30) << "control bytes are skipped";
  EXPECT_EQ(gr_measure("A\xC0\x80" "B"), 15) << "an overlong form ends the text";
  EXPECT_EQ(gr_measure("A\xE5\x8E"), 15) << "a truncated sequence ends the text";
  EXPECT_EQ(gr_measure("\xF0\x9F\x98\x80"), 15) << "a character without glyph is a narrow blank";
  gr_color(255, 255, 0, 255);
  EXPECT_EQ(gr_text(10, 40, "HW"), 40);
  const GRSurface* mem = gr_memory_surface();
  int lit = 0;
  for (int y = 40 - kGrBaseline; y < 40; ++y)
    for (int x = 10; x < 40; ++x) lit += gr_pixel(mem, x, y) == 0xFFFF00FF;
  EXPECT_GT(lit, 20);
  for (int x = 0; x < 480; ++x) EXPECT_EQ(gr_pixel(mem, x, 45), kBlack) << x;
  int x_space = gr_text(100, 100, " ");
  EXPECT_EQ(x_space, 115);
  gr_exit();
}

TEST(GraphicsDraw, CircleTouchesItsFourExtremes) {
  ASSERT_EQ(gr_init_memory(100, 100, 1), 0);
  gr_color(0, 255, 0, 255);
  gr_circle(50, 50, 20);
  const GRSurface* mem = gr_memory_surface();
  EXPECT_EQ(gr_pixel(mem, 30, 50), 0x00FF00FFu);
  EXPECT_EQ(gr_pixel(mem, 70, 50), 0x00FF00FFu);
  EXPECT_EQ(gr_pixel(mem, 50, 70), 0x00FF00FFu);
  EXPECT_EQ(gr_pixel(mem, 50, 30), 0x00FF00FFu);
  EXPECT_EQ(gr_pixel(mem, 50, 50), kBlack);
  gr_exit();
}

TEST(GraphicsDraw, FlipWithImageKeepsTheBottomTwoTextRows) {
  ASSERT_EQ(gr_init_memory(100, 200, 2), 0);
  std::vector<uint32_t> pic(100 * 200);
  for (auto& w : pic) w = 0xFFFF0000u;  // red: the bytes B, G, R, A
  GRSurface s{32, 100, 200, 100, reinterpret_cast<uint8_t*>(pic.data()), GR_FORMAT_BGRA8888};
  gr_color(255, 255, 255, 255);
  gr_fill(0, 0, 100, 200);
  gr_flip_with_image(&s);
  const GRSurface* page = gr_page(gr_current_page());
  EXPECT_EQ(gr_pixel(page, 5, 200 - 67), kRed);
  EXPECT_EQ(gr_pixel(page, 5, 200 - 66), kWhite);
  gr_blit(&s, 0, 0, 10, 10, 95, 195);  // clipped at the edges
  EXPECT_EQ(gr_pixel(gr_memory_surface(), 99, 199), kRed);
  gr_blit(nullptr, 0, 0, 10, 10, 0, 0);
  EXPECT_EQ(gr_get_width(nullptr), 0u);
  EXPECT_EQ(gr_get_height(&s), 200u);
  gr_exit();
}

// Every character of 128 or more in the application's sources (its UI strings) has a glyph
// of its own in the committed font; otherwise the font must be remade (target factory_font).
TEST(Font, HasAGlyphForEveryCharacterOfTheUiStrings) {
  DIR* d = opendir(FACTORY_SRC_DIR);
  ASSERT_NE(d, nullptr);
  std::set<uint32_t> missing;
  std::string where;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 3 || (name.compare(name.size() - 4, 4, ".cpp") != 0 &&
                            name.compare(name.size() - 2, 2, ".h") != 0))
      continue;
    std::ifstream in(std::string(FACTORY_SRC_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c < 0xC0) continue;
      int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      if (i + n > text.size()) break;
      uint32_t cp = n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
      for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      if (!gr_font_has_glyph(cp) && missing.insert(cp).second) where += " " + name;
      i += n - 1;
    }
  }
  closedir(d);
  EXPECT_TRUE(missing.empty()) << missing.size() << " characters lack a glyph (first in" << where
                               << "); remake the font with the build target factory_font";
  EXPECT_TRUE(gr_font_has_glyph('A'));
  EXPECT_FALSE(gr_font_has_glyph(0x1F600));
}

// Text widths: narrow 15, wide 25, an unknown code point a narrow blank, bytes below 32
// skipped, and a bad sequence ending the text.
TEST(Font, MeasuresByGlyphWidths) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"测A", 40},
      {"\xF0\x9F\x98\x80", 15},           // no glyph: the blank
      {"A\x01\tB", 30},
      {"A\xC0\x80" "B", 15},              // overlong
      {"A\xE6\xB5", 15},                  // truncated
      {"A\xE6\x41\x41", 15},              // bad continuation
      {"A\xF8\x80\x80\x80\x80" "B", 15},  // five bytes, overlong
      {"", 0},
  };
  ASSERT_EQ(gr_init_memory(64, 64, 1), 0);
  for (const auto& c : cases) EXPECT_EQ(gr_measure(c.text), c.width) << c.text;
  gr_exit();
}

// Every primitive cuts its drawing to the surface, however far off it is given, and does
// nothing at all without a surface.
TEST(GraphicsDraw, PrimitivesStayOnTheSurface) {
  struct Case {
    const char* what;
    std::function<void()> draw;
    int x, y;       // a pixel that must be white afterwards (-1: none)
  } cases[] = {
      {"fill far beyond", [] { gr_fill(-10, -10, 5000, 5000); }, 99, 99},
      {"fill at the int limits", [] { gr_fill(INT_MIN, INT_MIN, INT_MAX, INT_MAX); }, 0, 0},
      {"circle of radius 0", [] { gr_circle(20, 30, 0); }, 20, 30},
      {"huge circle", [] { gr_circle(50, 50, INT_MAX / 2); }, -1, -1},
      {"circle off the left", [] { gr_circle(-1000000, 50, 1000010); }, -1, -1},
      {"wide line across", [] { gr_line(-100000, 50, 100000, 50, 9); }, 0, 50},
      {"line at the int limits", [] { gr_line(INT_MIN, INT_MIN, INT_MAX, INT_MAX, 3); }, 50, 50},
      {"point of huge size", [] { gr_point(50, 50, INT_MAX); }, 0, 0},
      {"text far right", [] { gr_text(INT_MAX - 20, 40, "测测测AAA"); }, -1, -1},
      {"text above", [] { gr_text(0, INT_MIN, "测A"); }, -1, -1},
      {"63 wide glyphs", [] {
         std::string row;
         for (int i = 0; i < 63; ++i) row += "测";
         gr_text(-7, 20, row.c_str());
       }, -1, -1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(gr_init_memory(100, 100, 2), 0);
    gr_color(255, 255, 255, 255);
    c.draw();
    if (c.x >= 0) {
      EXPECT_EQ(gr_pixel(gr_memory_surface(), c.x, c.y), kWhite) << c.what;
    }
    gr_flip();
    gr_exit();
    // Without a surface: nothing happens (no crash, nothing drawn).
    c.draw();
    gr_flip();
    gr_flip_with_image(nullptr);
    EXPECT_EQ(gr_memory_surface(), nullptr);
  }
  std::vector<uint32_t> pic(10 * 10, 0xFFFF0000u);
  GRSurface s{32, 10, 10, 10, reinterpret_cast<uint8_t*>(pic.data()), GR_FORMAT_BGRA8888};
  ASSERT_EQ(gr_init_memory(100, 100, 1), 0);
  gr_blit(&s, 5, 5, INT_MAX, INT_MAX, 95, 95);  // cut to the source and the screen
  EXPECT_EQ(gr_pixel(gr_memory_surface(), 99, 99), kRed);
  EXPECT_EQ(gr_pixel(gr_memory_surface(), 94, 94), kBlack);
  gr_blit(&s, 0, 0, 10, 10, INT_MIN, INT_MAX);
  gr_exit();
}

// A picture smaller than the screen: its own rows and columns are shown, the rest of the
// upper part is black, the bottom two text rows come from the memory surface.
TEST(GraphicsDraw, FlipWithASmallerPictureClearsTheRest) {
  ASSERT_EQ(gr_init_memory(720, 1280, 2), 0);
  std::vector<uint32_t> pic(480 * 640, 0xFFFF0000u);
  GRSurface s{32, 480, 640, 480, reinterpret_cast<uint8_t*>(pic.data()), GR_FORMAT_BGRA8888};
  for (int round = 0; round < 2; ++round) {
    gr_color(255, 255, 255, 255);
    gr_fill(0, 0, 720, 1280);
    gr_flip();  // both pages white first
  }
  gr_flip_with_image(&s);
  const GRSurface* page = gr_page(gr_current_page());
  struct Case {
    int x, y;
    uint32_t want;
  } cases[] = {{0, 0, kRed}, {479, 639, kRed}, {480, 0, kBlack}, {0, 640, kBlack},
               {719, 1280 - 67, kBlack}, {0, 1280 - 66, kWhite}, {719, 1279, kWhite}};
  for (const auto& c : cases) EXPECT_EQ(gr_pixel(page, c.x, c.y), c.want) << c.x << "," << c.y;
  gr_exit();
}

}  // namespace
