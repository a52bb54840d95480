// The KQ+ command server: framing, parser, dispatch, replies, and the switch and shell-command
// rows.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "board/board_rt.h"
#include "kq/kq.h"
#include "support/pub_util.h"

namespace {

std::string g_settings_file = "/data/kt-qsv-kq.set";
uint8_t g_kernel_flag = 0;
uint8_t g_dmesg_flag = 0;
uint8_t g_packets_flag = 0;
pthread_t g_cmd_reader = 0;  // reader started by KQ+KERNEL_LOG=1

// Reads a 0/1 switch argument ("%d"); -1 when it is neither.
int read_switch(const char* arg) {
  int v = kq_parse_switch(arg);
  if (v < 0) KQ_LOGE("error to sscanf(\"%s\")", arg ? arg : "");
  return v;
}

// Common start of the switch rows: reads the argument and answers a bad value (error) or an
// unchanged one (OK). Returns the new value to act on, or -1 when the reply was sent.
int switch_change(int fd, kq_buf_st* rsp, const char* arg, uint8_t* flag) {
  int v = read_switch(arg);
  if (v < 0) {
    send_rsp_err(fd, rsp, -1);
    return -1;
  }
  if (v == *flag) {
    send_rsp_ok(fd, rsp);
    return -1;
  }
  *flag = static_cast<uint8_t>(v);
  return v;
}

// Reply after a switch row changed a flag kept in the settings file.
void reply_after_setting(int fd, kq_buf_st* rsp) {
  if (write_setting() != 0)
    send_rsp_err(fd, rsp, -1);
  else
    send_rsp_ok(fd, rsp);
}

bool bad_call(int fd, kq_buf_st* req, kq_buf_st* rsp) { return fd < 0 || !req || !rsp || req->count == 0; }

int32_t send_value(int fd, kq_buf_st* rsp, const char* name, int value) {
  int n = snprintf(rsp->text, 199, "\r\n%s: %d\r\n\r\nOK\r\n", name, value);
  rsp->count = static_cast<uint16_t>(n < 0 ? 0 : (n > 198 ? 198 : n));
  return send_rsp(fd, rsp);
}

int32_t handle_kq_system_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg) {
  KQ_ENTER();
  if (bad_call(fd, req, rsp)) return ERR_INVALID_PARAM;
  char cmd[kKqBufSize];
  if (strlen(arg) >= kKqBufSize || kq_read_quoted(arg, cmd, sizeof(cmd)) != 0) {
    send_rsp_err(fd, rsp, -1);
    return 0;
  }
  int32_t r = do_sys_command(cmd);
  KQ_LOGI("command \"%s\": %ld", cmd, static_cast<long>(r));
  if (r == 0)
    send_rsp_ok(fd, rsp);
  else
    send_rsp_err(fd, rsp, -1);
  return 0;
}

int32_t handle_kq_kernel_log_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg) {
  KQ_ENTER();
  if (bad_call(fd, req, rsp)) return ERR_INVALID_PARAM;
  int v = switch_change(fd, rsp, arg, &g_kernel_flag);
  if (v < 0) return 0;
  if (v == 1) {
    if (kq_start_kernel_reader(&g_cmd_reader) != 0) KQ_LOGE("cannot create kernel log thread.");
  } else {
    kq_stop_kernel_reader(&g_cmd_reader);
  }
  reply_after_setting(fd, rsp);
  return 0;
}

int32_t handle_kq_dmesg_log_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg) {
  KQ_ENTER();
  if (bad_call(fd, req, rsp)) return ERR_INVALID_PARAM;
  int v = switch_change(fd, rsp, arg, &g_dmesg_flag);
  if (v < 0) return 0;
  if (v == 1) {
    kq_rotate_copies("/data/local/log/dmesg.log", 3);
    kq_call_system("dmesg > /data/local/log/dmesg.log &");
  }
  reply_after_setting(fd, rsp);
  return 0;
}

int32_t handle_kq_packets_log_set(int fd, kq_buf_st* req, kq_buf_st* rsp, const char* arg) {
  KQ_ENTER();
  if (bad_call(fd, req, rsp)) return ERR_INVALID_PARAM;
  int v = switch_change(fd, rsp, arg, &g_packets_flag);
  if (v < 0) return 0;
  if (v == 0) {
    send_rsp_ok(fd, rsp);
    return 0;
  }
  // What the capture reset of the second child finds: no capture is configured for it.
  KQ_LOGI("reset_real_capture file_count[%d] file_size[%d]", 0, 0);
  KQ_LOGI("reset_real_capture need no ipdata");
  pid_t first = fork();
  if (first < 0) {
    KQ_LOGE("error to call fork() to create first child");
    send_rsp_err(fd, rsp, -1);
    return 0;
  }
  if (first == 0) {
    // Only async-signal-safe calls here: the service has other threads.
    pid_t second = fork();
    if (second != 0) _exit(0);
    int st;
    waitpid(-1, &st, 0);  // it has no children of its own
    _exit(0);
  }
  int st = 0;
  pid_t r;
  while ((r = waitpid(first, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    KQ_LOGE("error to call waitpid()");
    send_rsp_err(fd, rsp, -1);
    return 0;
  }
  send_rsp_ok(fd, rsp);
  return 0;
}

int32_t handle_kq_kernel_log_read(int fd, kq_buf_st* req, kq_buf_st* rsp, const char*) {
  if (bad_call(fd, req, rsp)) return ERR_INVALID_PARAM;
  return send_value(fd, rsp, "KERNEL_LOG", g_kernel_flag) == 0 ? 0 : ERR_INVALID_PARAM;
}

int32_t handle_kq_dmesg_log_read(int fd, kq_buf_st* req, kq_buf_st* rsp, const char*) {
  if (bad_call(fd, req, rsp)) return ERR_INVALID_PARAM;
  return send_value(fd, rsp, "DMESG_LOG", g_dmesg_flag) == 0 ? 0 : ERR_INVALID_PARAM;
}

}  // namespace

#define KQ_ROW(name, set, read) {set, read, nullptr}
const kq_cmd_st g_kq_cmd_table[kKqCmdCount] = {
    KQ_ROW("+START_SERVICE", handle_kq_start_service_set, nullptr),
    KQ_ROW("+STOP_SERVICE", handle_kq_stop_service_set, nullptr),
    KQ_ROW("+QUERY_SERVICE", handle_kq_query_service_set, nullptr),
    KQ_ROW("+AUTO_START_SERVICE", handle_kq_auto_start_service_set, nullptr),
    KQ_ROW("+KQVE_LOG", handle_kq_save_log_set, nullptr),
    KQ_ROW("+SYSTEM", handle_kq_system_set, nullptr),
    KQ_ROW("+KERNEL_LOG", handle_kq_kernel_log_set, handle_kq_kernel_log_read),
    KQ_ROW("+DMESG_LOG", handle_kq_dmesg_log_set, handle_kq_dmesg_log_read),
    KQ_ROW("+DATA_PACKETS_LOG", handle_kq_packets_log_set, nullptr),
    KQ_ROW("+DELETE_LOG", handle_kq_delete_log_set, nullptr),
};

int32_t handle_kq_cmd_req(int fd, kq_buf_st* req, kq_buf_st* rsp) {
  KQ_ENTER();
  return kq_dispatch_req(fd, req, rsp, g_kq_cmd_table);
}

void kq_set_data_paths(const char* settings_file, const char* auto_start_dir) {
  g_settings_file = settings_file;
  kq_set_auto_start_dir(auto_start_dir);
}

void kq_reset_flags() {
  g_kernel_flag = g_dmesg_flag = g_packets_flag = 0;
  kq_stop_kernel_reader(&g_cmd_reader);
}

int32_t write_setting() {
  FILE* f = fopen(g_settings_file.c_str(), "we");
  if (!f) {
    KQ_LOGE("open file \"%s\" fail: %d - %s", g_settings_file.c_str(), errno, strerror(errno));
    return 0;
  }
  int n = fprintf(f, "%c %c %c", g_kernel_flag, g_dmesg_flag, g_packets_flag);
  int c = fclose(f);
  return (n != 5 || c != 0) ? ERR_OPERATION_FAILED : 0;
}

// ---- Command thread and its pseudo-terminal ------------------------------------------------

namespace {
std::mutex g_pty_lock;
pub_pty_st g_cmd_pty = {-1, {0}, {0}, 0};
board::Worker g_cmd_worker;

void cmd_loop(const board::StopToken& stop) {
  KQ_ENTER();
  kq_buf_st req, rsp;
  kq_buf_clear(&req);
  kq_buf_clear(&rsp);
  int fd;
  {
    std::lock_guard<std::mutex> g(g_pty_lock);
    int32_t r = pub_pty_open(&g_cmd_pty);
    KQ_LOGI("kq_handle_read_cmd_loop pub_pty_open m_ptm_fd[%d] pts_name_a[%s] "
            "pts_mapping_name_a[%s] is_nonblock_mode[%d] ret_val[%ld]",
            g_cmd_pty.m_ptm_fd, g_cmd_pty.m_pts_name_a, g_cmd_pty.m_pts_mapping_name_a,
            g_cmd_pty.is_nonblock_mode, static_cast<long>(r));
    if (r != 0) {
      if (g_cmd_pty.m_ptm_fd > 0) pub_pty_close(&g_cmd_pty);
      return;
    }
    fd = g_cmd_pty.m_ptm_fd;
  }
  for (;;) {
    // Wait for the client's text or the service's stop; the master stays readable on hang-up
    // (EIO), which the read below reports.
    if (stop.wait_fd(fd, POLLIN, -1) != board::StopToken::Wait::Ready) break;
    ssize_t n = read(fd, req.text + req.count, 199 - req.count);
    if (n < 0) {
      int err = errno;
      kq_buf_clear(&req);
      if (err == EAGAIN || err == EINTR) continue;
      if (err == EIO) {
        std::lock_guard<std::mutex> g(g_pty_lock);
        if (pub_pty_open(&g_cmd_pty) != 0) break;
        fd = g_cmd_pty.m_ptm_fd;
        continue;
      }
      KQ_LOGE("kq_handle_read_cmd_loop other error");
      break;
    }
    if (n == 0) {
      KQ_LOGI("read empty data");
      continue;
    }
    req.count = static_cast<uint16_t>(req.count + n);
    req.text[req.count] = '\0';
    KQ_LOGI("receive <== %s", req.text);
    int32_t r = handle_kq_cmd_req(fd, &req, &rsp);
    KQ_LOGI("kq_handle_read_cmd_loop handle_kq_cmd_req(%s) ret_val[%ld]", req.text,
            static_cast<long>(r));
    // A line still missing its end is kept for the next read. A full buffer can take no more
    // (the next read would ask for 0 bytes for ever): it is answered with the error and
    // dropped, so a client cannot wedge the server.
    if (r != 0 && req.count >= 199) send_rsp_err(fd, &rsp, -1);
    if (r == 0 || req.count >= 199) kq_buf_clear(&req);
  }
  std::lock_guard<std::mutex> g(g_pty_lock);
  if (g_cmd_pty.m_ptm_fd > 0) {
    int32_t r = pub_pty_close(&g_cmd_pty);
    KQ_LOGI("kq_handle_read_cmd_loop pub_pty_close ret_val[%ld]", static_cast<long>(r));
  }
}
}  // namespace

void kq_set_cmd_mapping_name(const char* name) {
  std::lock_guard<std::mutex> g(g_pty_lock);
  char cut[PUB_PTS_MAPPING_NAME_SIZE];
  snprintf(cut, sizeof(cut), "%s", name ? name : "");
  pub_pty_set_mapping_name(&g_cmd_pty, cut);
  KQ_LOGI("kq_handle_init m_pts_mapping_name_a[%s]", g_cmd_pty.m_pts_mapping_name_a);
}

int32_t kq_start_cmd_thread() { return g_cmd_worker.start(cmd_loop) ? 0 : ERR_SYSCALL_FAILED; }

void kq_remove_stale_links() {
  {
    std::lock_guard<std::mutex> g(g_pty_lock);
    if (g_cmd_pty.m_ptm_fd < 0 && g_cmd_pty.m_pts_mapping_name_a[0]) pub_pty_delete_mapping(&g_cmd_pty);
  }
  kq_remove_listener_link();
}

void kq_deinit_resource() {
  // The command thread closes its own pseudo-terminal when it stops.
  if (!g_cmd_worker.stop(3000)) {
    std::lock_guard<std::mutex> g(g_pty_lock);
    pub_pty_delete_mapping(&g_cmd_pty);
  }
  // The process is ending (or left to init's stop): a listener link left behind would point at
  // a freed pseudo-terminal that the next run may hand to another terminal.
  kq_remove_listener_link();
}
