// Built-in AT commands of tavd: the DTE settings (ATE, ATV, ATS4, ATS5, AT&F, AT+CMEE), a
// channel's URC switch and phone (AT^DLKS, AT^DMPCHN), modem dump and reset (AT^DSADUMP,
// AT^DSRST, AT^MDUMP), and AT+CFUN, AT+CIND and AT^DUTEST on their way to the modem. The
// table g_atiext_builtin_at_cmd_tbl (at_line.h) holds them; it is tried after every
// extension table. Handlers find their channel with dt_amux_get_current_channel_id.
#pragma once

#include <stdint.h>

#include "tavd/at_line.h"

// NV address of the AT shell mode (u32) that ATE without a value reads.
#define ATIEXT_NV_ADDR_AT_SHELL_MODE 0x00120400u

#ifdef __cplusplus
extern "C" {
#endif

int32_t sc_atiext_dlks_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_dlks_read(atiext_at_rsp_st* rsp);
int32_t sc_atiext_dlks_test(atiext_at_rsp_st* rsp);
int32_t sc_atiext_dmpchn_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_dmpchn_read(atiext_at_rsp_st* rsp);
int32_t sc_atiext_dmpchn_test(atiext_at_rsp_st* rsp);
int32_t sc_atiext_s4_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_s4_read(atiext_at_rsp_st* rsp);
int32_t sc_atiext_s5_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_s5_read(atiext_at_rsp_st* rsp);
int32_t sc_atiext_ok_test(atiext_at_rsp_st* rsp);
int32_t sc_atiext_echo_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_echo_read(atiext_at_rsp_st* rsp);
int32_t sc_atiext_echo_test(atiext_at_rsp_st* rsp);
int32_t sc_atiext_verbose_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_verbose_read(atiext_at_rsp_st* rsp);
int32_t sc_atiext_verbose_test(atiext_at_rsp_st* rsp);
int32_t sc_atiext_factory_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_factory_read(atiext_at_rsp_st* rsp);
int32_t sc_atiext_cmee_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_cmee_read(atiext_at_rsp_st* rsp);
int32_t sc_atiext_cmee_test(atiext_at_rsp_st* rsp);

int32_t sc_atiext_dsadump_set(atiext_at_rsp_st* rsp, char* param);
int32_t aep_modem_dsrst_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_cfun_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_dutest_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_cind_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_mdump_set(atiext_at_rsp_st* rsp, char* param);
int32_t sc_atiext_mdump_read(atiext_at_rsp_st* rsp);

// Starts the program at path with argv (NULL-terminated) without a shell and without
// waiting for it; the program is handed to init, so no child is left behind. -> 0 or -1.
int32_t atiext_start_detached(const char* path, const char* const argv[]);

#ifdef __cplusplus
}
#endif
