// Shared pieces of the built-in AT command handlers.
#pragma once

#include <stdint.h>

#include "tavd/at_line.h"

namespace atiext_builtin {

constexpr uint32_t kReplySize = 256;  // replies are built in a buffer of this size
extern const char kOk[];              // "\r\nOK\r\n"

// The current channel of the calling receive thread (1..80). -> false when there is none.
bool current_channel(uint8_t* channel_id);
// The phone of a channel (0 or 1).
uint32_t channel_phone(uint8_t channel_id);
// The code-100 error response.
int32_t error_100(atiext_at_rsp_st* rsp);
// A formatted reply (printf form) built in a kReplySize buffer.
int32_t reply_printf(atiext_at_rsp_st* rsp, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Bytes as a reply (no zero byte needed). -> 0 or -1 (length 0).
int32_t reply_bytes(atiext_at_rsp_st* rsp, const char* text, uint32_t length);
// One parameter that is not empty: the counter gives 1 and the text does not start with CR.
bool one_value(const char* param);
// The single "L" parameter of a parameter text. -> false when it does not parse.
bool parse_one_u32(char* param, uint32_t* value);
// Synchronous modem command on a phone's command channel; the response, zero-terminated,
// in buf (empty when nothing came). -> true when the command was sent.
bool modem_sync_send(uint32_t phone_id, const char* cmd, char* buf, uint32_t size,
                     uint32_t timeout_ms);

}  // namespace atiext_builtin
