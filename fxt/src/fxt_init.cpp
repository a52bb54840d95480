// Start-up of the production-test service in its modes, and its orderly stop.
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>

#include "board/board_rt.h"
#include "fxt/fxt_file.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_service.h"
#include "support/pub_util.h"

// Starts the service in one of two modes and stops it again. fxt_handle_init resets g_fxt_ctx,
// fills the handler tables and runs either init_for_fxt_1_4, with PC, modem and USB workers, or
// init_for_fxt_2_3, with the application pty and the AT channel. Both release their own threads
// and descriptors when a step fails. fxt_handle_deinit stops the workers first and closes their
// descriptors afterwards. In the context, thread id 0 means no worker, and a descriptor of 0 or
// below counts as closed.
std::atomic<int> g_fxt_mode{FXT_MODE_PC_BIN};
std::atomic<int> g_fxt_usb_insert{0};

namespace {

constexpr uint32_t kAtOpenTries = 30;
constexpr uint32_t kDeviceTries = 60;
std::atomic<bool> g_deinit_done{false};
// Start-up and stop run one after the other: a stop asked for during the start waits for it,
// and sees the workers and descriptors the start left.
std::mutex g_life;

// Leaves -1 behind whether or not something was open, so a repeated call does nothing.
void close_fd(int32_t* fd) {
  if (*fd > 0) close(*fd);
  *fd = -1;
}

// Stops a worker unless it is the calling thread (which ends by itself after the stop).
void stop_worker(pthread_t* t, const char* what) {
  // Id 0 marks a worker that was not started, which lets the failure paths call this without
  // knowing how far the start got.
  if (*t == 0 || pthread_equal(*t, pthread_self())) return;
  const int rc = pub_util_kill_thread(t);
  if (rc != 0) FXT_LOGE("stop %s thread fail: %d", what, rc);
}


// The PC port: 115200 baud, no CR/LF mapping or flow control on input, raw output and lines.
int32_t set_pc_port(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return ERR_SYSCALL_FAILED;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_iflag &= ~static_cast<tcflag_t>(INLCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // With no local flags there is no line editing, echo or signal key: bytes arrive without waiting
  // for a line end, and 0x03 is plain data.
  t.c_lflag = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0 ? ERR_NONE : ERR_SYSCALL_FAILED;
}

// The id is set back to 0 on failure because pthread_create leaves it undefined then, and
// stop_worker would take it for a running thread.
int32_t start_worker(pthread_t* t, void* (*fn)(void*)) {
  const int err = board::create_thread(t, fn, nullptr);
  if (err != 0) {
    *t = 0;
    FXT_LOGE("pthread_create(): %d - %s", err, strerror(err));
    return ERR_SYSCALL_FAILED;
  }
  return ERR_NONE;
}

}  // namespace

// Each step runs only if the ones before it succeeded, so the readers start after their
// descriptors are ready.
int32_t init_for_fxt_1_4() {
  handle_context_st& c = g_fxt_ctx;
  const uint32_t interval = static_cast<uint32_t>(g_fxt_cfg.m_open_retry_ms);
  if (g_fxt_usb_insert) fxt_timer_arm(FXT_TIMER_USB_ENUM, g_fxt_cfg.m_usb_enum_timeout_ms);
  int32_t rc = pub_util_try_to_open_device(&c.m_fd_pc, g_fxt_cfg.m_tty_pc_a, O_RDWR | O_NOCTTY,
                                           kDeviceTries, interval);
  if (rc == ERR_NONE) {
    usleep(interval * 1000);
    rc = set_pc_port(c.m_fd_pc);
  }
  if (rc == ERR_NONE) rc = fxt_modem_reopen();
  if (rc == ERR_NONE) rc = start_worker(&c.m_pc_thread, fxt_handle_read_pc_loop);
  if (rc == ERR_NONE) rc = start_worker(&c.m_modem_thread, fxt_handle_read_modem_loop);
  // Set before the USB monitor starts, so the new thread cannot meet a value from an earlier run.
  g_fxt_usb_state = 255;
  if (rc == ERR_NONE) rc = start_worker(&c.m_usb_thread, fxt_handle_monitor_usb_loop);
  if (rc != ERR_NONE) {
    stop_worker(&c.m_usb_thread, "USB monitor");
    stop_worker(&c.m_modem_thread, "modem reader");
    stop_worker(&c.m_pc_thread, "PC reader");
    close_fd(&c.m_fd_modem);
    close_fd(&c.m_fd_pc);
  }
  return rc;
}

int32_t init_for_fxt_2_3() {
  handle_context_st& c = g_fxt_ctx;
  int32_t rc = pub_pty_open(&c.m_app_pty);
  if (rc == ERR_NONE) {
    // A missing AT channel does not fail the start. The flag makes the modem handlers return
    // ERR_AT_CHANNEL_NOT_OPEN, while the device tests keep working.
    if (fxt_open_at_channel(kAtOpenTries) != ERR_NONE) {
      g_fxt_no_modem = 1;
      FXT_WARN("The AT device is not opened with modem.");
    } else {
      const int32_t dl = disable_unsolicited_code(c.m_fd_at);
      if (dl != ERR_NONE) FXT_LOGE("disable unsolicited code fail: %d", dl);
    }
    const int err = board::create_thread(&c.m_app_thread, fxt_handle_read_app_loop, nullptr);
    if (err != 0) {
      c.m_app_thread = 0;
      FXT_LOGE("pthread_create() fail: %d", err);
      rc = ERR_SYSCALL_FAILED;
    }
  }
  g_fxt_mode = FXT_MODE_APP;
  if (rc != ERR_NONE) {
    stop_worker(&c.m_app_thread, "application reader");
    close_fd(&c.m_fd_at);
    pub_pty_close(&c.m_app_pty);
  }
  return rc;
}

int32_t fxt_handle_init(uint8_t normal) {
  std::lock_guard<std::mutex> lock(g_life);
  g_fxt_mode = FXT_MODE_PC_BIN;
  if (g_fxt_usb_insert) {
    const int32_t pre = fxt_usb_precheck();
    if (pre != ERR_NONE) return pre;
  }
  memset(g_fxt_captured_imei, 0, sizeof(g_fxt_captured_imei));
  memset(g_fxt_captured_sn, 0, sizeof(g_fxt_captured_sn));
  if (fxt_make_folder(FXT_BT_DIR) == ERR_NONE) fxt_make_folder(FXT_WIFI_DIR);
  const int32_t wifi = fxt_write_wifi_to_nvram_file();
  if (wifi != ERR_NONE) FXT_LOGE("write wifi driver configuration fail: %d", wifi);

  handle_context_st& c = g_fxt_ctx;
  // Has to come before the mapping name and the handler tables, which are stored in this structure
  // and would be wiped.
  memset(&c, 0, sizeof(c));
  c.m_fd_pc = -1;
  c.m_fd_at = -1;
  c.m_fd_modem = -1;
  c.m_app_pty.m_ptm_fd = -1;
  pub_pty_set_mapping_name(&c.m_app_pty, g_fxt_cfg.m_tty_app_a);
  fxt_handle_register_all();
  g_fxt_no_modem = 0;

  int32_t rc;
  if (normal) {
    char v[PROPERTY_VALUE_MAX] = {};
    property_get(FXT_SWITCH_PROP, v, "");
    FXT_LOGD("property-%s value: %s", FXT_SWITCH_PROP, v);
    // fxt_handle_normal_to_fxt sets this property to "1" before it ends the process, so the next
    // normal start takes the PC path.
    if (strcmp(v, "1") == 0) {
      FXT_LOGD("will create fxt1/4 thread. ");
      rc = init_for_fxt_1_4();
    } else {
      rc = init_for_fxt_2_3();
    }
  } else {
    rc = init_for_fxt_1_4();
  }
  if (rc == ERR_NONE) c.m_normal = normal;
  return rc;
}

void fxt_handle_deinit() {
  // The first caller does the work; later calls return at once without waiting for it to finish.
  if (g_deinit_done.exchange(true)) return;
  std::lock_guard<std::mutex> lock(g_life);
  handle_context_st& c = g_fxt_ctx;
  // Workers stop before the descriptors are closed, otherwise one could read from a closed number
  // or from one already reused.
  stop_worker(&c.m_modem_thread, "modem reader");
  stop_worker(&c.m_pc_thread, "PC reader");
  stop_worker(&c.m_usb_thread, "USB monitor");
  stop_worker(&c.m_app_thread, "application reader");
  if (c.m_app_pty.m_ptm_fd > 0) pub_pty_close(&c.m_app_pty);
  close_fd(&c.m_fd_pc);
  close_fd(&c.m_fd_at);
  close_fd(&c.m_fd_modem);
  fxt_timer_shutdown();
  fxt_usb_join_screen();
  if (g_fxt_usb_insert) fxt_handshake_set_failure_prop();
  FXT_LOGD("service stopped");
}

bool fxt_start_signal_thread(board::SignalThread* thread) {
  // SIGTERM must stay in this list: fxt_handle_normal_to_fxt sends it to its own process to get an
  // orderly stop.
  return thread->start({SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGUSR2},
                       [](const board::SignalInfo& si) { signal_treatment(si.signo); });
}

// Takes a mutex, stops threads and calls exit, so it has to run on an ordinary thread and not
// inside a signal handler.
void signal_treatment(int signo) {
  FXT_LOGD("receive signal: %d - %s", signo, pub_util_get_signal_name(static_cast<uint32_t>(signo)));
  fxt_handle_deinit();
  exit(0);
}
