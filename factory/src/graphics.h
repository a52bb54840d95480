// Drawing layer of the factory application: the framebuffer with its two pages and the
// memory surface that every drawing goes to, colours with alpha blending, rectangles, points,
// lines, circles, picture blits and the built-in font with UTF-8 text.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum GrFormat { GR_FORMAT_BGRA8888 = 1, GR_FORMAT_A8 = 2 };

// A surface of the renderer: pixels of a page, of the memory surface, of a picture or glyph.
struct GRSurface {
  int version;  // 32
  int width;
  int height;
  int stride;   // in pixels
  uint8_t* data;
  int format;
};

// Sets up the font, the console and the framebuffer; 0 or -1.
int gr_init();
// Same with an in-memory framebuffer of the given geometry (no device, no pan).
int gr_init_memory(int width, int height, int pages);
void gr_exit();

int gr_fb_width();
int gr_fb_height();
void gr_fb_blank(bool on);

void gr_color(unsigned char r, unsigned char g, unsigned char b, unsigned char a);
void gr_fill(int x1, int y1, int x2, int y2);
void gr_point(int x, int y, int size);
void gr_line(int x1, int y1, int x2, int y2, int width);
void gr_circle(int cx, int cy, int r);
void gr_blit(const GRSurface* source, int sx, int sy, int w, int h, int dx, int dy);
unsigned int gr_get_width(const GRSurface* surface);
unsigned int gr_get_height(const GRSurface* surface);

// Draws UTF-8 text with its baseline at y; returns the x after the text.
int gr_text(int x, int y, const char* s);
int gr_measure(const char* s);
// Whether the built-in font has a glyph of its own for a code point.
bool gr_font_has_glyph(uint32_t code_point);
void gr_font_size(int* x, int* y);
int gr_font_width();
int gr_font_height();

void gr_flip();
// Shows a full-screen picture with the memory surface's bottom two text rows over it.
void gr_flip_with_image(const GRSurface* picture);

// For tests and the screenshot path: a page of the framebuffer, the current page index, the
// memory surface, and a pixel of a surface as 0xRRGGBBAA (alpha 0xFF).
const GRSurface* gr_page(int index);
int gr_current_page();
bool gr_double_buffered();
const GRSurface* gr_memory_surface();
uint32_t gr_pixel(const GRSurface* s, int x, int y);

// Font metrics of the built-in font.
constexpr int kGrFontWidth = 25;
constexpr int kGrFontHeight = 33;
constexpr int kGrBaseline = 31;
