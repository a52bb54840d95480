// Silent OS-library log for fuzz targets that compile sources logging through it.
#include <stdint.h>

extern "C" void tp_os_str_printf(uint32_t, uint32_t, const char*, ...) {}
