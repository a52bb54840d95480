// State, configuration and shared helpers of the AT relay and device-settings service.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

struct dvq_endpoint_st {
  char address[52];
  int32_t port;
};

// Configuration record, zeroed and filled with the defaults at start.
struct dvq_config_st {
  uint8_t m_pc_dev_kind;
  uint8_t m_pc_log_type;
  uint8_t m_ip_type;
  char m_ip_addr[53];
  uint32_t m_ip_port;
  char m_dev_pc_a[50];
  char m_dev_modem_a[50];
  char m_dev_at_a[50];
  char m_dev_modem_bridge_a[50];
  int32_t m_device_type;
  dvq_endpoint_st local;
  dvq_endpoint_st remote;
};

// Process-wide state shared by the start-up, the relay threads and the handlers.
struct DvqState {
  dvq_config_st cfg{};
  std::atomic<bool> web_mode{false};
  std::atomic<int> pc_fd{0};
  std::atomic<int> modem_fd{0};
  std::atomic<int> relay_enabled{0};
  std::atomic<int> relay_ended{0};
  std::atomic<int> reopening{0};
  std::atomic<int> reply_to_client{0};
  std::atomic<int> client_fd{-1};
  std::atomic<uint8_t> elog_state{0};
};
extern DvqState g_dvq;

// Fills the record with the defaults (without the module-type wait).
void dvq_cfg_defaults(dvq_config_st* cfg, int32_t device_type);
void dvq_cfg_init(dvq_config_st* cfg);
void dvq_cfg_print(const dvq_config_st* cfg);
int dvq_cfg_check(const dvq_config_st* cfg);

int dvq_start(const char* pc, const char* modem, const char* at);
int dvq_stop(void);
void readElogCfg(void);

// Reply sink of every local handler: the PC device, or the web client while a web request is
// dispatched. 0, or -1 when a PC write failed.
int dvq_write_to_pc(const char* text, int len);
// Writes all len bytes, continuing after a short write (sockets without SIGPIPE). len, or -1.
ssize_t dvq_write_all(int fd, const char* data, size_t len);
// An AT line as it may be logged: the parameters of a PIN or password command left out.
std::string dvq_log_text(const char* text, size_t len);
// Sends a zero-terminated reply with its string length.
int dvq_reply(const char* text);
int dvq_replyf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs a program with its arguments, without a shell; waits for it. Its exit status, or -1
// when it could not be run.
int dvq_run(const std::vector<std::string>& argv);
// Starts a program in the background, without a shell; 0 when it was started.
int dvq_run_background(const std::vector<std::string>& argv);
// Runs "sync"; logs what_failed when it could not be run.
void dvq_sync(const char* what_failed);
// Replaces a file whole: a temporary file beside it, renamed over it, the old file's mode kept.
// False (the old file untouched) when it could not be written.
bool dvq_replace_file(const char* path, const void* data, size_t len);
// Writes a native 32-bit switch value as the file's whole content. True on success.
bool dvq_write_switch_file(const char* path, int32_t value);
// Reads the first 4 bytes of a switch file. False when missing or short.
bool dvq_read_switch_file(const char* path, int32_t* value);
// Pids of processes named name (at most max).
std::vector<int> dvq_find_pids(const char* name, size_t max = 3);
// Copies at most size - 1 characters of src into the zeroed field.
inline void dvq_copy_text(char* dst, size_t size, const char* src) {
  memset(dst, 0, size);
  memcpy(dst, src, strnlen(src, size - 1));
}
// A property's value, or def when unset.
std::string dvq_prop(const char* key, const char* def);
// Fixed delays of a second or more.
void dvq_sleep_s(unsigned seconds);
