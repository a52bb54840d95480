// Modem dump and power-on trace streams: head search, head and block-head decoding, file-name check.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dump/dump_frame.h"
#include "dump/dump_log.h"
#include "dump/poweron_frame.h"

// Without extern, a const at namespace scope has internal linkage in C++ and other sources could
// not link to it.
extern "C" const char g_dump_log_tag[] = "KT-DUMP";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dump_ring_st ring;
  if (dump_ring_init(&ring, 4096) != 0) abort();
  // Input beyond the ring's capacity is ignored: 5000 bytes give a take of 4096, which must fit
  // whole.
  size_t take = size < 4096 ? size : 4096;
  if (dump_ring_write(&ring, data, static_cast<uint32_t>(take)) != take) abort();
  int id = 0;
  uint32_t len = 0;
  while (dump_take_head(&ring, &id, &len) == 1) {
    if (id < 0 || id > DUMP_MSG_ACK) abort();
    if (strcmp(dump_msg_name(id), "") == 0) abort();
    uint8_t raw[DUMP_BLOCK_HEAD_LEN];
    // A short read leaves part of raw unset, so only a full block head is decoded.
    if (dump_ring_read(&ring, raw, sizeof(raw)) == sizeof(raw)) {
      dump_block_info_st info;
      dump_parse_block_head(raw, &info);
      if (strlen(info.name) > DUMP_BLOCK_NAME_LEN) abort();
    }
  }
  // The head search must use up the ring, even for bytes that hold no head.
  if (dump_ring_filled(&ring) != 0) abort();
  dump_ring_free(&ring);

  // The same bytes as a power-on trace stream.
  if (dump_ring_init(&ring, 4096) != 0) abort();
  dump_ring_write(&ring, data, static_cast<uint32_t>(take));
  int kind = 0;
  while (poweron_take_head(&ring, &kind, &len) == 1) {
    if (kind < 0 || kind > 255 || len > 0xFFFF) abort();
  }
  if (dump_ring_filled(&ring) != 0) abort();
  dump_ring_free(&ring);

  std::string text(reinterpret_cast<const char*>(data), size);
  char name[600];
  // The text ends at its first zero byte; an accepted name must be a single non-empty path
  // component.
  if (dump_safe_file_name(text.c_str(), name, sizeof(name)) == 0) {
    if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !name[0]) abort();
  }
  return 0;
}
