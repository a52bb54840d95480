// Dump frame format, message table and the ring buffer.
#include "dump/dump_frame.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct MsgRow {
  int id;
  uint8_t msg_class;
  uint8_t subtype;
  const char* name;
};

// Searched both ways: by id for sending, by class and subtype for receiving. Each id and each
// class/subtype pair occurs once; a repeated one would be hidden by the first match.
const MsgRow kMsgTable[] = {
    {DUMP_MSG_RESET_REQ, 0, 0, "Reset Request"},
    {DUMP_MSG_DUMP_REQ, 0, 1, "Dump Request"},
    {DUMP_MSG_EXCEPTION_TYPE_REQ, 0, 2, "Exception Type Request"},
    {DUMP_MSG_EXCEPTION_IND, 2, 0, "Exception indication"},
    {DUMP_MSG_DUMP_COMPLETE_IND, 2, 1, "Dump complete indication"},
    {DUMP_MSG_DUMP_ACK, 3, 0, "Dump ack"},
    {DUMP_MSG_RESET_RSP, 4, 0, "Reset response"},
    {DUMP_MSG_DUMP_RSP, 4, 1, "Dump response"},
    {DUMP_MSG_EXCEPTION_TYPE_RSP, 4, 2, "Exception Type response"},
    {DUMP_MSG_ACK, 5, 1, "Ack"},
};

const MsgRow* find_by_id(int id) {
  for (const MsgRow& r : kMsgTable) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t le32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Control characters, DEL, path separators and characters reserved in file names on some systems;
// bytes from 0x80 up pass.
bool unsafe_name_char(unsigned char c) {
  return c < 0x20 || c == 0x7f || strchr("\\/:*?\"<>|", c) != nullptr;
}

// Holds the ring semaphore for its scope. sem_wait is repeated after an interrupting signal, which
// would otherwise let the code run on without the lock.
struct SemGuard {
  sem_t* s;
  explicit SemGuard(sem_t* sem) : s(sem) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
  }
  ~SemGuard() { sem_post(s); }
};

}  // namespace

extern "C" const char* dump_msg_name(int id) {
  const MsgRow* r = find_by_id(id);
  return r ? r->name : "Invalid";
}

extern "C" int dump_msg_id(uint8_t msg_class, uint8_t subtype) {
  for (const MsgRow& r : kMsgTable) {
    if (r.msg_class == msg_class && r.subtype == subtype) return r.id;
  }
  return DUMP_MSG_INVALID;
}

// The length bytes stay zero, as these frames carry no payload. An unknown id gives -101 and
// leaves out untouched.
extern "C" int dump_build_frame(int id, uint8_t out[DUMP_FRAME_HEAD_LEN]) {
  const MsgRow* r = find_by_id(id);
  if (!r) return -101;
  memset(out, 0, DUMP_FRAME_HEAD_LEN);
  out[0] = 'M';
  out[1] = 'E';
  out[2] = r->msg_class;
  out[5] = r->subtype;
  return 0;
}

// The byte order of the length depends on the message: 00 00 00 14 means 20 in a dump response,
// while the other messages send 20 as 14 00 00 00.
extern "C" void dump_parse_head_rest(const uint8_t rest[DUMP_FRAME_HEAD_LEN - 2], int* id,
                                     uint32_t* load_len) {
  // rest: class, 2 reserved, subtype, 4 length bytes.
  *id = dump_msg_id(rest[0], rest[3]);
  *load_len = (*id == DUMP_MSG_DUMP_RSP) ? be32(rest + 4) : le32(rest + 4);
}

// Fixed layout: type at byte 0, name from 4, big-endian start address at 12 and size at 16. The
// name may fill its field, so the terminator is added here.
extern "C" void dump_parse_block_head(const uint8_t raw[DUMP_BLOCK_HEAD_LEN],
                                      dump_block_info_st* out) {
  memset(out, 0, sizeof(*out));
  out->block_type = raw[0];
  memcpy(out->name, raw + 4, DUMP_BLOCK_NAME_LEN);
  out->name[DUMP_BLOCK_NAME_LEN] = '\0';
  out->start_addr = be32(raw + 12);
  out->block_size = be32(raw + 16);
}

// Turns text into a single path component: "a/b:c" becomes "a_b_c". Text that is empty, too long
// for out, "." or ".." is refused with -101 rather than shortened.
extern "C" int dump_safe_file_name(const char* text, char* out, size_t size) {
  if (size == 0) return -101;
  out[0] = '\0';
  size_t len = strlen(text);
  if (len == 0 || len + 1 > size || strcmp(text, ".") == 0 || strcmp(text, "..") == 0) {
    return -101;
  }
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = unsafe_name_char(c) ? '_' : static_cast<char>(c);
  }
  out[len] = '\0';
  return 0;
}

extern "C" int dump_ring_init(dump_ring_st* ring, uint32_t size) {
  memset(ring, 0, sizeof(*ring));
  ring->buf = static_cast<uint8_t*>(calloc(size, 1));
  if (!ring->buf) return -120;
  if (sem_init(&ring->lock, 0, 1) != 0) {
    free(ring->buf);
    ring->buf = nullptr;
    return -118;
  }
  ring->size = size;
  // Both positions start at 0, so only this flag tells an empty ring from a full one.
  ring->empty = 1;
  return 0;
}

extern "C" void dump_ring_free(dump_ring_st* ring) {
  if (!ring->buf) return;
  sem_destroy(&ring->lock);
  free(ring->buf);
  ring->buf = nullptr;
  ring->size = 0;
}

// The caller holds the lock. Equal positions mean either full or empty, so the flags decide first;
// otherwise size 10, rd 8 and wr 3 give (3 + 10 - 8) % 10 = 5.
static uint32_t filled_locked(const dump_ring_st* ring) {
  if (ring->full) return ring->size;
  if (ring->empty) return 0;
  return (ring->wr + ring->size - ring->rd) % ring->size;
}

extern "C" uint32_t dump_ring_filled(dump_ring_st* ring) {
  SemGuard g(&ring->lock);
  return filled_locked(ring);
}

extern "C" uint32_t dump_ring_free_space(dump_ring_st* ring) {
  SemGuard g(&ring->lock);
  return ring->size - filled_locked(ring);
}

// Stores as much as fits and returns that count, which the caller must compare with len. With size
// 10, wr 8 and 5 bytes, 2 go to the end, 3 to the start, and wr becomes 3.
extern "C" uint32_t dump_ring_write(dump_ring_st* ring, const uint8_t* data, uint32_t len) {
  SemGuard g(&ring->lock);
  uint32_t room = ring->size - filled_locked(ring);
  uint32_t n = len < room ? len : room;
  uint32_t first = ring->size - ring->wr;
  if (first > n) first = n;
  memcpy(ring->buf + ring->wr, data, first);
  memcpy(ring->buf, data + first, n - first);
  if (n > 0) {
    ring->wr = (ring->wr + n) % ring->size;
    ring->empty = 0;
    // After a write, equal positions can only mean full; after a read, only empty.
    ring->full = ring->wr == ring->rd;
  }
  return n;
}

// Removes up to len bytes and never waits for more: a short or zero result means the ring held
// less.
extern "C" uint32_t dump_ring_read(dump_ring_st* ring, uint8_t* out, uint32_t len) {
  SemGuard g(&ring->lock);
  uint32_t have = filled_locked(ring);
  uint32_t n = len < have ? len : have;
  uint32_t first = ring->size - ring->rd;
  if (first > n) first = n;
  memcpy(out, ring->buf + ring->rd, first);
  memcpy(out + first, ring->buf, n - first);
  if (n > 0) {
    ring->rd = (ring->rd + n) % ring->size;
    ring->full = 0;
    ring->empty = ring->rd == ring->wr;
  }
  return n;
}

#include "dump/dump_log.h"

// Searches byte by byte and drops what does not fit, so it finds the next head after noise. "MME"
// works because the second 'M' keeps the inner loop looking for the 'E'. 0 means the ring ran out.
extern "C" int dump_take_head(dump_ring_st* ring, int* id, uint32_t* load_len) {
  uint8_t c = 0;
  for (;;) {
    if (dump_ring_read(ring, &c, 1) != 1) return 0;
    if (c != 'M') {
      log_error_msg("first char not match:%02x", c);
      continue;
    }
    // An 'M' in place of the 'E' may itself start the head.
    bool head = false;
    while (!head) {
      if (dump_ring_read(ring, &c, 1) != 1) return 0;
      if (c == 'E') {
        head = true;
      } else {
        log_error_msg("second char not match:%02x", c);
        if (c != 'M') break;
      }
    }
    if (!head) continue;
    uint8_t rest[DUMP_FRAME_HEAD_LEN - 2];
    uint32_t got = dump_ring_read(ring, rest, sizeof(rest));
    if (got == 0) continue;
    if (got < sizeof(rest)) {
      log_error_msg("loss data. will_read_len:%d, readed_len:%d", static_cast<int>(sizeof(rest)),
                    static_cast<int>(got));
      return 0;
    }
    dump_parse_head_rest(rest, id, load_len);
    return 1;
  }
}
