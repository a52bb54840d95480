// AT extension plug-ins ("AEP") of the AT channel daemon: the per-phone descriptor tables,
// registration and loading, the calls that hand modem text and uplink lines to the loaded
// plug-ins, the built-in plug-ins' entry points and the user plug-in library.
//
// Contract for a plug-in: every entry point may be NULL; an entry returns 0 on success.
// Entry points must stay valid for the life of the process (descriptors are never removed
// and the tables take no lock). init/release/config/unsolicited run on the start-up thread
// or the PUB_ITC thread; distribute runs on the COM receive threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <tel/tel_api.h>  // tel_msg_state_ind_st: {phone id; not used; telephony state}

// Descriptors per phone, name field size (at most 39 characters), reply buffer of distribute.
#define ATIEXT_AEP_MAX_NUM 20
#define ATIEXT_AEP_NAME_LEN 40
#define ATIEXT_AEP_REPLY_BUF_LEN 1024

// Descriptor states.
#define ATIEXT_AEP_STATE_FREE 0
#define ATIEXT_AEP_STATE_REGISTERED 1
#define ATIEXT_AEP_STATE_LOADED 2

// Names of the built-in plug-ins (slots 0..2 of both tables) and of the user plug-in.
#define ATIEXT_AEP_NAME_MODEM "AEP_MODEM"
#define ATIEXT_AEP_NAME_FLASHACC "AEP_FLASHACC"
#define ATIEXT_AEP_NAME_CLOUD "AEP_CLOUD"
#define ATIEXT_AEP_NAME_USER "AEP_USER"

// Path of the user plug-in library and its registration function.
#define PLUGIN_USER_LIB_PATH "/system/lib/libtav_aep_user.so"
#define PLUGIN_USER_REGISTER_FUNC "plugin_user_register_func"

#ifdef __cplusplus
extern "C" {
#endif

// init(phone id), release(phone id) -> 0 on success.
typedef int32_t (*atiext_aep_init_fn)(uint32_t phone_id);
typedef int32_t (*atiext_aep_release_fn)(uint32_t phone_id);
// config(telephony state record) -> 0 on success; non-zero asks the registry to release.
typedef int32_t (*atiext_aep_config_fn)(tel_msg_state_ind_st* record);
// unsolicited(phone id, text, *length, line-state flag): modem text (text and *length set,
// flag 0) or a line-state event (text NULL, *length 0, flag non-zero).
typedef int32_t (*atiext_aep_unsol_fn)(uint32_t phone_id, uint8_t* text, uint16_t* length,
                                       uint8_t flag);
// distribute(channel id, data, *length, reply, *reply length): an uplink line before it
// goes to the modem. The entry may shorten it (*length smaller) or consume it (*length 0)
// and may write a reply of up to ATIEXT_AEP_REPLY_BUF_LEN bytes (buffer zero-filled on
// entry, *reply_length 0 on entry).
typedef int32_t (*atiext_aep_distribute_fn)(uint32_t channel_id, uint8_t* data,
                                            uint16_t* length, uint8_t* reply,
                                            uint16_t* reply_length);

// One plug-in descriptor.
typedef struct atiext_aep_st {
  uint8_t state;  // ATIEXT_AEP_STATE_*
  char name[ATIEXT_AEP_NAME_LEN];
  atiext_aep_init_fn init;
  atiext_aep_release_fn release;
  atiext_aep_config_fn config;
  atiext_aep_unsol_fn unsolicited;
  atiext_aep_distribute_fn distribute;
} atiext_aep_st;

// ---- Registry ---------------------------------------------------------------------------------
// Clears every table from its first free slot on (the built-in descriptors in slots 0..2,
// registered from the start, stay); part of tp_atiext_init.
void tp_atiext_aep_tables_clear(void);
// Copies the name and the five entries into the first free slot of the phone (state 1).
// -> 0, or -1 (not initialised, phone not 0/1, no descriptor or empty name, name already
// in the table, table full).
int32_t tp_atiext_register_aep(const atiext_aep_st* aep, uint32_t phone_id);
// Loads one descriptor by name: config({phone, 0, 2}) then init(phone). -> 0 (also when
// already loaded), the failing config's result, or -1 (absent, no init, init failed).
int32_t tp_atiext_load_aep(const char* name, uint32_t phone_id);
// Loads every registered descriptor of both phones with the phone's telephony state.
// -> 0 or -1.
int32_t tp_atiext_load_all_aep(void);
// Once, when the modem's transfer COMs are opened: tp_atiext_load_all_aep. -> 0 or -1.
int32_t dt_extend_at_cmd_init(void);
// On every telephony state message: a loaded descriptor whose config fails is released and
// goes back to state 1. -> 0 or -1.
int32_t tp_atiext_config_hls(tel_msg_state_ind_st* record);
// Copy of a phone's descriptor in slot (for tests and diagnostics). -> 0 or -1.
int32_t tp_atiext_get_aep(uint32_t phone_id, uint32_t slot, atiext_aep_st* out);

// atiext_handle_aep_unsolited_com and atiext_handle_aep_distribute_data: tavd/distribution.h.

// ---- Built-in plug-ins' entry points (phone 0; the registry supplies the do-nothing phone-1
// variants and AEP_CLOUD's do-nothing config itself). The plug-in sources define these as
// ordinary (strong) functions; the registry carries weak do-nothing stand-ins, so a plug-in
// object must be linked whole into the program for its entries to be used. ----------------
int32_t aep_flashacc_init(uint32_t phone_id);
int32_t tp_aep_flashacc_release(uint32_t phone_id);
int32_t tp_aep_flashacc_config_hls(tel_msg_state_ind_st* record);
int32_t tp_aep_flashacc_unsol_command(uint32_t phone_id, uint8_t* text, uint16_t* length,
                                      uint8_t flag);
int32_t aep_cloud_init(uint32_t phone_id);
int32_t tp_aep_cloud_release(uint32_t phone_id);
int32_t tp_aep_cloud_unsol_command(uint32_t phone_id, uint8_t* text, uint16_t* length,
                                   uint8_t flag);

// ---- Modem exception plug-in (AEP_MODEM) -------------------------------------------------------
int32_t aep_modem_dealwith_special_unsol_msg(uint8_t phone_id, uint8_t* text, uint16_t* length,
                                             uint8_t flag);
int32_t aep_modem_parse_dexceptinfo(void);
int32_t aep_modem_parse_dexcptinfo(void);
int32_t aep_modem_parse_luc(uint8_t phone_id, const char* text);
// The two values of the text after "^LUC: " (zero-terminated): unsigned decimals of 0..255
// separated by ",", the second ended by CR, LF, space, "," or the end. -> 0 or -1.
int32_t aep_modem_parse_luc_values(const char* text, uint8_t* value1, uint8_t* value2);

// ---- User plug-in library ------------------------------------------------------------------------
typedef int32_t (*plugin_user_register_ext_cmd_fn)(const void* tbl, uint32_t phone_id);
typedef int32_t (*plugin_user_unregister_ext_cmd_fn)(uint32_t index, uint32_t phone_id);

// Registration record exchanged with the user library. The library fills user_name, init and
// release; tavd fills the two command-table entries (tp_atiext_register_ext_at_cmd and
// tp_atiext_unregister_ext_at_cmd, tavd/at_line.h; tbl is an atiext_at_cmd_tbl_st array)
// before the call. Native pointer width.
typedef struct plugin_user_register_st {
  char user_name[64];
  atiext_aep_init_fn init;
  atiext_aep_release_fn release;
  plugin_user_register_ext_cmd_fn register_ext_cmd;
  plugin_user_unregister_ext_cmd_fn unregister_ext_cmd;
} plugin_user_register_st;

// The function the user library exports as PLUGIN_USER_REGISTER_FUNC. -> 0 on success.
typedef int32_t (*plugin_user_register_func_fn)(plugin_user_register_st* record);

// Loads PLUGIN_USER_LIB_PATH, calls its registration function, registers and loads
// "AEP_USER" on phone 0. -> 0, or -1 (no library, load or call failed).
int32_t plugin_user_init(void);
// Same from another path (tests). -> 0 or -1.
int32_t plugin_user_init_path(const char* path);

#ifdef __cplusplus
}
#endif
