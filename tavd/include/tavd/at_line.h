// AT line handler and command tables of the AT channel daemon.
//
// A command line that starts with "AT" is split the V.250 way into single commands, each
// command is offered to the extension tables of the channel's phone (slots 39 down to 0,
// registered by plug-ins) and then to the built-in table; what no table takes goes to the
// modem through the telephony library. Responses go to the channel's local response queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Handler result meaning "not handled here": try the next row or pass the command on.
#define ATIEXT_NOT_FINISHED 1

// Extension table slots per phone.
#define ATIEXT_EXT_AT_TBL_NUM 40
// Longest command line and longest single command (CR included).
#define ATIEXT_AT_CMD_MAX_LEN 3072
// Longest response text a handler may add to a response list.
#define ATIEXT_AT_RSP_MAX_LEN 3071
// Longest key of an extended ("+", "^") command name.
#define ATIEXT_AT_KEY_MAX_LEN 60

// Default time-out of a synchronous modem send inside a concatenated line.
#define ATIEXT_CONCAT_SYNC_TIMEOUT_MS 180000u

#ifdef __cplusplus
extern "C" {
#endif

// A handler's answer: heap text (malloc), not zero-terminated, and its length.
typedef struct atiext_at_rsp_st {
  char* str;
  uint16_t len;
} atiext_at_rsp_st;

// Set handler: (response, parameter text). The parameter text runs to the end of the
// command, its CR included ("\r" for a bare command).
typedef int32_t (*atiext_at_set_fn)(atiext_at_rsp_st* rsp, char* param);
typedef int32_t (*atiext_at_read_fn)(atiext_at_rsp_st* rsp);
typedef int32_t (*atiext_at_test_fn)(atiext_at_rsp_st* rsp);

// One row of a command table; a table ends with a row whose name is NULL. Names are upper
// case with the "AT" prefix ("AT+CMEE", "ATE", "AT&F", "ATS4"). Any handler may be NULL.
typedef struct atiext_at_cmd_tbl_st {
  const char* name;
  atiext_at_set_fn set;
  atiext_at_read_fn read;
  atiext_at_test_fn test;
} atiext_at_cmd_tbl_st;

// Node of a response list or of a command list: heap copy of the text with a zero byte
// behind it, its length (without that byte) and the next node.
typedef struct atiext_at_node_st {
  char* str;
  uint16_t len;
  struct atiext_at_node_st* next;
} atiext_at_node_st;

// The built-in command table, tried after every extension table.
extern const atiext_at_cmd_tbl_st g_atiext_builtin_at_cmd_tbl[];

// Handles one command line of a channel: splits it, dispatches the commands and queues the
// responses on the channel's local response queue. -> 0, or -1 (the code-100 error
// response, or the failure text of a synchronous send, was queued).
int32_t dt_at_handle_cmd_line(const char* line, uint32_t length, uint32_t channel_id);

// Offers one command (zero-terminated, ending in CR) to the extension tables of the
// channel's phone and then to the built-in table. A handled command's bytes are cleared
// to zero. -> 0 handled, 1 not finished, -1 not found or bad input.
int32_t dt_at_handle_ext_cmd(char* cmd, uint32_t length, atiext_at_node_st** rsp_list,
                             uint32_t channel_id);

// Matches one command against one table and runs the matching rows. -> 0 handled (the
// command's bytes are cleared), 1 every matching row returned 1, -1 no row or bad input.
int32_t sc_atiext_find_and_excute_at_cmd(char* cmd, uint32_t length,
                                         const atiext_at_cmd_tbl_st* tbl,
                                         atiext_at_node_st** rsp_list);

// Registers a command table for a phone in its lowest empty slot. -> slot 0..39, or -1.
int32_t tp_atiext_register_ext_at_cmd(const atiext_at_cmd_tbl_st* tbl, uint32_t phone_id);
// Empties a slot of a phone. -> 0 or -1.
int32_t tp_atiext_unregister_ext_at_cmd(uint32_t index, uint32_t phone_id);

// Fills rsp with a heap copy of text (without its zero byte). -> 0, or -1 (missing
// response or text, no memory: length 0).
int32_t return_specified_string(atiext_at_rsp_st* rsp, const char* text);

// ---- Pure helpers (also used by tests and fuzz targets) ----------------------------------

// Splits a command line into single commands (each "AT..." ending in CR) appended to
// *cmd_list in line order. -> 0 (the list may be empty when the line stops at "AT&" with no
// letter after it), or -1 (syntax error, line too long or not starting with "AT", no
// memory; *cmd_list is then empty).
int32_t dt_at_split_cmd_line(const char* line, uint32_t length, atiext_at_node_st** cmd_list);

// Builds the table key of a command into key (zero-terminated). key_size must be at least
// ATIEXT_AT_KEY_MAX_LEN + 1. -> key length, or -1 when the command has no key.
int32_t sc_atiext_build_at_key(const char* cmd, uint32_t length, char* key, uint32_t key_size);

// Frees every node of a list and sets *list to NULL.
void dt_at_free_node_list(atiext_at_node_st** list);

// Time-out of the synchronous modem send inside a concatenated line (ms; default
// ATIEXT_CONCAT_SYNC_TIMEOUT_MS). A send that passes it answers the line with the error
// response and the COM goes on.
void dt_at_set_concat_sync_timeout_ms(uint32_t timeout_ms);
uint32_t dt_at_get_concat_sync_timeout_ms(void);

#ifdef __cplusplus
}
#endif
