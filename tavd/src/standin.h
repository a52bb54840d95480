// Call points of start-up and the COM registry into the plug-in registry (plugin.cpp), the
// local sockets (socket.cpp) and the multiplexer instances.
#pragma once

#include <stdint.h>

#include <tel/tel_api.h>

#include "tavd/distribution.h"  // atiext_handle_aep_unsolited_com

extern "C" {
// Plug-in registry: clears the plug-in tables (part of tp_atiext_init).
void tp_atiext_aep_tables_clear(void);
// Plug-in registry: loads every registered plug-in once (transfer-COM open). -> 0 or -1.
int32_t dt_extend_at_cmd_init(void);
// User plug-in start (start-up step 8). -> 0 or -1.
int32_t plugin_user_init(void);
// Plug-in reconfiguration on a telephony state message. -> 0 or -1.
int32_t tp_atiext_config_hls(tel_msg_state_ind_st* record);
// Local sockets by socket mode (start-up step 12). -> 0.
int32_t tp_socket_init(void);
// Multiplexer instance of link 1 or 2 over the COM at index: configure and start. -> 0 or -1.
int32_t atiext_amux_open(uint8_t link, uint8_t com_index);
// Closes the multiplexer instance of the link.
void atiext_amux_close(uint8_t link);
// Serial settings of the multiplexer instance of the link. -> 0 or -1.
int32_t atiext_amux_comm_config(uint8_t link, uint32_t baud, uint32_t data_bits, uint32_t parity,
                                uint32_t stop_bits);
}
