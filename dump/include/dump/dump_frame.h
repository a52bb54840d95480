// Modem dump frames, block heads, message table and the ring buffer between the receive
// thread and the frame-parser thread.
#pragma once

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DUMP_FRAME_HEAD_LEN = 10,
  DUMP_BLOCK_HEAD_LEN = 20,
  DUMP_BLOCK_NAME_LEN = 8,
  DUMP_EXCEPTION_TEXT_LEN = 512,
};

enum dump_msg_id_e {
  DUMP_MSG_INVALID = 0,
  DUMP_MSG_RESET_REQ = 1,
  DUMP_MSG_DUMP_REQ = 2,
  DUMP_MSG_EXCEPTION_TYPE_REQ = 3,
  DUMP_MSG_EXCEPTION_IND = 4,
  DUMP_MSG_DUMP_COMPLETE_IND = 5,
  DUMP_MSG_DUMP_ACK = 6,
  DUMP_MSG_RESET_RSP = 7,
  DUMP_MSG_DUMP_RSP = 8,
  DUMP_MSG_EXCEPTION_TYPE_RSP = 9,
  DUMP_MSG_ACK = 10,
};

enum dump_phase_e {
  DUMP_PHASE_WAIT_HEAD = 1,
  DUMP_PHASE_EXCEPTION_RSP = 2,
  DUMP_PHASE_EXCEPTION_TEXT = 3,
  DUMP_PHASE_DUMP_RSP = 4,
  DUMP_PHASE_BLOCK_HEAD = 5,
  DUMP_PHASE_BLOCK_DATA = 6,
  DUMP_PHASE_DUMP_COMPLETE = 7,
  DUMP_PHASE_EXCEPTION_IND = 8,
  DUMP_PHASE_RESET_RSP = 9,
};

enum {
  DUMP_BLOCK_TYPE_MEMORY = 0x00,  // the collector reads the block from the memory device
  DUMP_BLOCK_TYPE_STREAM = 0x80,  // the block's bytes follow in the stream
};

// Block head as it arrives (20 bytes); the numbers are big-endian on the wire.
typedef struct dump_block_head_st {
  uint8_t block_type;
  uint8_t reserved[3];
  char name[DUMP_BLOCK_NAME_LEN];
  uint8_t start_addr_be[4];
  uint8_t block_size_be[4];
} dump_block_head_st;
static_assert(sizeof(dump_block_head_st) == DUMP_BLOCK_HEAD_LEN, "block head layout");

// Name text of a message id; "Invalid" when not in the table.
const char* dump_msg_name(int id);
// Id for a class and subtype pair; DUMP_MSG_INVALID when not in the table.
int dump_msg_id(uint8_t msg_class, uint8_t subtype);
// Builds the 10-byte frame of a message with payload length 0. Result 0, or -101 for an
// id outside the table.
int dump_build_frame(int id, uint8_t out[DUMP_FRAME_HEAD_LEN]);
// Decodes the 8 bytes that follow "ME": the id and the payload length (big-endian for a
// Dump response, little-endian otherwise).
void dump_parse_head_rest(const uint8_t rest[DUMP_FRAME_HEAD_LEN - 2], int* id,
                          uint32_t* load_len);

// Decoded block head.
typedef struct dump_block_info_st {
  uint8_t block_type;
  char name[DUMP_BLOCK_NAME_LEN + 1];  // always terminated
  uint32_t start_addr;
  uint32_t block_size;
} dump_block_info_st;
void dump_parse_block_head(const uint8_t raw[DUMP_BLOCK_HEAD_LEN], dump_block_info_st* out);

// Makes text usable as one file name in a folder: backslash, slash, colon, asterisk,
// question mark, double quote, less-than, greater-than and vertical bar become '_'; so do
// control bytes. Result 0, or -101 when the name would be empty, "." or ".." or does not fit
// (out then holds "").
int dump_safe_file_name(const char* text, char* out, size_t size);

// ---- Ring buffer -----------------------------------------------------------------------
typedef struct dump_ring_st {
  uint8_t* buf;
  uint32_t size;
  uint32_t rd;
  uint32_t wr;
  uint8_t full;
  uint8_t empty;
  sem_t lock;  // guards every access, initial count 1
} dump_ring_st;

// Result 0 or -120 (no memory) / -118 (semaphore).
int dump_ring_init(dump_ring_st* ring, uint32_t size);
void dump_ring_free(dump_ring_st* ring);
// Copies as much as fits; returns the count taken.
uint32_t dump_ring_write(dump_ring_st* ring, const uint8_t* data, uint32_t len);
// Copies at most len filled bytes; returns the count.
uint32_t dump_ring_read(dump_ring_st* ring, uint8_t* out, uint32_t len);
uint32_t dump_ring_filled(dump_ring_st* ring);
uint32_t dump_ring_free_space(dump_ring_st* ring);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Looks for the next frame head in the ring, taking bytes one at a time: 'M', then 'E'
// (anything else starts the search again), then the 8 bytes that follow. Result 1 with *id
// and *load_len set, 0 when the ring ran out first (what was taken is gone).
int dump_take_head(dump_ring_st* ring, int* id, uint32_t* load_len);

#ifdef __cplusplus
}
#endif
