// Loading a kernel module: the one call every program uses for it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Loads a module image with its parameter text. On the host board no module is loaded: the
// request is recorded in /data/board/modules as "init_module SIZE PARAMS" and answered as
// hw-sim's settings say (setting "init_module": 0 for success, default, or an errno number);
// a refused request is recorded with " failed ERRNO" after it. hw-sim brings up the
// interfaces of a loaded driver (wlan0). Returns 0, or -1 with errno set.
int board_init_module(const void* image, unsigned long size, const char* params);

#ifdef __cplusplus
}
#endif
