// Modem requests on the AT channel: the binary forms of AT^DTTEST and the parsers of the
// dedicated answers. Pure functions; the channel itself is in fxt_modem.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "support/pub_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

// The request message in the modem's binary form: the command id, then each atom's value
// (for command 151 each preceded by its u16 length). ERR_NONE, ERR_INVALID_PARAM, or
// ERR_OPERATION_FAILED for a malformed message or an output that would not fit into size.
int32_t fxt_convert_req_fxt_data_2_at_data(const uint8_t* msg, uint8_t* out, uint32_t size,
                                           uint32_t* length);
// The modem's binary answer as a response message; size must be 4096. Every length is checked
// against the bytes received and the message: ERR_NONE or ERR_INVALID_PARAM.
int32_t fxt_convert_rsp_at_data_2_fxt_data(const uint8_t* data, uint32_t length, uint8_t* msg,
                                           uint32_t size);

// The AT^DTTEST command line for a request: "AT^DTTEST=", the binary form (built in bin, of
// FXT_MSG_MAX bytes) as upper-case hexadecimal, and a carriage return, in cmd (FXT_MSG_MAX
// bytes). A command that would not stay below 4096 bytes with its terminator is refused:
// ERR_NONE or ERR_OPERATION_FAILED.
int32_t fxt_build_dttest_command(const uint8_t* msg, uint8_t* bin, char* cmd, uint32_t* cmd_len);

// Pairs of hexadecimal digits (either case) into bytes. The text must be of even length and
// hold only digits. Returns the byte count, or -1.
int32_t fxt_hex_decode(const char* text, size_t text_len, uint8_t* out, size_t size);

// The value of an information line in an answer that ends with "\r\nOK\r\n": after `prefix`,
// blanks skipped, up to the final result, trailing line ends removed. The value is copied
// into out (at most size - 1 characters, terminated). Returns the value's full length, or -1
// when the prefix or the final result is missing.
int32_t fxt_at_info_value(const char* answer, size_t answer_len, const char* prefix, char* out,
                          size_t size);

// ^DATOMR: "station[,]result[,description]" up to the line end, description at most 127.
typedef struct fxt_datomr_st {
  int32_t station;
  int32_t result;
  char description[128];
} fxt_datomr_st;
int32_t fxt_parse_datomr(const char* answer, size_t answer_len, fxt_datomr_st* out);

// ^DMCC: sim_num,standby_num,rf_set_num,standby0_rat (value below 39 characters).
typedef struct fxt_dmcc_st {
  int32_t sim_num;
  int32_t standby_num;
  int32_t rf_set_num;
  int32_t standby0_rat;
} fxt_dmcc_st;
int32_t fxt_parse_dmcc(const char* answer, size_t answer_len, fxt_dmcc_st* out);

// ^DMSN: value below `limit` characters (39 for request 234, 39 for 85: at most 38).
int32_t fxt_parse_dmsn(const char* answer, size_t answer_len, char* out, size_t size);
// ^DMFD: value below 15 characters, not starting with byte 255.
int32_t fxt_parse_dmfd(const char* answer, size_t answer_len, char* out, size_t size);
// ^DTOC: value below 39 characters, decimal; the SIM type comes back in *sim_type.
int32_t fxt_parse_dtoc(const char* answer, size_t answer_len, int32_t* sim_type);
// ^DCMR: "x,<hex>" version text decoded into bytes. Returns the byte count or -1.
int32_t fxt_parse_dcmr(const char* answer, size_t answer_len, uint8_t* out, size_t size);

// True when the text holds a control character (below 0x20 or 0x7F).
int fxt_has_control_char(const char* text);

#ifdef __cplusplus
}
#endif
