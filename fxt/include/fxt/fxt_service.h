// The production-test service: configuration, context, handler tables, answers, the
// application channel, the modem's AT channel and the calls into the maker's module.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "board/board_rt.h"
#include "fxt/fxt_msg.h"
#include "support/pub_pty.h"

#define FXT_PROG_NAME "kt-qsv-fxt"
#define FXT_VERSION "001.001"
#define FXT_CFG_FILE "/system/etc/kt-qsv-fxt.cfg"
#define FXT_PID_FILE "/tmp/kt-qsv-fxt.pid"
#define FXT_SWITCH_PROP "fxt.normal.fxt.switch_status"
#define FXT_HANDSHAKE_PROP "sys.kt.fxt.failure.handshake"

#define FXT_CHANNEL_PC 1u
#define FXT_CHANNEL_APP 2u
#define FXT_HANDLER_COUNT 255

// Modes of the service.
enum fxt_mode_e { FXT_MODE_PC_BIN = 1, FXT_MODE_APP = 3, FXT_MODE_PC_AT = 4 };

struct fxt_cfg_st {
  char m_tty_pc_a[28];
  char m_tty_app_a[28];
  char m_tty_modem_a[28];
  char m_tty_at_mux_a[28];
  char m_audio_file_a[48];
  int32_t m_audio_sample_rate;
  int32_t m_audio_format;
  int32_t m_audio_frame_count;
  char m_mode_file_a[28];
  int32_t m_uart_at_baudrate;
  int32_t m_uart_fxt_baudrate;
  // Bound of the wait for a modem's final result (kt.modem.at.answer.timeout.ms).
  int32_t m_at_answer_timeout_ms;
  // The waits of the USB-insert start: enumeration (kt.usb.enum.timeout.ms, 20000), the
  // modem's first data to the PC's (kt.handshake.timeout.ms, 5000), the charge-state tries
  // (kt.charge.poll.interval.ms, 1000); the PC and modem device tries
  // (kt.device.open.interval.ms, 1000).
  int32_t m_usb_enum_timeout_ms;
  int32_t m_handshake_timeout_ms;
  int32_t m_charge_poll_ms;
  int32_t m_open_retry_ms;
};

typedef int32_t (*fxt_handle_func)(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);

struct handle_context_st {
  pthread_t m_app_thread;
  pthread_t m_pc_thread;
  pthread_t m_modem_thread;
  pthread_t m_usb_thread;
  pub_pty_st m_app_pty;
  int32_t m_fd_pc;
  int32_t m_fd_at;
  int32_t m_fd_modem;
  fxt_record_st m_req;
  fxt_record_st m_rsp;
  fxt_record_st m_modem_in;
  fxt_record_st m_at_bin_req;
  fxt_record_st m_at_cmd;
  fxt_record_st m_at_decoded;
  fxt_record_st m_at_rsp;
  fxt_record_st m_req_copy;
  fxt_handle_func m_handle_pc_func_a[FXT_HANDLER_COUNT];
  fxt_handle_func m_handle_app_func_a[FXT_HANDLER_COUNT];
  uint8_t m_normal;
};

extern fxt_cfg_st g_fxt_cfg;
extern handle_context_st g_fxt_ctx;
extern std::atomic<int> g_fxt_mode;
extern std::atomic<int> g_fxt_no_modem;
extern std::atomic<int> g_fxt_usb_insert;

// ---- Configuration (fxt_cfg.cpp) ------------------------------------------------------------
// Sets the defaults and reads the file. 0, -101 (null path), -118 (cannot open).
int32_t fxt_cfg_init(const char* path);

// ---- Tables and answers (fxt_handle.cpp) ------------------------------------------------------
const char* fxt_cmd_name(uint32_t id);
int32_t fxt_handle_reg_handle_func(uint32_t channel, uint32_t id, fxt_handle_func handler);
// Clears both tables and registers the handlers of both channels.
void fxt_handle_register_all();
int32_t fxt_handle_send_rsp(uint32_t channel, fxt_record_st* rsp);
int32_t fxt_handle_send_rsp_ok(uint32_t channel, fxt_record_st* rsp, uint8_t rsp_id);
int32_t fxt_handle_send_rsp_err(uint32_t channel, fxt_record_st* rsp, uint8_t rsp_id, int32_t code);
int32_t fxt_handle_send_pre_rsp_for_pc(uint32_t channel, fxt_record_st* rec);
// Logs a burst as "%s: (data_len = %d) -- %s".
void fxt_log_hex(const char* label, const uint8_t* data, uint32_t length);
// Dispatches one application request (the body of the application reader).
void fxt_handle_app_request(fxt_record_st* req, fxt_record_st* rsp);
void* fxt_handle_read_app_loop(void* arg);

// ---- The modem's AT channel (fxt_modem.cpp) ---------------------------------------------------
int32_t write_at(const char* text, uint32_t length);
int32_t read_at(char* buf, uint32_t size, uint32_t* length);
int32_t disable_unsolicited_code(int32_t fd);
// Opens kt.tty.at.mux (tries, 1000 ms apart) as a raw channel. 0 or the open result.
int32_t fxt_open_at_channel(uint32_t tries);
int32_t fxt_modem_handle_req(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_modem_handle_read_outdate(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_modem_handle_read_board(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_modem_read_test_result(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_modem_write_test_result(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_dtoc_checkSIM(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_handle_normal_to_fxt(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_query_fxt_support(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_at_to_modem(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_read_serial_number(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
// Version of type 17 or 18 through AT^DCMR into out; *length bytes. 0 or -100.
int32_t fxt_modem_handle_l1_hls_version(int32_t type, uint8_t* out, uint32_t size,
                                        uint32_t* length);

// ---- The maker's module (fxt_misc.cpp) --------------------------------------------------------
#define FXT_MISC_MODULE "/system/lib/hw/fxt.kt7310.misc.so"
int32_t fxt_make_ue_enter_idle();
int32_t fxt_usb_charge_ctrl(int32_t type);
int32_t fxt_boot_dl_fin_read(int32_t* flag);
int32_t fxt_get_charge_mode(int32_t* mode);
int32_t fxt_device_gpio_test(int32_t* result);
// Device-information text into buf (4056 bytes). The result of create_devinfo, or -118.
int32_t fxt_create_dev_info(char* buf, uint32_t size);
int32_t fxt_read_dev_info(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_enter_idle(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);

// ---- Start-up and stop (fxt_init.cpp) ---------------------------------------------------------
int32_t fxt_handle_init(uint8_t normal);
int32_t init_for_fxt_1_4();
int32_t init_for_fxt_2_3();
// Orderly stop: acts once, from any thread; stops every worker but the caller.
void fxt_handle_deinit();
// Takes the ending signals (SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGUSR2) in a thread of their own,
// which runs signal_treatment. Call from main before any other thread exists. A fault raised
// by the code itself still ends the process by its default action.
bool fxt_start_signal_thread(board::SignalThread* thread);
// Ends the process after an orderly stop: logs the signal, fxt_handle_deinit, exit 0.
[[noreturn]] void signal_treatment(int signo);
