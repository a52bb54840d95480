// The built-in command table, tried after every extension table: an extension table of a
// plug-in may shadow any row. An empty handler lets the command go to the modem.
#include "tavd/at_builtin.h"
#include "tavd/at_line.h"

extern "C" const atiext_at_cmd_tbl_st g_atiext_builtin_at_cmd_tbl[] = {
    {"AT^DLKS", sc_atiext_dlks_set, sc_atiext_dlks_read, sc_atiext_dlks_test},
    {"AT^DMPCHN", sc_atiext_dmpchn_set, sc_atiext_dmpchn_read, sc_atiext_dmpchn_test},
    {"ATS4", sc_atiext_s4_set, sc_atiext_s4_read, sc_atiext_ok_test},
    {"ATS5", sc_atiext_s5_set, sc_atiext_s5_read, sc_atiext_ok_test},
    {"ATE", sc_atiext_echo_set, sc_atiext_echo_read, sc_atiext_echo_test},
    {"ATV", sc_atiext_verbose_set, sc_atiext_verbose_read, sc_atiext_verbose_test},
    {"AT&F", sc_atiext_factory_set, sc_atiext_factory_read, sc_atiext_ok_test},
    {"AT+CMEE", sc_atiext_cmee_set, sc_atiext_cmee_read, sc_atiext_cmee_test},
    {"AT^DSADUMP", sc_atiext_dsadump_set, nullptr, nullptr},
    {"AT^DSRST", aep_modem_dsrst_set, sc_atiext_ok_test, sc_atiext_ok_test},
    {"AT+CFUN", sc_atiext_cfun_set, nullptr, nullptr},
    {"AT^DUTEST", sc_atiext_dutest_set, nullptr, nullptr},
    {"AT+CIND", sc_atiext_cind_set, nullptr, nullptr},
    {"AT^MDUMP", sc_atiext_mdump_set, sc_atiext_mdump_read, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
