// Start-up of the production-test service in its modes, and its orderly stop.
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "board/board_rt.h"
#include "fxt/fxt_file.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_service.h"
#include "support/pub_util.h"

std::atomic<int> g_fxt_mode{FXT_MODE_PC_BIN};
std::atomic<int> g_fxt_usb_insert{0};

namespace {

constexpr uint32_t kAtOpenTries = 30;
std::atomic<bool> g_deinit_done{false};
// Start-up and stop run one after the other: a stop asked for during the start waits for it,
// and sees the workers and descriptors the start left.
std::mutex g_life;

void close_fd(int32_t* fd) {
  if (*fd > 0) close(*fd);
  *fd = -1;
}

// Stops a worker unless it is the calling thread (which ends by itself after the stop).
void stop_worker(pthread_t* t, const char* what) {
  if (*t == 0 || pthread_equal(*t, pthread_self())) return;
  const int rc = pub_util_kill_thread(t);
  if (rc != 0) FXT_LOGE("stop %s thread fail: %d", what, rc);
}

}  // namespace

int32_t init_for_fxt_1_4() {
  // The PC channel (binary frames and AT text on the USB serial port) is not part of this
  // build: a start that asks for it ends with an error.
  FXT_LOGE("PC mode is not available in this build");
  return ERR_OPERATION_FAILED;
}

int32_t init_for_fxt_2_3() {
  handle_context_st& c = g_fxt_ctx;
  int32_t rc = pub_pty_open(&c.m_app_pty);
  if (rc == ERR_NONE) {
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
  memset(g_fxt_captured_imei, 0, sizeof(g_fxt_captured_imei));
  memset(g_fxt_captured_sn, 0, sizeof(g_fxt_captured_sn));
  if (fxt_make_folder(FXT_BT_DIR) == ERR_NONE) fxt_make_folder(FXT_WIFI_DIR);
  const int32_t wifi = fxt_write_wifi_to_nvram_file();
  if (wifi != ERR_NONE) FXT_LOGE("write wifi driver configuration fail: %d", wifi);

  handle_context_st& c = g_fxt_ctx;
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
  if (g_deinit_done.exchange(true)) return;
  std::lock_guard<std::mutex> lock(g_life);
  handle_context_st& c = g_fxt_ctx;
  stop_worker(&c.m_modem_thread, "modem reader");
  stop_worker(&c.m_pc_thread, "PC reader");
  stop_worker(&c.m_usb_thread, "USB monitor");
  stop_worker(&c.m_app_thread, "application reader");
  pub_pty_close(&c.m_app_pty);
  close_fd(&c.m_fd_pc);
  close_fd(&c.m_fd_at);
  close_fd(&c.m_fd_modem);
  FXT_LOGD("service stopped");
}

bool fxt_start_signal_thread(board::SignalThread* thread) {
  return thread->start({SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGUSR2},
                       [](const board::SignalInfo& si) { signal_treatment(si.signo); });
}

void signal_treatment(int signo) {
  FXT_LOGD("receive signal: %d - %s", signo, pub_util_get_signal_name(static_cast<uint32_t>(signo)));
  fxt_handle_deinit();
  exit(0);
}
