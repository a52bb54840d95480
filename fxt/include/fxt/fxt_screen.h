// The test-mode screen: the built-in picture (white "FXT MODE" on black, RGB 5-6-5, stored as
// a gzip stream without its trailer) drawn into the framebuffer's back page after the USB
// hand-shake.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

constexpr uint32_t FXT_IMAGE_WIDTH = 346;
constexpr uint32_t FXT_IMAGE_HEIGHT = 390;
constexpr size_t FXT_IMAGE_BYTES = static_cast<size_t>(FXT_IMAGE_WIDTH) * FXT_IMAGE_HEIGHT * 2;

// The stored picture (generated at build time).
extern const unsigned char g_fxt_image_gz[];
extern const size_t g_fxt_image_gz_len;

// Inflates a stored picture stream (gzip, window bits 31, one partial-flush call). A stream
// must stop before its end, as the stored one does (no trailer), and fill the whole picture;
// a stream that reaches its end or falls short is an error. 0 with *out the picture, or -1.
int fxt_image_inflate(const uint8_t* data, size_t len, std::vector<uint8_t>* out);

// Decodes the built-in picture for a screen of that size and keeps it. 0 or -1.
int fxt_image_decode(uint32_t width, uint32_t height);
// Frees the decoded picture.
void fxt_image_free();
// The decoded picture (empty when none).
const std::vector<uint8_t>& fxt_image_pixels();

// Draws a picture centred into one page of a 16-bit framebuffer: clears the page (height rows,
// line_length bytes apart) and copies the picture's rows. room: bytes available from target.
// Skipped (-1, nothing written) when the picture is not of the built-in size, the screen is
// smaller than the picture, a row is shorter than the screen's width, or the page does not fit
// into room. 0 when drawn.
int fxt_image_draw_into(const std::vector<uint8_t>& picture, uint32_t width, uint32_t height,
                        uint32_t line_length, uint8_t* target, size_t room);
// Draws the decoded picture (fxt_image_draw_into with the kept picture).
int fxt_image_draw(uint32_t width, uint32_t height, uint32_t line_length, uint8_t* target,
                   size_t room);

// Prepares the display (console to graphics, framebuffer opened and mapped) and decodes the
// picture. 0 or -1.
int screen_init();
// Flips to the back page, draws the picture there and shows it. 0 or -1.
int fxt_screen_update();
// The screen thread: screen_init, a 3 s wait (cut short by fxt_screen_request_stop), then
// fxt_screen_update.
void* fxt_handle_load_image_for_handshake(void* arg);
// Ends the screen thread's wait early (before it is joined); fxt_screen_allow() re-arms it.
void fxt_screen_request_stop();
void fxt_screen_allow();
