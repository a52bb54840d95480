// The factory application's drawing on its 720 x 1280 screen, against comparators measured
// in the same run: a 25-item menu redrawn and flipped, a full-screen blended fill and a line
// of 60 CJK glyphs, each to be read as a ratio against a memcpy of the whole screen (what one
// flip costs at least) and against pixman's solid OVER composite of the same blended fill
// (what a tuned software renderer does).
#include <benchmark/benchmark.h>
#include <pixman.h>
#include <string.h>

#include <string>
#include <vector>

#include "views.h"

namespace {

constexpr int kW = 720, kH = 1280;

void screen() {
  static bool ready = [] {
    if (gr_init_memory(kW, kH, 2) != 0) return false;
    ui_start();  // no input devices here
    return true;
  }();
  if (!ready) abort();
}

void BM_MenuRedrawAndFlip(benchmark::State& state) {
  screen();
  static std::vector<std::string> names;
  static std::vector<item_t> items;
  for (int i = 0; i < 25; ++i) names.push_back("测试项 " + std::to_string(i));
  for (int i = 0; i < 25; ++i) items.push_back({i, names[i].c_str(), i % 3 ? 0u : kColorGreen});
  items.push_back({-1, nullptr, 0});
  static const text_t title = {"工厂测试", kColorYellow};
  static const text_t text = {"按键测试\n请按返回键\n", kColorWhite};
  ItemView view;
  view.set_title(&title);
  view.set_items(items.data(), 3);
  view.set_text(&text);
  for (auto _ : state) view.redraw();  // lines, bands, texts and the flip
}
BENCHMARK(BM_MenuRedrawAndFlip)->Unit(benchmark::kMicrosecond);

void BM_BlendedFill(benchmark::State& state) {
  screen();
  gr_color(0, 0, 0, 160);
  for (auto _ : state) {
    gr_fill(0, 0, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BlendedFill)->Unit(benchmark::kMicrosecond);

void BM_CjkLine60(benchmark::State& state) {
  screen();
  std::string line;
  for (int i = 0; i < 60; ++i) line += i % 2 ? "测" : "试";
  gr_color(255, 255, 0, 255);
  for (auto _ : state) {
    benchmark::DoNotOptimize(gr_text(0, 100, line.c_str()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CjkLine60)->Unit(benchmark::kMicrosecond);

void BM_MemcpyScreen(benchmark::State& state) {
  std::vector<uint32_t> from(static_cast<size_t>(kW) * kH, 0x11223344), to(from.size());
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size() * 4);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyScreen)->Unit(benchmark::kMicrosecond);

void BM_PixmanSolidOverFill(benchmark::State& state) {
  std::vector<uint32_t> bits(static_cast<size_t>(kW) * kH, 0xFFFFFFFF);
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, bits.data(), kW * 4);
  // (0, 0, 0, 160), premultiplied.
  pixman_color_t colour = {0, 0, 0, 160 * 257};
  pixman_image_t* solid = pixman_image_create_solid_fill(&colour);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_OVER, solid, nullptr, dst, 0, 0, 0, 0, 0, 0, kW, kH);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(solid);
  pixman_image_unref(dst);
}
BENCHMARK(BM_PixmanSolidOverFill)->Unit(benchmark::kMicrosecond);

}  // namespace
