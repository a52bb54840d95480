// Production-test messages, their atoms and the PC frame around them.
//
// A message is at most 4096 bytes: u16 total length, 0xBB, command id, u16 atoms length, then
// atoms {0xEE, atom id, value type, u16 value length, value}. All fields are little-endian.
// Every reader stays inside the 4096-byte message: an atom whose head or value would run past
// it ends the walk, and the reader's default comes back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "support/pub_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FXT_MSG_MAX 4096u
#define FXT_MSG_HEAD_LEN 6u
#define FXT_MSG_HEAD_MARK 0xBBu
#define FXT_ATOM_HEAD_LEN 5u
#define FXT_ATOM_HEAD_MARK 0xEEu
#define FXT_FRAME_HEAD_LEN 12u
#define FXT_FRAME_OVERHEAD 16u  // head and checksum
#define FXT_FRAME_MAGIC 0xDDCCBBAAu
// Largest message that still fits into a record once wrapped into a frame.
#define FXT_FRAME_MSG_MAX (FXT_MSG_MAX - FXT_FRAME_OVERHEAD)

enum fxt_atom_type_e {
  FXT_ATOM_INT = 1,
  FXT_ATOM_STRING = 2,
  FXT_ATOM_BYTES = 3,
  FXT_ATOM_BYTE = 4,
};

// Every request and response travels in one of these: a frame or a bare message. A length of
// 0 in a response record stands for the message's own total length.
typedef struct fxt_record_st {
  uint32_t length;
  uint8_t data[FXT_MSG_MAX];
} fxt_record_st;

// ---- Building ----------------------------------------------------------------------------
void fxt_msg_init(uint8_t* msg, uint8_t id);
// Appends an atom. ERR_NONE, or ERR_INVALID_PARAM for a null message or an atom that would
// not fit into the 4096-byte message (nothing is appended then). A null text or
// data pointer appends nothing and is not an error.
int32_t fxt_msg_add_int(uint8_t* msg, uint8_t atom_id, int32_t value);
int32_t fxt_msg_add_byte(uint8_t* msg, uint8_t atom_id, uint8_t value);
int32_t fxt_msg_add_bytes(uint8_t* msg, uint8_t atom_id, const void* data, uint32_t length);
int32_t fxt_msg_add_string(uint8_t* msg, uint8_t atom_id, const char* text);

// ---- Reading -----------------------------------------------------------------------------
uint8_t fxt_msg_get_id(const uint8_t* msg);
uint16_t fxt_msg_get_length(const uint8_t* msg);
// The first atom with that id whose head and value lie inside the message, or null.
const uint8_t* fxt_msg_find_atom(const uint8_t* msg, uint8_t atom_id);
uint16_t fxt_atom_value_length(const uint8_t* atom);
int32_t fxt_msg_get_int(const uint8_t* msg, uint8_t atom_id);   // 0 when missing
int32_t fxt_msg_get_bool(const uint8_t* msg, uint8_t atom_id);  // 1 when missing
// size 0: the value length; else the buffer is zero-filled and min(size, value length) bytes
// are copied and counted. A missing atom or a null buffer gives 0.
uint32_t fxt_msg_get_bytes(const uint8_t* msg, uint8_t atom_id, void* buf, uint32_t size);
// size 0: value length + 1; else min(value length, size - 1) characters, always terminated.
uint32_t fxt_msg_get_string(const uint8_t* msg, uint8_t atom_id, char* buf, uint32_t size);

// ---- Frames ------------------------------------------------------------------------------
// Unwraps a frame in place: ERR_NONE, ERR_INVALID_PARAM (null record or length 0),
// ERR_OPERATION_FAILED (below 17 bytes, above 4096, or no magic). Length field, type and
// checksum are not checked: a burst that starts with the magic is taken as one frame.
int32_t fxt_convert_pc_2_app(fxt_record_st* rec);
// Wraps the message in place: ERR_NONE, or ERR_INVALID_PARAM for a null record, an empty
// message or one above FXT_FRAME_MSG_MAX bytes.
int32_t fxt_convert_app_2_pc(fxt_record_st* rec);
// The frame checksum: CRC-32 (reflected table, no inversion) over the data and four zeros.
uint32_t fxt_frame_crc32(const uint8_t* data, uint32_t length);
// Fills the record with the 16-byte pre-response frame.
void fxt_fill_pre_rsp(fxt_record_st* rec);

// ---- Log text ----------------------------------------------------------------------------
#define FXT_HEX_LOG_MAX 250u
// Upper-case hexadecimal of at most 250 bytes, "..." after a longer burst; the text is cut to
// fit size (always terminated). Returns text.
char* fxt_hex_text(const uint8_t* data, uint32_t length, char* text, size_t size);
// The size fxt_hex_text needs for any burst.
#define FXT_HEX_TEXT_SIZE (FXT_HEX_LOG_MAX * 2 + 4)

#ifdef __cplusplus
}
#endif
