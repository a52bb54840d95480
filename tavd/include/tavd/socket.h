// Local sockets of the AT channel daemon: two instances of tavd joined over the abstract
// stream sockets "tavd" (AT traffic; each connection is a socket COM with its own AT
// channel) and "tavd_ext" (modem exception notices). Server mode (-s) listens on both,
// client mode (-c N) connects to both; the mode is the OS library's socket type.
#pragma once

#include <stdint.h>

#define TP_SOCKET_NAME "tavd"
#define TP_SOCKET_EXT_NAME "tavd_ext"
#define TP_SOCKET_SLOT_NUM 10
#define TP_SOCKET_NAME_LEN 32
#define TP_SOCKET_CLIENT_COM_NAME "socket-data"
#define TP_SOCKET_READ_MAX 3000        // one read of a socket COM
#define TP_SOCKET_EXT_READ_MAX 100     // one read of an exception-notice reader
#define TP_SOCKET_CLOSE_CHANNEL_LEN 8

#ifdef __cplusplus
extern "C" {
#endif

// One slot of the "tavd" or "tavd_ext" table. In the "tavd" table com_id is the socket COM's
// id (0 = free); in the "tavd_ext" table a non-zero value marks the slot taken.
typedef struct tp_socket_info_st {
  uint32_t com_id;
  char name[TP_SOCKET_NAME_LEN];
  int32_t fd;  // -1 = none
} tp_socket_info_st;

// The 8-byte close-channel record, sent as data.
extern const uint8_t g_tp_socket_close_channel_info[TP_SOCKET_CLOSE_CHANNEL_LEN];

// Start-up: server threads (mode 1), the "socket-data" COM and the exception-notice client
// (mode 2), nothing (mode 0). -> 0.
int32_t tp_socket_init(void);
int32_t tp_socket_server_init(void);
int32_t tp_socket_client_ext_init(void);

// Thread entries.
void socket_server_entry(void* arg);
void socket_server_ext_entry(void* arg);
void socket_server_ext_read_entry(void* arg);
void socket_client_ext_entry(void* arg);

// Frees the "tavd" slot that holds fd. -> 0, or -1 when no slot has it.
int32_t tp_socket_reset_socket_info(int32_t fd);
// Client mode: the close-channel record on every "tavd" connection, then every "tavd" and
// "tavd_ext" connection closed. Other modes: nothing. -> 0.
int32_t tp_socket_send_close_channel_info(void);

// Port operations of a socket COM (buffer size 3100).
int32_t atiext_acm_open_socket(const char* name, int32_t* error);
int32_t atiext_acm_close_socket(int32_t fd);
int32_t atiext_acm_read_socket(int32_t fd, uint8_t* buffer, uint32_t offset, uint32_t* length_out,
                               int32_t timeout_ms);
int32_t atiext_acm_write_socket(int32_t fd, const uint8_t* data, uint32_t offset,
                                uint32_t length, int32_t timeout_ms);

// Copy of a slot (tests, diagnostics); ext selects the "tavd_ext" table. -> 0 or -1.
int32_t tp_socket_get_info(int32_t ext, uint32_t slot, tp_socket_info_st* out);

// Whether a connected peer may use the sockets: uid root, system (1000) or radio (1001).
// -> 1 allowed, 0 refused.
int32_t tp_socket_peer_allowed(int32_t fd);

#ifdef __cplusplus
}
#endif
