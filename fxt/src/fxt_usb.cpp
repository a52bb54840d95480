// The USB hand-shake of a USB-insert start, its two timers, the charge-state and permission
// pre-check, the USB monitor and the test-mode screen thread.
#include <cutils/properties.h>
#include <errno.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "board/board_rt.h"
#include "fxt/fxt_file.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_screen.h"
#include "fxt/fxt_service.h"
#include "support/pub_util.h"

// Runs the USB hand-shake and decides whether it succeeded. The pre-check resets the flags and
// ends the attempt on AC power or missing permission. Data forwarded from the modem starts the
// modem timer once USB is configured; PC data arriving while that timer runs completes the
// hand-shake and starts the screen thread. An expired timer records the failure in a property and
// sends SIGTERM to the process. The monitor follows kernel USB events alongside, sharing the
// atomic flags, while timers and screen thread have a lock each.
std::atomic<int> g_fxt_usb_state{255};

namespace {

constexpr int kChargeTries = 20;

std::atomic<int> g_usb_configured{0};
std::atomic<int> g_handshake_done{0};
std::atomic<int> g_ac_flag{0};
// Makes sure a single reason is published per attempt; fxt_usb_precheck clears it.
std::atomic<bool> g_failure_prop_set{false};

// The two one-shot timers run on one timer thread of their own: it sleeps until the earliest
// armed deadline (or a change) and runs an expired timer's callback without the lock held.
// Arming, deleting and expiry change the timers under this one lock, so no timer is deleted
// twice and a deleted timer never fires.
struct Timer {
  bool armed = false;
  std::chrono::steady_clock::time_point due{};
};
std::mutex g_timer_lock;
// Never destroyed: an ending signal's exit() may run while another thread still stops them.
std::condition_variable& g_timer_cv = *new std::condition_variable;
Timer g_timers[2];
pthread_t g_timer_thread = 0;
// Never cleared again: after fxt_timer_shutdown no timer can be armed in this process.
bool g_timer_stop = false;

void on_usb_enum_timeout();
void on_modem_timeout();

void* timer_loop(void*) {
  std::unique_lock<std::mutex> lock(g_timer_lock);
  while (!g_timer_stop) {
    int next = -1;
    for (int i = 0; i < 2; i++) {
      // Picks the armed timer that is due first; on a tie the lower index wins.
      if (g_timers[i].armed && (next < 0 || g_timers[i].due < g_timers[next].due)) next = i;
    }
    if (next < 0) {
      g_timer_cv.wait(lock);
      continue;
    }
    // Any wake-up other than a timeout means the timers may have changed, so the choice is made
    // again.
    if (g_timer_cv.wait_until(lock, g_timers[next].due) != std::cv_status::timeout) continue;
    // The lock was free during the wait, so the timer may have been deleted or armed anew just as
    // the time ran out; both are checked again.
    if (!g_timers[next].armed || std::chrono::steady_clock::now() < g_timers[next].due) continue;
    g_timers[next].armed = false;
    // The callbacks end in fxt_handshake_failure, which deletes timers under this same
    // non-recursive lock and would block here if it were still held.
    lock.unlock();
    if (next == FXT_TIMER_USB_ENUM) {
      on_usb_enum_timeout();
    } else {
      on_modem_timeout();
    }
    lock.lock();
  }
  return nullptr;
}

std::mutex g_screen_lock;
pthread_t g_screen_thread = 0;

void on_usb_enum_timeout() {
  FXT_LOGE("usb enum timeout. time:%d seconds.", g_fxt_cfg.m_usb_enum_timeout_ms / 1000);
  fxt_handshake_failure();
}

void on_modem_timeout() {
  FXT_LOGE("timeout. time:%d seconds.", g_fxt_cfg.m_handshake_timeout_ms / 1000);
  fxt_handshake_failure();
}

// The caller must hold g_timer_lock. Deleting a timer that is not armed does nothing, so repeated
// deletes are fine.
void delete_locked(int which) {
  Timer& t = g_timers[which];
  if (!t.armed) return;
  FXT_LOGD("delete timer.timerId:%d.", which);
  t.armed = false;
  g_timer_cv.notify_all();
  FXT_LOGD("deleteTimer success, timerId[%d]", which);
}

bool permission_denied() {
  // Only a flag of 0 denies; any other result of the read counts as permission.
  return fxt_read_handshake_flag(FXT_HANDSHAKE_FILE) == 0;
}

}  // namespace

int32_t fxt_timer_arm(int which, int32_t ms) {
  if (which < 0 || which > 1) return ERR_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(g_timer_lock);
  if (g_timer_stop) return ERR_OPERATION_FAILED;
  delete_locked(which);  // a new timer replaces the old one
  // The thread is created by the first arming and then serves both timers. It cannot look at them
  // before this function releases the lock.
  if (g_timer_thread == 0) {
    const int err = board::create_thread(&g_timer_thread, timer_loop, nullptr);
    if (err != 0) {
      g_timer_thread = 0;
      FXT_LOGE("timer_create, error: %d - %s", err, strerror(err));
      return ERR_SYSCALL_FAILED;
    }
  }
  FXT_LOGD("createTimer success, timerId[%d]", which);
  Timer& t = g_timers[which];
  t.armed = true;
  // The steady clock keeps the deadline independent of changes to the wall-clock time.
  t.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  g_timer_cv.notify_all();
  FXT_LOGD("setTimer success, timerId[%d], timeMSec:%d. ", which, ms);
  return ERR_NONE;
}

void fxt_timer_shutdown() {
  pthread_t t;
  {
    std::lock_guard<std::mutex> lock(g_timer_lock);
    delete_locked(FXT_TIMER_USB_ENUM);
    delete_locked(FXT_TIMER_MODEM);
    g_timer_stop = true;
    g_timer_cv.notify_all();
    t = g_timer_thread;
    // Taking the id under the lock lets one caller join; a second call finds 0 and skips it.
    g_timer_thread = 0;
  }
  // The join happens without the lock, which the loop needs in order to see the stop. A call from
  // the timer thread itself must not join, as it would wait for its own end.
  if (t != 0 && !pthread_equal(t, pthread_self()) && !board::join_bounded(t, 3000)) {
    FXT_LOGE("timer thread did not end");
  }
}

void fxt_timer_delete(int which) {
  if (which < 0 || which > 1) return;
  std::lock_guard<std::mutex> lock(g_timer_lock);
  delete_locked(which);
}

bool fxt_timer_armed(int which) {
  std::lock_guard<std::mutex> lock(g_timer_lock);
  return which >= 0 && which <= 1 && g_timers[which].armed;
}

void fxt_handshake_set_failure_prop() {
  // The exchange lets the first caller through and turns back the rest, so a later failure does
  // not overwrite the first reason.
  if (g_failure_prop_set.exchange(true)) return;
  // "1" stands for AC power or missing permission, "2" for everything else, such as an expired
  // timer.
  const char* v = (g_ac_flag || permission_denied()) ? "1" : "2";
  property_set(FXT_HANDSHAKE_PROP, v);
  FXT_LOGD("set property(%s) to %s.", FXT_HANDSHAKE_PROP, v);
}

void fxt_handshake_failure() {
  fxt_handshake_set_failure_prop();
  fxt_timer_delete(FXT_TIMER_USB_ENUM);
  fxt_timer_delete(FXT_TIMER_MODEM);
  // The signal goes last, so the property is already set when the process is told to end.
  kill(getpid(), SIGTERM);
}

int32_t fxt_usb_precheck() {
  FXT_LOGD("will treat handshake.");
  // Clears what an earlier attempt left; a stale g_handshake_done would keep the next hand-shake
  // from completing.
  g_usb_configured = 0;
  g_handshake_done = 0;
  g_ac_flag = 0;
  g_failure_prop_set = false;
  int32_t mode = 0;
  int32_t rc = ERR_SYSCALL_FAILED;
  int tries = 0;
  for (; tries < kChargeTries; tries++) {
    rc = fxt_get_charge_mode(&mode);
    if (rc == ERR_NONE && (mode == 1 || mode == 2)) break;
    // No sleep follows the last try, so 20 tries wait at most 19 times m_charge_poll_ms.
    if (tries + 1 < kChargeTries) usleep(static_cast<useconds_t>(g_fxt_cfg.m_charge_poll_ms) * 1000);
  }
  // The count reaches the limit only if no try broke out with mode 1 or 2; the supply is then
  // treated as AC.
  if (tries == kChargeTries) {
    FXT_LOGE("through (%d) time's try. do not get valid mode, will exit as ac charge. "
             "return:%d, mode:%d.",
             kChargeTries, rc, mode);
    mode = 1;
  }
  if (mode == 1) {
    FXT_LOGD("power-supply is ac, do not enter fxt by handshake. will exit");
    g_ac_flag = 1;
    fxt_handshake_failure();
    return ERR_OPERATION_FAILED;
  }
  if (permission_denied()) {
    FXT_LOGD("do not permit to enter fxt by handshake. will exit");
    fxt_handshake_failure();
    return ERR_OPERATION_FAILED;
  }
  FXT_LOGD("permit to enter fxt by handshake.");
  return ERR_NONE;
}

void fxt_usb_pc_data_arrived() {
  if (!g_fxt_usb_insert) return;
  // Data from the PC shows that USB is up, even if no event has said so yet.
  if (!g_usb_configured) {
    g_usb_configured = 1;
    fxt_timer_delete(FXT_TIMER_USB_ENUM);
  }
  // The modem timer marks an open hand-shake. PC data that comes before modem data has armed it
  // does not count as success.
  if (g_handshake_done || !fxt_timer_armed(FXT_TIMER_MODEM)) return;
  g_handshake_done = 1;
  fxt_timer_delete(FXT_TIMER_MODEM);
  FXT_LOGD("handshake success.");
  {
    std::lock_guard<std::mutex> lock(g_screen_lock);
    if (g_screen_thread == 0) {
      // An earlier fxt_usb_join_screen leaves the stop request set, which would end the new
      // thread's wait at once without a picture.
      fxt_screen_allow();
      const int err =
          board::create_thread(&g_screen_thread, fxt_handle_load_image_for_handshake, nullptr);
      if (err != 0) {
        g_screen_thread = 0;
        FXT_LOGE("pthread_create() fxt_handle_load_image_for_handshake: %d - %s", err,
                 strerror(err));
      }
    }
  }
  const int32_t r = fxt_usb_charge_ctrl(g_fxt_mode == FXT_MODE_PC_AT ? 1 : 0);
  FXT_LOGD("call fxt_usb_charge_ctrl after handshake. return:%d.", r);
}

void fxt_usb_modem_data_forwarded() {
  if (!g_fxt_usb_insert) return;
  if (!g_usb_configured) {
    char state[32] = {};
    FILE* f = fopen(FXT_ANDROID_USB_STATE, "re");
    if (f != nullptr) {
      if (fgets(state, sizeof(state), f) == nullptr) state[0] = '\0';
      fclose(f);
    }
    // A second source for the state, in case the monitor has not seen the event. Once the flag is
    // set, the file is no longer read.
    if (strstr(state, "CONFIGURED") != nullptr) {
      g_usb_configured = 1;
      fxt_timer_delete(FXT_TIMER_USB_ENUM);
    }
  }
  // A running timer is left alone, so steady modem traffic does not keep pushing the deadline
  // back.
  if (g_usb_configured && !g_handshake_done && !fxt_timer_armed(FXT_TIMER_MODEM)) {
    FXT_LOGD("will create timer.");
    fxt_timer_arm(FXT_TIMER_MODEM, g_fxt_cfg.m_handshake_timeout_ms);
  }
}

void fxt_usb_join_screen() {
  pthread_t t;
  {
    std::lock_guard<std::mutex> lock(g_screen_lock);
    t = g_screen_thread;
    // Clearing the id under the lock means one caller joins, and a later hand-shake can start a
    // new thread.
    g_screen_thread = 0;
  }
  if (t == 0 || pthread_equal(t, pthread_self())) return;
  // Cuts short the wait before drawing, so the join need not last the full delay.
  fxt_screen_request_stop();
  pthread_join(t, nullptr);
}

void* fxt_handle_monitor_usb_loop(void*) {
  pub_util_init_thread_signal();
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    FXT_LOGE("uevent socket fail: %d - %s", errno, strerror(errno));
    return nullptr;
  }
  board::UniqueFd guard(fd);
  int rcv = 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;  // the kernel gives the socket its own address
  // Group 1 carries the events sent by the kernel.
  addr.nl_groups = 1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    FXT_LOGE("uevent bind fail: %d - %s", errno, strerror(errno));
    return nullptr;
  }
  char buf[2048 + 1];
  while (!pub_util_thread_stop_requested()) {
    const ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
    // Checked again because a stop can arrive while recv is blocked.
    if (pub_util_thread_stop_requested()) break;
    if (n < 0) {
      // ENOBUFS means events were lost to the small receive buffer; the socket still works, so
      // reading goes on.
      if (errno == EINTR || errno == ENOBUFS) continue;
      FXT_LOGE("uevent recv fail: %d - %s", errno, strerror(errno));
      break;
    }
    buf[n] = '\0';
    // An event is a row of zero-terminated strings. "USB_STATE=CONFIGURED" is 20 characters, so
    // the next string starts 21 bytes further on. The walk ends at the first string naming
    // USB_STATE.
    for (ssize_t off = 0; off < n;) {
      const char* s = buf + off;
      const size_t len = strnlen(s, static_cast<size_t>(n - off));
      FXT_LOGD("fxt_handle_monitor_usb_loop uevent:[%s] nLen:%d", s, static_cast<int>(len));
      if (strstr(s, "USB_STATE") != nullptr) {
        if (strstr(s, "DISCONNECTED") != nullptr) {
          g_fxt_usb_state = 0;
          g_usb_configured = 0;
        } else if (strstr(s, "CONFIGURED") != nullptr) {
          g_fxt_usb_state = 1;
          fxt_timer_delete(FXT_TIMER_USB_ENUM);
          g_usb_configured = 1;
        } else {
          // Any other state, such as CONNECTED, is noted as 2 and leaves the configured flag
          // alone.
          g_fxt_usb_state = 2;
        }
        break;
      }
      off += static_cast<ssize_t>(len) + 1;
    }
    // The initial 255 differs from 0, so this needs a real disconnect event. A start by USB insert
    // keeps running.
    if (!g_fxt_usb_insert && g_fxt_usb_state == 0) {
      FXT_LOGD("fxt_handle_monitor_usb_loop get usb disconnect event, will exit fxt service");
      // exit() does not run the destructors of locals, so the socket is closed by hand first.
      guard.reset();
      fxt_handle_deinit();
      exit(0);
    }
  }
  return nullptr;
}
