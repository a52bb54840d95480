// The radio-control library calls the AT relay service imports beyond its own device and
// AT-channel operations.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Fills buf (32 bytes) with the bridge address text: the address of "br0", or the stored
// bridge address when the interface has none. 0 on success, -1 otherwise.
int get_bridge_ip_str(char* buf);
// Backs up the modem NV data. The host build records the request in
// /data/board/radiolink-requests (one line each).
int son_backups_nvram_data(void);

#ifdef __cplusplus
}
#endif
