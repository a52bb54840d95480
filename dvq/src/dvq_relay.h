// Relay threads and the web-interface socket.
#pragma once

#include <stddef.h>

struct DvqBuffers {
  char* modem_read = nullptr;
  char* pc_read = nullptr;
  char* pending = nullptr;
  char* web_cmd = nullptr;
  int listening = 0;
};
extern DvqBuffers g_dvq_buffers;

void* modem_2_pc_loop(void*);
void* pc_2_modem_loop(void*);
void* fxt_manager_handle_monitor_usb_loop(void*);
void* pipe_2_modem_loop(void*);
int ap_cmd_socket(void);
int dvq_reopen_dev(const char* path, int read_errno);
void dvq_relay_set_modem_path(const char* path);
// Descriptor that gets a count written when the relay has closed the devices.
void dvq_relay_set_end_fd(int fd);
// A relay thread has ended: tells the waiting start-up, which stops the relay.
void dvq_relay_end(void);
// Closes both devices (each set to 0); only once the relay threads have ended.
void dvq_close_devices(void);
void dvq_web_close(void);
int dvq_uevent_thermal(const char* msg, size_t len);
