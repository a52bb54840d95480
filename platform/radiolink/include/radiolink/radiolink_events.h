// The radio-control library's event side: registration of a radio callback table on an AT
// pseudo-terminal, device access, the GPIO state query, address set-up of the USB network
// and Ethernet ports and the OTA broadcast responder.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Radio callback table: eight slots in this order; a slot may be null.
struct radiolink_callbacks {
  void (*onExceptInfo)(int event, void* data);
  void (*onAccessState)(int state);
  void (*onSyncState)(int state);
  void (*onDataBearState)(int priority, int state);
  void (*onMaxPowerState)(int state);
  void (*onRadioParameter)(void* data);
  void (*onError)(int err_code);
  void (*onDevicetype)(int type);
};

// Opens the AT pseudo-terminal (up to 20 tries) and reports its unsolicited radio events to
// the table from a reader thread. 0, or negative on failure (also when already set up).
int radiolink_setup(const char* path, struct radiolink_callbacks* table);
// Stops the reader and closes the channel; the table is no longer called afterwards.
int radiolink_release(void);
// The same, callable from a callback's own thread (the reader is then left to end itself).
int radiolink_release_ex(void);

// Hands one received chunk of AT text to the event parser: complete lines ("\r\n"-ended) are
// matched against the radio reports and the table's slots called. Bytes of an incomplete line
// are kept in *held (at most cap bytes; a longer line is dropped). Used by the reader thread.
void radiolink_feed(char* held, size_t* held_len, size_t cap, const char* data, size_t len,
                    struct radiolink_callbacks* table);

// Device access: open with tries one second apart; write all; read with a time-out in
// seconds (0: none). Results as the system calls give them, -1 on bad arguments.
int open_device(const char* path, int flags, int tries);
int close_device(int fd);
int write_device(int fd, const char* data, int size);
int read_device(int fd, char* buffer, int size, int timeout_s);

// State of a GPIO node: 1 or 0 from its first character, -1 when unreadable or another value.
int query_gpio_stat(const char* path);

// Address set-up of the bridge ports; the host build records each request, one line, in
// /data/board/radiolink-requests. 0 on success.
int update_port_IP(void);
int set_auto_config_rndis0_ipv4(void);
int set_auto_config_rndis0_ipv6(void);
int set_auto_config_eth0_ipv4(void);
int set_auto_config_eth0_ipv6(void);
// Starts the OTA broadcast responder (recorded the same way). 0 on success.
int ota_boardcast_socket_create(void);

#ifdef __cplusplus
}
#endif
