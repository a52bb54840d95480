// Downlink half of the AT road: the modem response callback, modem-data handling (time
// stamps and error-text translation), line-state events, the flush thread of every open COM
// and the writers, with result-code formatting. Also the DTE settings that every channel
// shares (E, V, S3, S4, S5 and the CMEE mode).
#pragma once

#include <stdint.h>

#include "tavd/at_param.h"  // error texts and the number parser of the downlink path

#ifdef __cplusplus
#include <atomic>
#endif

// CMEE error modes.
#define ATIEXT_CMEE_PLAIN 0    // "ERROR"
#define ATIEXT_CMEE_NUMERIC 1  // "+CME ERROR: <n>"
#define ATIEXT_CMEE_TEXT 2     // "+CME ERROR: <text>"

#ifdef __cplusplus

// The DTE settings, one record for all channels. Written by the built-in commands (ATE, ATV,
// ATS3, ATS4, ATS5, AT+CMEE), read by every receive and flush thread.
struct atiext_dte_settings_st {
  std::atomic<uint8_t> echo;       // E: 1 = received bytes are echoed [0]
  std::atomic<uint8_t> verbose;    // V: 1 = verbose result codes, 0 = numeric [1]
  std::atomic<uint8_t> s3;         // line end character [13]
  std::atomic<uint8_t> s4;         // line feed character [10]
  std::atomic<uint8_t> s5;         // backspace character [8]
  std::atomic<uint8_t> cmee_mode;  // ATIEXT_CMEE_* [1]
};
extern atiext_dte_settings_st g_atiext_dte_settings;

extern "C" {
#endif

// Puts every DTE setting back to its default.
void atiext_dte_settings_reset(void);
// Sets the CMEE mode (0, 1 or 2; other values are refused). -> 0 or -1.
int32_t atiext_set_cmee_mode(uint8_t mode);

// Modem response callback of every phone's telephony library: queues {text, length, flag}
// as raw modem data on the channel's modem response queue; the queue owns text from then on
// (a channel without an owner COM drops it). -> 0 or -1.
int32_t atiext_acm_modem_response_cb(uint32_t channel_id, uint8_t* text, uint32_t length,
                                     uint8_t flag);
// Modem-data handling of one raw node, run by the flush thread; takes ownership of text.
// The result (time-stamp answer, translated error, the text itself, or a line-state event)
// is handled at once in the same pass: written to the COM, or the flag applied.
void acm_modem_data_handle(uint32_t channel_id, uint8_t* text, uint32_t length, uint8_t flag);
// Applies a line-state flag of the telephony library to a channel.
void acm_modem_flag_handle(uint32_t channel_id, uint8_t flag);

// Flush thread of one open COM; arg is the COM record (acm_com_info_st*).
void acm_com_flush_thread(void* arg);

// Writes text[offset, offset + length) to the channel's COM. -> 0 or -1.
int32_t acm_write_channel_response(uint32_t channel_id, const uint8_t* text, uint32_t offset,
                                   uint32_t length);
// Echo writer. -> 0 or -1.
int32_t dt_amux_write_data(uint32_t channel_id, const uint8_t* text, uint32_t length);

// Result-code formatting in place as V, S3 and S4 ask; text holds length bytes (no zero byte
// is needed). Replacements splice: what follows a result code is kept. -> the new length.
uint32_t atiext_format_result_codes(uint8_t* text, uint32_t length);

#ifdef __cplusplus
}

// ---- Pure parts of modem-data handling (no shared state) --------------------------------

// Offset of the first occurrence of needle inside text[0, length), or -1.
int32_t atiext_find_text(const uint8_t* text, uint32_t length, const char* needle);

// Formatting with explicit settings (atiext_format_result_codes uses the global ones).
uint32_t atiext_format_result_codes_with(uint8_t* text, uint32_t length, uint8_t verbose,
                                         uint8_t s3, uint8_t s4);

// CMEE mode 0: the first "\r\n+CME ERROR: " line (to the end of its CR LF, or of the text)
// is replaced by "\r\nERROR\r\n", the rest kept. -> the new length (length when no error
// line is found).
uint32_t atiext_cme_error_to_plain(uint8_t* text, uint32_t length);

#endif
