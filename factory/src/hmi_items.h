// The display, keys, touch screen and vibrator items.
#pragma once

int display_item_init();
int keys_item_init();
int touch_item_init();
int vibrator_item_init();

// The grid cell a touch at (x, y) hits, or -1 (gaps between cells, outside the 5 x 10 grid).
int touch_cell(int x, int y);
// Copies the eight "%d," calibration values of `from` to both files; 0, or -1 when a file
// cannot be opened or fewer than eight values were read (the copy is still written).
int copy_touch_calibration(const char* from, const char* to1, const char* to2);
