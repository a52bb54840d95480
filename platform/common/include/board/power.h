// Powering the board off: the one call every program uses for it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Records "power-off" in /data/board/powerctl, then makes the kernel's reboot call with the
// power-off command, which ends the board. Only a process of a host board (whose init is
// board-init, in a PID namespace of its own) records and reaches the kernel; anywhere else
// the call does nothing. Returns only on failure: -1 with errno set (EPERM outside a board).
int board_power_off(void);
// The same for a reboot: records "reboot" and ends the board (nothing restarts it).
int board_reboot(void);

#ifdef __cplusplus
}
#endif
