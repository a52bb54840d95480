// Uplink half of the AT road: the receive thread of every open COM and data distribution,
// which cuts received bytes into command lines and routes each line to tavd's own answer,
// to the line handler or to the modem.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <vector>
#endif

// Longest command line kept in the uplink queue.
#define DT_LINE_MAX 3072
// Ctrl-Z ends a line as CR does (SMS text input).
#define DT_CTRL_Z 0x1A

#ifdef __cplusplus
extern "C" {
#endif

// Input of distribution: the COM's receive buffer, where the bytes start and how many.
// Distribution consumes it: offset and length are 0 when it returns.
typedef struct dt_distribute_input_st {
  uint8_t* buffer;
  uint32_t offset;
  uint32_t length;
} dt_distribute_input_st;

// Receive thread of one open COM (declared with the COM registry): acm_com_recv_thread.

// Distributes the received bytes of one channel. -> 0, or -1 when the parameters are bad,
// the input was dropped, or queueing or sending the last handled line failed.
int32_t tp_atiext_data_distribute(uint32_t channel_id, dt_distribute_input_st* input);

// Modem status check of every distribution: a modem in exception state gets
// "\r\n^DEXCPTINFO: 0,5\r\n" sent to the phone's channels and its exception handled.
void dt_modem_status_check(uint32_t phone_id);

// ---- Call points of pieces that plug in later ---------------------------------------------
// Until the plug-in registry and the multiplexer are built, these have stand-in bodies in
// src/distribution_hooks.cpp (plug-in entries weak, so the registry's own definitions win).

// Plug-ins of the channel's phone see an uplink line before it goes to the modem; they may
// shorten it (*length) or consume it (*length = 0) and may queue a reply.
int32_t atiext_handle_aep_distribute_data(uint32_t channel_id, uint8_t* data, uint16_t* length);
// Plug-ins of the phone see unsolicited modem text or a line-state event (text NULL).
int32_t atiext_handle_aep_unsolited_com(uint32_t phone_id, uint8_t* text, uint16_t* length,
                                        uint8_t flag);

// Results of a multiplexer link read besides the byte count.
#define DT_AMUX_LINK_CLOSED (-3)  // the sub-channel was closed
#define DT_AMUX_LINK_OPENED (-4)  // the sub-channel was opened
// Reads from multiplexer instance `link` (1 or 2) into buffer (at most size bytes) and
// reports the sub-channel. -> bytes, 0, DT_AMUX_LINK_CLOSED, DT_AMUX_LINK_OPENED or -1.
int32_t dt_amux_link_read(uint8_t link, uint8_t* buffer, uint32_t size, uint8_t* sub_channel,
                          int32_t timeout_ms);
// Writes to sub-channel sub_channel of multiplexer instance `link`. -> bytes written or -1.
int32_t dt_amux_link_write(uint8_t link, uint8_t sub_channel, const uint8_t* data,
                           uint32_t length);
// Line-state control of a sub-channel (control id, value). -> 0 or -1.
int32_t dt_amux_link_control(uint8_t link, uint8_t sub_channel, uint8_t control_id,
                             uint8_t value);
// Closes, configures and starts multiplexer instance `link` again over the COM name.
int32_t dt_amux_link_restart(uint8_t link, const char* com_name);

#ifdef __cplusplus
}

// ---- Pure parts of distribution (no state; table-tested and fuzzed) ----------------------

// One line found in received bytes: bytes [start, start + length).
struct dt_line_span_st {
  uint32_t start;
  uint32_t length;
};

// Splits received bytes into lines, in place: a byte equal to s3 becomes CR, one equal to
// s4 becomes LF. A line ends at CR, at Ctrl-Z, or at the last input byte when that byte is
// not LF. An LF right after the CR of a line is skipped, except after the first line when
// tail_unfinished says that line is joined to an unfinished line already queued (then the
// LF starts the next line). The scan stops at the end of the input or at a zero byte;
// bytes after the last line end are dropped. lines is cleared first.
void dt_split_input_lines(uint8_t* bytes, uint32_t length, uint8_t s3, uint8_t s4,
                          bool tail_unfinished, std::vector<dt_line_span_st>* lines);

// True when a line is complete: its last byte is CR or Ctrl-Z.
bool dt_line_is_finished(const uint8_t* line, uint32_t length);

// Backspace editing: each s5 byte is removed with the byte before it (alone at the start).
// -> the new length.
uint32_t dt_apply_backspace(uint8_t* line, uint32_t length, uint8_t s5);

// Where a finished command line goes.
enum dt_line_route_e {
  DT_LINE_TO_HANDLER = 1,  // "AT..." longer than 3 bytes, or "+++...": the line handler
  DT_LINE_ANSWER_OK = 2,   // contains "AT\r" or "at\r": answered "\r\nOK\r\n" here
  DT_LINE_TO_MODEM = 3,    // everything else: plug-ins, then the modem unchanged
};
dt_line_route_e dt_classify_line(const uint8_t* line, uint32_t length);

#endif
