// Fields of the production-test NV image that other programs read directly (the factory
// application, bootmode-set), when the plain-text files under /fxt are missing.
#pragma once

#define NVRAM_FXT_IMAGE_FILE "/fxt/nvram_fxt_data.bin"
// IMEI in BCD: first digit in the high nibble of byte 0, then two digits per byte in bytes
// 1 to 7, low nibble first; 15 digits.
#define NVRAM_FXT_IMEI_OFFSET 0L
#define NVRAM_FXT_IMEI_LEN 8
// Serial number: ASCII text ending at the first NUL or line feed.
#define NVRAM_FXT_SN_OFFSET 1376L
#define NVRAM_FXT_SN_MAX 64
