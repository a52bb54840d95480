// Powering the board off: the one call every program uses for it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// On the board: the kernel's reboot call with the power-off command. On a host board (whose
// init is board-init, in a PID namespace of its own) the file systems are synced, "power-off"
// is appended to /data/board/powerctl and the calling process exits 0; the board keeps
// running. Anywhere else the call does nothing and returns -1 with errno EPERM.
int board_power_off(void);
// The same for a reboot: records "reboot" and ends the board (nothing restarts it).
int board_reboot(void);

#ifdef __cplusplus
}
#endif
