// Supervisor runtime: instance table decisions, the USB uevent thread, the start-up state and
// the signal handling (ending signals; SIGUSR2 restarts the log agents in kt-wrp-manager).
#include "supervisors/supervisor.h"

#include <android/log.h>
#include <cutils/properties.h>
#include <cutils/uevent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "board/board_rt.h"
#include "elog/elog_util.h"
#include "support/pub_util.h"

namespace supervisors {

namespace {

// Set at the start of run(), before the other threads exist. The log macros dereference it, so
// nothing here may log earlier.
const Kind* g_kind = nullptr;
// Instance count last read; USB state last seen; restart and connected flags.
std::atomic<uint8_t> g_count{0};
// Holds 0, 1 or 2 as usb_state_of reports them; the USB loop puts it back to 255 before each wait.
std::atomic<uint8_t> g_usb_state{255};
std::atomic<bool> g_restarting{false};
// Used by the kind without wrp to tell a first CONFIGURED event from a repeated one.
std::atomic<bool> g_connected{false};
std::atomic<bool> g_ending{false};

// The USB thread is started by the main thread and stopped by the signal thread.
std::mutex g_threads_lock;
// Start and stop both go through g_threads_lock, so they cannot overlap.
board::Worker g_usb_thread;

#define SUP_LOGI(...) __android_log_print(ANDROID_LOG_INFO, g_kind->program, __VA_ARGS__)
#define SUP_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, g_kind->program, __VA_ARGS__)

void sleep_ms(uint32_t ms) { usleep(ms * 1000); }

// Mode 1 starts the services and any other value stops them. The walk relies on the empty string
// that ends kNetLogServices.
void set_internet_catch_log_service(int mode) {
  SUP_LOGI("set_internet_catch_log_sevice mode =%d", mode);
  const char* cmd = mode == 1 ? "ctl.start" : "ctl.stop";
  for (int i = 0; kNetLogServices[i][0] != '\0'; ++i) {
    const int ret = property_set(cmd, kNetLogServices[i]);
    sleep_ms(10);
    SUP_LOGI("set_internet_catch_log_service cmd =%s instance =%s ret =%d", cmd, kNetLogServices[i],
             ret);
  }
}

// Serves both kinds, whatever its name says. The result is the OR of the property_set results, so
// 0 can also mean that no row was started; a row that did not stop in time is only logged.
int startWrpService(int n) {
  char value[PROPERTY_VALUE_MAX];
  // Unset, the switch reads as a placeholder that is never "1".
  property_get("fxt.normal.fxt.switch_status", value, "none");
  SUP_LOGI("property-%s value: %s", "fxt.normal.fxt.switch_status", value);
  // Must be worked out here, because value is reused for the properties read below.
  const bool fxt_mode = strcmp(value, "1") == 0;
  if (fxt_mode) SUP_LOGI("enter normal fxt1/4 mode. ");
  int vcom = 0;
  if (g_kind->wrp) {
    set_internet_catch_log_service(0);
    property_get("persist.sys.vcom.ctrl", value, "0");
    SUP_LOGI("property-%s value: %s", "persist.sys.vcom.ctrl", value);
    const int raw = atoi(value);
    if (raw > 1) SUP_LOGI("mode(%d) is not valid, set it to default value(0).", raw);
    vcom = vcom_mode_of(value);
    // This only logs; rows_to_start does the leaving out. With n = 3 the reserved row is 2.
    if (vcom == 1 && n > 0)
      SUP_LOGI("do not start wrp%d, because /dev/ttyGS%d is reserved for user. ", n - 1, n - 1);
  }
  if (fxt_mode && n > 0) SUP_LOGI("do not start %s0 in normal fxt1/4 mode . ", g_kind->short_name);
  int result = 0;
  for (int row : rows_to_start(*g_kind, n, fxt_mode, vcom)) {
    const std::string name = service_name(*g_kind, row);
    const std::string state_prop = state_property(*g_kind, row);
    bool stopped = false;
    // Stopping is asynchronous, so the state is polled 10 times at 200 ms, two seconds per row at
    // most. A service with no state property yet reads as "stopped" and starts at once.
    for (int poll_no = 0; poll_no < 10; ++poll_no) {
      property_get(state_prop.c_str(), value, "stopped");
      SUP_LOGI("current service: %s, state: %s", name.c_str(), value);
      if (strstr(value, "stopped") != nullptr) {
        stopped = true;
        break;
      }
      sleep_ms(200);
    }
    if (!stopped) {
      SUP_LOGI("current service: %s is not stopped during 2 seconds, state: %s", name.c_str(),
               value);
      // One stuck service does not keep the remaining rows from starting.
      continue;
    }
    result |= property_set("ctl.start", name.c_str());
  }
  SUP_LOGI("startWrpService() return: %d", result);
  sleep_ms(10);
  return result;
}

// Only requests the stop and does not wait for it; startWrpService does the waiting through the
// state property.
int stopWrpService(int n) {
  int result = 0;
  for (int row = 0; row < n && row < kInstances; ++row)
    result |= property_set("ctl.stop", service_name(*g_kind, row).c_str());
  SUP_LOGI("stopWrpService() return: %d", result);
  return result;
}

void read_usb_serial_number() {
  char text[11] = {};
  size_t len = 0;
  const int fd = open("/sys/class/android_usb/f_serial/serial_port_num", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t got = read(fd, text, 10);
    close(fd);
    len = got > 0 ? static_cast<size_t>(got) : 0;
    while (len > 0 && text[len - 1] == '\n') --len;
  }
  const uint8_t n = serial_count_of(text, len);
  // Stored even when it is 0, because a later disconnect or restart stops as many rows as this
  // says.
  g_count = n;
  SUP_LOGI("read_usb_serial_number : [%d]", n);
  if (n == 0) {
    SUP_LOGI("usb_config_now not serial");
    return;
  }
  startWrpService(n);
}

// The switch is a binary int32 in the file's first four bytes, not text: a file holding "1" and a
// newline is two bytes, so the read is short and nothing is set.
void readElogCfg() {
  SUP_LOGI("readElogCfg start");
  const int fd = open("/data/etc/elogcfg.txt", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int32_t elog_switch = 0;
  const bool ok = read(fd, &elog_switch, sizeof(elog_switch)) == sizeof(elog_switch);
  close(fd);
  if (!ok) return;
  SUP_LOGI("readElogCfg elog_switch:%d.", elog_switch);
  if (elog_switch == 1) {
    property_set("ril.kt.elog.state", "1");
    SUP_LOGI("property_set:ril.kt.elog.state 1");
  }
}

// Runs on the USB thread. A disconnect stops the rows counted last. On CONFIGURED, kt-wrp-manager
// starts its rows every time, while the other kind does so only if it was not yet connected.
void on_usb_message(const char* msg, size_t len) {
  std::string status;
  const int state = usb_state_of(msg, len, &status);
  if (state < 0) return;
  SUP_LOGI("fxt_handle_monitor_usb_loop usb_status:[%s]", status.c_str());
  if (state == 0) {
    g_usb_state = 0;
    SUP_LOGI("fxt_handle_monitor_usb_loop get usb disconnect event");
    stopWrpService(g_count);
    // Without this the next CONFIGURED event would take the re-apply branch and start no service.
    if (!g_kind->wrp) g_connected = false;
  } else if (state == 1) {
    if (!g_kind->wrp && g_connected) {
      // Already connected: re-apply the USB configuration instead of starting again.
      char config[PROPERTY_VALUE_MAX];
      property_get("sys.usb.config", config, "serial,adb");
      printf("re-apply sys.usb.config: %s\n", config);
      fflush(stdout);
      property_set("sys.usb.config", config);
      return;
    }
    if (!g_kind->wrp) g_connected = true;
    g_usb_state = 1;
    SUP_LOGI(g_kind->wrp ? "fxt_handle_monitor_usb_loop get usb CONFIGURED event"
                         : "fxt_handle_monitor_usb_loop get usb CONFIGURED event\n");
    // Can block for up to two seconds per row, and no further uevent is received until it returns.
    read_usb_serial_number();
  } else {
    g_usb_state = 2;
    SUP_LOGI("fxt_handle_monitor_usb_loop get usb other status event");
  }
}

// Blocks in the uevent receive until a message arrives or the stop is requested.
void fxt_manager_handle_monitor_usb_loop(const board::StopToken& stop, int sock) {
  // Takes ownership of the socket, which is closed when the loop ends.
  board::UniqueFd s(sock);
  char msg[2048];
  while (!stop.requested()) {
    g_usb_state = 255;
    // There is no timeout, so a quiet bus costs nothing; any result but Ready ends the thread.
    const board::StopToken::Wait w = stop.wait_fd(s.get(), POLLIN, -1);
    if (w != board::StopToken::Wait::Ready) break;
    const ssize_t n = uevent_kernel_multicast_recv(s.get(), msg, sizeof(msg));
    if (n < 0) {
      // Lost messages (ENOBUFS) or a sender that is not the kernel: logged, the loop goes on.
      SUP_LOGE("uevent receive error: %d - %s", errno, strerror(errno));
      continue;
    }
    if (n == 0) continue;
    on_usb_message(msg, static_cast<size_t>(n));
  }
}

bool start_usb_thread() {
  // Credentials are passed so that only messages from root (the kernel) are taken.
  const int sock = uevent_open_socket(1024, true);
  if (sock < 0) return false;
  std::lock_guard<std::mutex> lock(g_threads_lock);
  if (!g_usb_thread.start([sock](const board::StopToken& stop) {
        fxt_manager_handle_monitor_usb_loop(stop, sock);
      })) {
    // The loop did not get to own the socket in this case, so it is closed here.
    close(sock);
    return false;
  }
  return true;
}

void stop_usb_thread() {
  std::lock_guard<std::mutex> lock(g_threads_lock);
  g_usb_thread.stop();
  SUP_LOGI(g_kind->wrp ? "wrp_manager_stop exit." : "dvq_manager_stop exit.");
}

// Runs on the signal thread, in a fixed order: end kt-elog, give kt-qsv-wrp time to go, stop the
// rows, pause, then read the count again and start. If kt-qsv-wrp is still there after six checks
// of 200 ms, the restart goes on regardless.
void restart_wrp() {
  SUP_LOGI("%s()", "restart_wrp");
  if (isProgramRunning("kt-qsv-wrp") == 0) {
    SUP_LOGI("kt-qsv-wrp is not run.");
  } else {
    SUP_LOGI("kt-qsv-wrp is running.");
    send_signal_by_name("kt-elog", SIGTERM);
    board::sleep_scaled_ms(2000);
    for (int try_count = 0; try_count < 6 && isProgramRunning("kt-qsv-wrp") != 0; ++try_count) {
      sleep_ms(200);
      SUP_LOGI("kt-qsv-wrp is still running, try_count:%d.", try_count);
    }
  }
  // Stops by the old count; the read below may find a different one for the new start.
  stopWrpService(g_count);
  board::sleep_scaled_ms(2000);
  read_usb_serial_number();
  // The restart runs in the signal thread: a SIGUSR2 sent meanwhile waits in the kernel and is
  // taken here, where it only gets its log line.
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  // A zero timeout turns sigtimedwait into a poll that fails at once when nothing is pending. This
  // needs SIGUSR2 blocked in this thread.
  const timespec now{0, 0};
  while (sigtimedwait(&usr2, nullptr, &now) == SIGUSR2)
    SUP_LOGI(" wrp-restart is processing, do not do again.");
  // Cleared only after the pending signals are taken, so those do not cause a second restart.
  g_restarting = false;
  SUP_LOGI("restart_wrp end.");
}

void signal_treatment(const board::SignalInfo& info) {
  SUP_LOGI("%s()", "signal_treatment");
  SUP_LOGI("receive signal: %d - %s", info.signo,
           pub_util_get_signal_name(static_cast<uint32_t>(info.signo)));
  // For kt-dvq-manager SIGUSR2 is no restart: it falls through and ends the process like SIGTERM.
  if (g_kind->wrp && info.signo == SIGUSR2) {
    // exchange sets the flag and returns its old value in one step, so only the caller that finds
    // it false restarts.
    if (g_restarting.exchange(true)) {
      SUP_LOGI(" wrp-restart is processing, do not do again.");
      return;
    }
    restart_wrp();
    return;
  }
  if (g_ending.exchange(true)) return;
  SUP_LOGI("%s()", "deinit_resource");
  stop_usb_thread();
  // The main thread is still inside run(), so the process leaves without static destructors or
  // atexit handlers. The init services are not stopped on this path.
  _exit(0);
}

}  // namespace

// The order matters: g_kind first, then the signal thread, the state at start-up, and the USB
// thread. The main thread has no further work after that beyond the delayed network log start.
void run(const Kind& kind) {
  g_kind = &kind;
  g_elog_engine_tag = kind.program;  // the process lookup logs under this program's tag
  board::keep_std_fds_open();
  SUP_LOGI("%s version %s, built %s %s", kind.program, "1.0.0", __DATE__, __TIME__);
  // The signals are blocked before any other thread starts, so only the signal thread takes them.
  static board::SignalThread signals;
  if (!signals.start({SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGUSR2}, signal_treatment))
    SUP_LOGE("signal thread failed");
  SUP_LOGI(kind.wrp ? "PID of kt-wrp-manager: %d" : "PID of kt-dvq-manager: %d",
           static_cast<int>(getpid()));
  char config[PROPERTY_VALUE_MAX];
  property_get("sys.usb.config", config, "mtp,mass_storage,serial,adb");
  SUP_LOGI("Current usb configuration: [%s]", config);
  if (kind.wrp) {
    SUP_LOGI("come in setprop");
    g_restarting = false;
  }

  // The uevent socket is opened later, so a connection configured before that brings no message;
  // the state file covers it.
  const char* path = "/sys/class/android_usb/android0/state";
  bool configured = false;
  FILE* f = fopen(path, "re");
  if (!f) {
    SUP_LOGE("open(\"%s\") fail: %d - %s", path, errno, strerror(errno));
  } else {
    char line[100] = {};
    if (!fgets(line, sizeof(line), f)) {
      SUP_LOGE("read fail: %d - %s", errno, strerror(errno));
    } else {
      SUP_LOGI("read content: %s", line);
      SUP_LOGI("readed success from file(%s). value: %s.", path, line);
      // "DISCONNECTED" does not contain this word, so a substring test is enough, and it also
      // ignores the newline fgets keeps.
      configured = strstr(line, "CONFIGURED") != nullptr;
    }
    fclose(f);
  }
  if (configured) {
    // The real count is not known yet, so all six rows are stopped, including any left running
    // from before; read_usb_serial_number then replaces this value.
    g_count = kInstances;
    stopWrpService(kInstances);
    sleep_ms(10);
    read_usb_serial_number();
    // Makes the next CONFIGURED event re-apply the USB configuration instead of starting the rows
    // again.
    if (!kind.wrp) g_connected = true;
  } else if (!kind.wrp) {
    readElogCfg();
  }

  if (!start_usb_thread()) {
    SUP_LOGE("ret_val=%d", -118);
    SUP_LOGE("pthread_create() g_monitor_usb_thread_id fail: %d", -118);
    // Only kt-wrp-manager gives up here, with exit status 21; the other kind stays up without USB
    // events.
    if (kind.wrp) {
      SUP_LOGE("wrp-manager_start fail. ret_val=%ld.", -118L);
      stop_usb_thread();
      _exit(21);
    }
  }
  if (kind.wrp) {
    // Delays only the main thread; USB events and signals are already handled meanwhile.
    board::sleep_scaled_ms(30000);
    set_internet_catch_log_service(1);
  }
  // pause() returns after a caught signal, hence the loop. The process ends through _exit in
  // signal_treatment.
  for (;;) pause();
}

}  // namespace supervisors
