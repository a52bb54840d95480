// The drawing layer against an in-memory framebuffer: page flips with one and two pages,
// blending, text and its font, circles, pictures kept under the two bottom text rows.
#include <gtest/gtest.h>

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
  for (auto& w : pic) w = 0xFFu << 8;  // red in the page layout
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

}  // namespace
