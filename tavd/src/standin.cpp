// Stand-in bodies of the call points declared in standin.h (weak: a real definition wins).
// Until the plug-in registry, the local sockets and the multiplexer exist: no plug-ins, no
// sockets, and a multiplexed COM cannot be opened.
#include "standin.h"

#include "tavd_log.h"

extern "C" {

__attribute__((weak)) void tp_atiext_aep_tables_clear(void) {}

__attribute__((weak)) int32_t dt_extend_at_cmd_init(void) { return 0; }

__attribute__((weak)) int32_t plugin_user_init(void) { return -1; }

__attribute__((weak)) int32_t tp_atiext_config_hls(tel_msg_state_ind_st*) { return 0; }

__attribute__((weak)) int32_t tp_socket_init(void) { return 0; }

__attribute__((weak)) int32_t atiext_amux_open(uint8_t link, uint8_t com_index) {
  TAVD_LOG("[ATIEXT][FLOW]: no multiplexer instance for link %d (COM %d)\n", link, com_index);
  return -1;
}

__attribute__((weak)) void atiext_amux_close(uint8_t) {}

__attribute__((weak)) int32_t atiext_amux_comm_config(uint8_t, uint32_t, uint32_t, uint32_t,
                                                      uint32_t) {
  return -1;
}

}  // extern "C"
