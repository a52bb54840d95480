// Modem log agent: configuration record and command line, the channel-name file, and the PC
// log channel control (the caret AT commands, channel open and close, the uplink path and the
// notices that make kt-elog hand the channels over).
#pragma once

#include <stdint.h>

#include "elog/elog_engine.h"

// Plain shared words between the agent's threads, read and written whole.
template <class T>
inline T wrp_load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
inline void wrp_store(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

#define WRP_ERR_NOT_TAKEN (-104)
#define WRP_ERR_PARAM (-101)
#define WRP_ERR_FAIL (-100)

struct wrp_config_st {
  uint8_t m_pc_dev_kind;
  uint8_t m_pc_log_type;
  uint8_t m_ip_type;
  char m_ip_addr[53];
  uint32_t m_ip_port;
  char m_dev_pc_a[50];
  char m_dev_modem_a[50];
  char m_dev_at_a[50];
  char m_dev_modem_bridge_a[50];
  uint32_t m_ip_addr_n;  // m_ip_addr converted, network byte order
};

extern wrp_config_st g_wrp_cfg;
extern const char* g_wrp_pc_log_cfg_path;  // "/system/etc/pc-log.cfg"

void wrp_cfg_defaults(wrp_config_st* c);
// Parses the options into c. -> 0 to go on, 1 when the usage text was printed (exit 0).
int wrp_cfg_parse(wrp_config_st* c, int argc, char** argv);
void wrp_cfg_print(const wrp_config_st* c);
int32_t wrp_cfg_check(wrp_config_st* c);

// Reads the channel-name file into names (not cleared first). -> 0, -101, -100 or 138.
int32_t wrp_read_pc_log_cfg(const char* path, elog_dev_info_st* names);

// ---- PC log channel control ----------------------------------------------------------------
// The mode's write path towards the PC; the mode sets it.
extern int32_t (*g_wrp_pc_writer)(const uint8_t* data, uint32_t len);
int32_t wrp_write_to_pc(const uint8_t* data, uint32_t len);

// Channel open and close as the command handlers call them (tests replace them).
struct wrp_channel_ops_st {
  int32_t (*open)(int32_t index);
  int32_t (*close)(int32_t index);
};
extern wrp_channel_ops_st g_wrp_channel_ops;

struct wrp_cmd_state_st {
  int32_t hls_state, hls_tsap;
  int32_t phy_data_type, phy_direction, phy_switch;
  int32_t pf_mode, pf_location;
};
extern wrp_cmd_state_st g_wrp_cmd;
int32_t wrp_open_index(void);

void pc_log_init(void);
int32_t pc_log_transfer_down_data(const uint8_t* data, uint32_t len, uint32_t index);
int32_t pc_log_handle(const uint8_t* data, uint32_t len);
int32_t pc_log_handle_for_socket(const uint8_t* data, uint32_t len, uint32_t index,
                                 const char* dev_name, uint32_t name_len);
int32_t treat_log_at(int32_t kind, const uint8_t* data, uint32_t len);
int32_t wrp_open_pc_log(int32_t index);
int32_t wrp_close_pc_log(int32_t index);
void wrp_close_all_pc_log(void);
int32_t is_pc_log_transfering(int32_t index);
int32_t pc_log_reset_dev_name(const char* name, uint32_t len, uint32_t index);
int32_t elog_treat_up_data(int32_t index, const uint8_t* data, uint32_t len);
int32_t send_process_notify(int32_t type);
int32_t pc_log_start(void);
