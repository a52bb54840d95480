// The PC channel of the production-test service: the PC and modem readers, the dispatcher with
// its AT-text commands, the PC's own handlers, the USB hand-shake and the USB monitor.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "fxt/fxt_msg.h"

#define FXT_AT_PARA_MAX 20u
#define FXT_SW_VERSION_MAX 100u
#define FXT_FIXED_VERSION_LEN 64u
#define FXT_ANDROID_USB_STATE "/sys/class/android_usb/android0/state"

enum fxt_capture_e { FXT_CAPTURE_NONE = 0, FXT_CAPTURE_IMEI = 1, FXT_CAPTURE_SN = 2 };
// Identity written to the modem and not confirmed yet (set by the PC reader, cleared by the
// modem reader).
extern std::atomic<int> g_fxt_pending_capture;
// USB state from the monitor: 255 unknown, 0 disconnected, 1 configured, 2 other.
extern std::atomic<int> g_fxt_usb_state;

// What the dispatcher does outside itself; tests and the fuzz target put stubs in.
struct fxt_pc_io_st {
  int32_t (*send_rsp)(uint32_t channel, fxt_record_st* rsp);
  int32_t (*send_rsp_err)(uint32_t channel, fxt_record_st* rsp, uint8_t rsp_id, int32_t code);
  int32_t (*modem_write)(const uint8_t* data, uint32_t length);
  int32_t (*enter_idle)();
  int32_t (*boot_dl_fin_read)(int32_t* flag);
  void (*power_off)();
};
// Null restores the real I/O.
void fxt_pc_set_io(fxt_pc_io_st* stub);
fxt_pc_io_st* fxt_pc_current_io();
fxt_pc_io_st* fxt_pc_real_io();
// Guards the captured identities: written by the PC reader, saved by the modem reader.
std::mutex& fxt_capture_lock();

// The parameter after prefix in the text (up to its first zero byte within n bytes): blanks
// skipped, up to the first CR or the end, at most 20 characters and size - 1. 0, -100 (prefix
// not found), -101.
int32_t fxt_get_at_para(const char* input, size_t n, const char* prefix, char* buf, size_t size,
                        uint32_t* length);
// The same on the current PC request.
int32_t handle_fxt_get_at_para(const char* prefix, char* buf, uint32_t* length);
// The text after prefix up to the first CR. 0, -100 (no prefix), -101.
int32_t fxt_at_fields(const char* input, const char* prefix, std::string* rest);
// Up to max comma-separated decimal fields; stops at the first empty one. The count.
int fxt_split_int_fields(const char* text, int* out, int max);
// Board software version, at most 100 characters and size - 1. Its length or -101.
int32_t get_ap_sw_version(char* buf, size_t size);
const char* fxt_version_module_name(int32_t type);
// The 64-byte fixed version text into out.
uint32_t fxt_fixed_version_text(uint8_t* out);

// Dispatches the current PC request record. 0 to go on.
int32_t handle_fxt_pc_req();
void* fxt_handle_read_pc_loop(void* arg);
void* fxt_handle_read_modem_loop(void* arg);
// Saves a pending identity when the modem's burst confirms it.
void fxt_modem_confirm_capture(const fxt_record_st* burst);
// Opens kt.tty.modem (60 tries); an open descriptor is replaced in place (dup2).
int32_t fxt_modem_reopen();
// Waits 2 s, then powers the board off.
void fxt_power_off_board();
// Sends a built message: framed on the PC channel, bare on the application channel.
int32_t fxt_send_msg(uint32_t channel, fxt_record_st* rsp);

int32_t handle_fxt_pc_req_version(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_modem_write_pc_test_result(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t handle_fxt_device_gpio_test(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_modem_boot_dl_fin_read(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_handle_power_off(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);
int32_t fxt_handle_not_permit_handshake(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp);

// ---- USB hand-shake, timers and monitor (fxt_usb.cpp) ------------------------------------------
// Two one-shot timers whose callbacks run on the timer thread; they change under one lock.
enum fxt_timer_e { FXT_TIMER_USB_ENUM = 0, FXT_TIMER_MODEM = 1 };
int32_t fxt_timer_arm(int which, int32_t ms);
void fxt_timer_delete(int which);
bool fxt_timer_armed(int which);
// Deletes both timers and ends the timer thread (the orderly stop).
void fxt_timer_shutdown();
// The USB-insert pre-check: charge state and permission flag. 0 or -100 (after the failure).
int32_t fxt_usb_precheck();
// Called by the PC reader for each burst and by the modem reader after each forwarded burst.
void fxt_usb_pc_data_arrived();
void fxt_usb_modem_data_forwarded();
// Sets the failure property, deletes both timers and ends the process through SIGTERM.
void fxt_handshake_failure();
// Sets the failure property once (the shutdown of a USB-insert start).
void fxt_handshake_set_failure_prop();
void* fxt_handle_monitor_usb_loop(void* arg);
// Ends the screen thread's wait and joins it when one was started.
void fxt_usb_join_screen();
