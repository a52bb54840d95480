// 27.010 multiplexer of the AT channel daemon: two instances ("AMUX_MT" for multiplexer link
// 1, "AMUX2_MT" for link 2), each over one device stream. An instance starts transparent
// (bytes pass unframed between the device and DLC 0); in multiplexed mode it frames UIH data
// for DLCs 0 to 41 and answers the peer's link set-up, release and control messages.
//
// The amux_* functions act on the instance of link 1, the amux2_* functions on link 2.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define AMUX_DLC_MAX 42        // DLC 0 to 41
#define AMUX_FIFO_DEPTH 500    // transmit records per DLC
#define AMUX_WRITE_PIECE 3071  // largest payload per frame / record
#define AMUX_N1 6142           // largest frame the receive buffer holds
#define AMUX_RX_LIST_MAX 400   // receive nodes kept, oldest dropped first
#define AMUX_RX_MERGE_MAX 127  // data nodes of one DLC are merged up to this length

// amux_read results besides a byte count.
#define AMUX_READ_NONE (-1)        // nothing within the time-out, or bad arguments
#define AMUX_READ_TOO_SMALL (-2)   // no room at all (size 0); a longer block comes in pieces
#define AMUX_READ_DLC_CLOSED (-3)  // a DLC was released
#define AMUX_READ_DLC_OPENED (-4)  // a DLC was established
#define AMUX_READ_STOPPED (-5)     // the multiplexer stopped (T2 exhausted)

// Link-state notifications.
#define AMUX_LINK_DATA 0
#define AMUX_LINK_COMMAND 1
#define AMUX_STATE_DLC_RELEASED 2
#define AMUX_STATE_DLC_ESTABLISHED 3
#define AMUX_STATE_STOPPED 0xFE
#define AMUX_STATE_CLOSED 0xFF

// Frame options and octets.
#define AMUX_OPTION_BASIC 0
#define AMUX_OPTION_ADVANCED 1
#define AMUX_FLAG_BASIC 0xF9
#define AMUX_FLAG_ADVANCED 0x7E
#define AMUX_ESCAPE 0x7D
#define AMUX_CTRL_SABM 0x2F
#define AMUX_CTRL_UA 0x63
#define AMUX_CTRL_DM 0x0F
#define AMUX_CTRL_DISC 0x43
#define AMUX_CTRL_UIH 0xEF
#define AMUX_PF 0x10
#define AMUX_CR 0x02
#define AMUX_EA 0x01

// Control-channel message types (C/R bit clear).
#define AMUX_MSG_PN 0x81
#define AMUX_MSG_PSC 0x41
#define AMUX_MSG_CLD 0xC1
#define AMUX_MSG_TEST 0x21
#define AMUX_MSG_MSC 0xE1
#define AMUX_MSG_NSC 0x11
#define AMUX_MSG_SNC 0xD1

#ifdef __cplusplus
extern "C" {
#endif

// Device callbacks of an instance (all five, plus a read-buffer length, make it use them in
// place of the modem-access library's ports).
typedef int32_t (*amux_open_comm_fn)(const char* name);
typedef int32_t (*amux_close_comm_fn)(int32_t handle);
typedef int32_t (*amux_read_comm_fn)(int32_t handle, uint8_t* buffer, uint32_t size,
                                     int32_t timeout_ms);
typedef int32_t (*amux_write_comm_fn)(int32_t handle, const uint8_t* data, uint32_t length,
                                      int32_t timeout_ms);
typedef int32_t (*amux_config_comm_fn)(int32_t handle, uint32_t baud, uint32_t data_bits,
                                       uint32_t parity, uint32_t stop_bits);
// State callback (DLC, state, 0).
typedef int32_t (*amux_state_notify_fn)(uint8_t dlc, uint8_t state, uint8_t flag);

// ---- Instance of link 1 ("AMUX_MT") ------------------------------------------------------
int32_t amux_initex(const char* device_name);
int32_t amux_exit(void);
int32_t amux_write(uint32_t context, uint8_t dlc, const uint8_t* data, uint32_t length);
int32_t amux_read(uint32_t context, uint8_t* dlc_out, uint8_t* buffer, uint32_t size,
                  int32_t timeout_ms);
int32_t amux_link_control(uint8_t dlc, uint8_t control, uint8_t* argument);
int32_t amux_msc_set(uint8_t dlc, uint8_t signals);
int32_t amux_snc_set(uint8_t dlc, uint8_t services);
int32_t amux_comm_config(uint32_t baud, uint32_t data_bits, uint32_t parity, uint32_t stop_bits);
int32_t amux_register_open_comm_func(amux_open_comm_fn fn);
int32_t amux_register_close_comm_func(amux_close_comm_fn fn);
int32_t amux_register_write_comm_func(amux_write_comm_fn fn);
int32_t amux_register_read_comm_func(amux_read_comm_fn fn);
int32_t amux_register_config_comm_func(amux_config_comm_fn fn);
int32_t amux_set_read_buffer_len(uint32_t length);  // -> previous length
int32_t amux_register_state_notify_func(amux_state_notify_fn fn);
// Switches between transparent (0) and multiplexed (1) mode. Nothing in the daemon calls it;
// a build that negotiates multiplexing switches here after the peer agreed.
int32_t amux_set_mux_mode(uint8_t mode);
uint8_t amux_get_mux_mode(void);

// ---- Instance of link 2 ("AMUX2_MT"); no amux2_comm_config -------------------------------
int32_t amux2_initex(const char* device_name);
int32_t amux2_exit(void);
int32_t amux2_write(uint32_t context, uint8_t dlc, const uint8_t* data, uint32_t length);
int32_t amux2_read(uint32_t context, uint8_t* dlc_out, uint8_t* buffer, uint32_t size,
                   int32_t timeout_ms);
int32_t amux2_link_control(uint8_t dlc, uint8_t control, uint8_t* argument);
int32_t amux2_msc_set(uint8_t dlc, uint8_t signals);
int32_t amux2_snc_set(uint8_t dlc, uint8_t services);
int32_t amux2_register_open_comm_func(amux_open_comm_fn fn);
int32_t amux2_register_close_comm_func(amux_close_comm_fn fn);
int32_t amux2_register_write_comm_func(amux_write_comm_fn fn);
int32_t amux2_register_read_comm_func(amux_read_comm_fn fn);
int32_t amux2_register_config_comm_func(amux_config_comm_fn fn);
int32_t amux2_set_read_buffer_len(uint32_t length);
int32_t amux2_register_state_notify_func(amux_state_notify_fn fn);
int32_t amux2_set_mux_mode(uint8_t mode);
uint8_t amux2_get_mux_mode(void);

// The COM registry's entry points into the instances.
// Multiplexer instance of link 1 or 2 over the COM at index: configure and start. -> 0 or -1.
int32_t atiext_amux_open(uint8_t link, uint8_t com_index);
// Closes the multiplexer instance of the link.
void atiext_amux_close(uint8_t link);
// Serial settings of the multiplexer instance of the link. -> 0 or -1.
int32_t atiext_amux_comm_config(uint8_t link, uint32_t baud, uint32_t data_bits, uint32_t parity,
                                uint32_t stop_bits);

#ifdef __cplusplus
}

// ---- Frame layer (pure: no state, no log; table-tested and fuzzed) ---------------------

// The 8-bit FCS register after the octets, starting from `reg` (0xFF for a new frame).
uint8_t fmux_fcs_update(uint8_t reg, const uint8_t* data, size_t length);
// The FCS octet to send for the covered octets.
uint8_t fmux_fcs_calc(const uint8_t* data, size_t length);
// Whether the covered octets followed by the received FCS check good (register 0xCF).
bool fmux_fcs_check(const uint8_t* data, size_t length, uint8_t fcs);

// Largest encoded frame of an information field of `info_length` octets.
size_t fmux_frame_max(size_t info_length);
// Encodes one frame (address, control, information) in the option into out (capacity
// `capacity`). -> encoded length, 0 when it does not fit.
size_t fmux_frame_encode(uint8_t option, uint8_t address, uint8_t control, const uint8_t* info,
                         size_t info_length, uint8_t* out, size_t capacity);

// One received frame, pointing into the decoder's buffer (valid until the next feed).
struct fmux_frame_st {
  uint8_t address = 0;
  uint8_t control = 0;
  const uint8_t* info = nullptr;
  uint16_t info_length = 0;
};

typedef void (*fmux_frame_sink_fn)(void* context, const fmux_frame_st* frame);

// Receive decoder of one option: bytes in, good frames out; bad and oversized frames are
// dropped and the decoder finds the next flag.
struct fmux_decoder_st {
  uint8_t option = AMUX_OPTION_ADVANCED;
  uint8_t state = 0;
  bool escaped = false;
  uint16_t length = 0;          // octets gathered (advanced: flag included)
  uint16_t info_expected = 0;   // basic: length field value
  uint8_t idle_flags = 0;       // basic: flags in a row while idle
  uint32_t wakeups = 0;         // basic: four-flag wake-ups seen
  uint32_t dropped = 0;         // frames dropped (bad FCS, size, form)
  uint8_t buffer[AMUX_N1 + 2];
};

void fmux_decoder_reset(fmux_decoder_st* decoder, uint8_t option);
// Feeds bytes; every good frame goes to sink(context, frame) before feed returns.
void fmux_decoder_feed(fmux_decoder_st* decoder, const uint8_t* data, size_t length,
                       fmux_frame_sink_fn sink, void* context);
#endif
