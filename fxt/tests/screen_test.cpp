// The test-mode picture: its stored stream and its draw into an in-memory framebuffer.
#include <zlib.h>

#include <gtest/gtest.h>

#include <vector>

#include "fxt/fxt_screen.h"

namespace {

// Joins two bytes, low byte first: 0x34, 0x12 gives 0x1234. There is no bounds check, so off + 1
// must lie inside buf.
uint16_t px(const std::vector<uint8_t>& buf, size_t off) {
  return static_cast<uint16_t>(buf[off] | (buf[off + 1] << 8));
}

TEST(FxtScreen, StoredPictureIsWhiteWordsOnBlack) {
  std::vector<uint8_t> pic;
  ASSERT_EQ(0, fxt_image_inflate(g_fxt_image_gz, g_fxt_image_gz_len, &pic));
  ASSERT_EQ(FXT_IMAGE_BYTES, pic.size());
  size_t white = 0, other = 0;
  // The minima start one past the last column and row and the maxima at 0, so the first white
  // pixel replaces the minima.
  uint32_t min_x = FXT_IMAGE_WIDTH, max_x = 0, min_y = FXT_IMAGE_HEIGHT, max_y = 0;
  for (uint32_t y = 0; y < FXT_IMAGE_HEIGHT; ++y)
    for (uint32_t x = 0; x < FXT_IMAGE_WIDTH; ++x) {
      // Pixels lie row by row without padding, two bytes each: with a width of 346, x = 1, y = 1
      // is at (346 + 1) * 2 = 694.
      const uint16_t v = px(pic, (y * FXT_IMAGE_WIDTH + x) * 2);
      if (v == 0xffff) {
        ++white;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      } else if (v != 0) {
        ++other;
      }
    }
  EXPECT_GT(white, 1000u);
  EXPECT_EQ(0u, other);
  // Centred horizontally, above the middle.
  EXPECT_LE(static_cast<int>(min_x + max_x) - static_cast<int>(FXT_IMAGE_WIDTH - 1), 1);
  // The sum less width - 1 is the left margin minus the right one, so a difference of one pixel
  // either way passes. The casts keep a negative difference from wrapping.
  EXPECT_GE(static_cast<int>(min_x + max_x) - static_cast<int>(FXT_IMAGE_WIDTH - 1), -1);
  // A smaller sum means that the margin above the words is smaller than the one below.
  EXPECT_LT(min_y + max_y, FXT_IMAGE_HEIGHT - 1);

  EXPECT_EQ(0, fxt_image_decode(480, 800));
  EXPECT_EQ(pic, fxt_image_pixels());
  fxt_image_free();
  EXPECT_TRUE(fxt_image_pixels().empty());
}

TEST(FxtScreen, StreamThatReachesItsEndOrFallsShortIsRefused) {
  std::vector<uint8_t> pic(FXT_IMAGE_BYTES, 0);
  // One byte that is not zero lets the comparison below tell real output from a buffer that was
  // only sized and zeroed.
  pic[100] = 0xff;
  // A whole gzip stream, trailer included.
  std::vector<uint8_t> whole(compressBound(pic.size()) + 64);
  z_stream zs{};
  // Window bits 31 are 15 for the 32 KB window plus 16 for a gzip header and trailer instead of
  // the zlib ones.
  ASSERT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY));
  zs.next_in = pic.data();
  zs.avail_in = static_cast<uInt>(pic.size());
  zs.next_out = whole.data();
  zs.avail_out = static_cast<uInt>(whole.size());
  // Z_STREAM_END from a single call needs room for the whole output; the 64 bytes beyond
  // compressBound() leave space for the larger gzip wrapper.
  ASSERT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
  // The size must be exact, because the call below drops the last 8 bytes as the trailer (CRC and
  // length).
  whole.resize(zs.total_out);
  deflateEnd(&zs);

  std::vector<uint8_t> out;
  EXPECT_EQ(-1, fxt_image_inflate(whole.data(), whole.size(), &out));
  EXPECT_TRUE(out.empty());
  // Without its trailer it is the stored form.
  EXPECT_EQ(0, fxt_image_inflate(whole.data(), whole.size() - 8, &out));
  EXPECT_EQ(pic, out);
  // Cut inside the compressed data: the picture is incomplete.
  std::vector<uint8_t> none;
  EXPECT_EQ(-1, fxt_image_inflate(g_fxt_image_gz, g_fxt_image_gz_len / 2, &none));
  // Not a gzip stream at all.
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(-1, fxt_image_inflate(junk, sizeof junk, &none));
  EXPECT_TRUE(none.empty());
}

TEST(FxtScreen, DrawIntoAPageAndSkipWhatDoesNotFit) {
  std::vector<uint8_t> pic;
  ASSERT_EQ(0, fxt_image_inflate(g_fxt_image_gz, g_fxt_image_gz_len, &pic));
  struct Case {
    uint32_t width, height, line_length;
    size_t room;  // bytes from the target
    bool drawn;
    uint32_t left, top;
  };
  // The expected corner is half the spare space: (480 - 346) / 2 = 67 and (800 - 390) / 2 = 205. A
  // 480-pixel row needs 960 bytes, so 959 is refused.
  const Case cases[] = {
      {480, 800, 960, 960u * 800, true, 67, 205},          // the board's panel
      {480, 800, 1024, 1024u * 800, true, 67, 205},        // padded rows
      {346, 390, 692, 692u * 390, true, 0, 0},             // exactly the picture
      {480, 800, 960, 960u * 800 - 1, false, 0, 0},        // page beyond the memory
      {345, 800, 960, 960u * 800, false, 0, 0},            // screen narrower than the picture
      {480, 389, 960, 960u * 389, false, 0, 0},            // screen lower than the picture
      {480, 800, 959, 960u * 800, false, 0, 0},            // rows shorter than the screen
  };
  for (const Case& c : cases) {
    // The 64 bytes behind the room are a guard zone; the fill value shows any write there or in a
    // refused draw.
    std::vector<uint8_t> mem(c.room + 64, 0x5a);
    EXPECT_EQ(c.drawn ? 0 : -1,
              fxt_image_draw_into(pic, c.width, c.height, c.line_length, mem.data(), c.room))
        << c.width << "x" << c.height << " " << c.line_length;
    for (size_t i = c.room; i < mem.size(); ++i) ASSERT_EQ(0x5a, mem[i]) << "overrun at " << i;
    if (!c.drawn) {
      for (size_t i = 0; i < c.room; ++i) ASSERT_EQ(0x5a, mem[i]) << "written at " << i;
      continue;
    }
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.line_length / 2; ++x) {
        const size_t off = static_cast<size_t>(y) * c.line_length + x * 2;
        // Outside the picture the fill value must have become black, row padding included: with
        // 1024-byte rows x runs to 511.
        uint16_t want = 0;
        if (x >= c.left && x < c.left + FXT_IMAGE_WIDTH && y >= c.top &&
            y < c.top + FXT_IMAGE_HEIGHT)
          want = px(pic, ((y - c.top) * FXT_IMAGE_WIDTH + (x - c.left)) * 2);
        // ASSERT stops at the first wrong pixel; a shifted picture could otherwise report
        // thousands.
        ASSERT_EQ(want, px(mem, off)) << x << "," << y;
      }
  }
  // No picture (decoding failed): nothing drawn.
  std::vector<uint8_t> mem(960u * 800, 0x5a);
  EXPECT_EQ(-1, fxt_image_draw_into({}, 480, 800, 960, mem.data(), mem.size()));
  EXPECT_EQ(0x5a, mem[0]);
}

}  // namespace
