// Configuration of the AT channel daemon as the OS-abstraction library keeps it.
//
// File format: key = value lines (support library reader; '#' comments). Keys:
//   tty = /dev/TTYTAV01, 0          one AT pseudo-terminal: name, multiplexer flag (0/1);
//                                   repeated, in order, at most KT_TAV_CFG_TTY_MAX
//   pty_write_timeout_ms = 3000     see tp_man_comm_pty_send
//   modem_device = /dev/ttyMDM0     default for tp_man_comm_set_device
// Unknown keys are ignored; a tty line that does not parse is logged and skipped.
#pragma once

#include <stdint.h>

#define KT_TAV_CFG_TTY_MAX 60
#define KT_TAV_CFG_NAME_LEN 32
// Used when cfg_parse_init gets NULL or an empty path.
#define KT_TAV_CFG_DEFAULT_PATH "/system/etc/tavd.cfg"
// Default NV data file shipped in the image, installed by cfg_do_nvram_copy.
#define KT_TAV_NV_DA_DEFAULT_PATH "/system/etc/nvram/nvram_sysconfig_da.bin"
#define KT_TAV_NV_DA_PATH "/data/kestrova/nvram/nvram_sysconfig_da.bin"

// Run modes (cfg_set_tav_mode).
#define KT_TAV_MODE_NORMAL 0
#define KT_TAV_MODE_LITE 1
#define KT_TAV_MODE_FXT 2
#define KT_TAV_MODE_QMZ 3
#define KT_TAV_MODE_MINI 4

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kt_tav_tty_cfg_t {
  char name[KT_TAV_CFG_NAME_LEN];  // zero-terminated, at most 31 characters
  uint32_t mux_flag;               // 1 = the pseudo-terminal carries a multiplexer
} kt_tav_tty_cfg_t;

typedef struct kt_tav_cfg_t {
  uint32_t tty_num;                          // valid entries of tty_info
  kt_tav_tty_cfg_t tty_info[KT_TAV_CFG_TTY_MAX];
  uint32_t pty_write_timeout_ms;             // 3000 by default
  char modem_device[128];                    // TP_MAN_DEFAULT_MODEM_DEVICE by default
} kt_tav_cfg_t;

// The configuration object. Filled by cfg_parse_init at start-up, read-only afterwards.
extern kt_tav_cfg_t kt_tav_cfg_st;

// Resets kt_tav_cfg_st to the built-in defaults (TTYTAV01, 02, 19, 20, 21 without
// multiplexer) and reads the file over them; tty lines in the file replace the built-in
// list. -> 0, or -1 when the file cannot be read (the defaults stay).
int32_t cfg_parse_init(const char* path);
// Installs the image's default DA file (KT_TAV_NV_DA_DEFAULT_PATH) as KT_TAV_NV_DA_PATH
// (creating the folder) when that file is missing; the copy is written to a temporary file
// and renamed. -> 0 (also when nothing had to be done), -1 on failure.
int32_t cfg_do_nvram_copy(void);

int32_t cfg_set_tav_mode(uint32_t mode);  // -> 0
uint32_t cfg_get_tav_mode(void);
int32_t cfg_set_tav_socket_type(uint32_t type);  // 0 none, 1 server, 2 client; -> 0
uint32_t cfg_get_tav_socket_type(void);
int32_t cfg_set_tav_socket_client_num(uint8_t num);  // -> 0
uint8_t cfg_get_tav_socket_client_num(void);
int32_t cfg_set_tav_master_card(uint32_t phone_id);  // 0 or 1; -> 0, -1 above 1
uint32_t cfg_get_tav_master_card(void);              // phone id of the master card

// Records the user library path (at most 80 characters) and loads the library when it
// exists. -> 0 loaded, -1 missing path, file or load failure (logged; start-up goes on).
int32_t ata_user_init(const char* path);

#ifdef __cplusplus
}
#endif
