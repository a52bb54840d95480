// Start-up, configuration, modes and orderly stop of the AT relay service.
#include "dvq_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cutils/properties.h>

#include <mutex>

#include "board/board_rt.h"
#include "dvq_log.h"
#include "dvq_relay.h"
#include "dvq_text.h"
#include "support/pub_util.h"

namespace {

constexpr size_t kBufSize = 8192;
// Zero means no thread. stop_thread skips such a handle, and dvq_stop releases the devices and
// buffers only when the three relay handles read 0.
pthread_t g_modem_thread = 0;
pthread_t g_pc_thread = 0;
pthread_t g_uevent_thread = 0;
pthread_t g_web_thread = 0;
std::mutex g_stop_lock;
std::atomic<int> g_stop_flag{0};

// Failure is reported through ok and returns 0. A single character is read, so a node holding "12"
// gives '1'.
char read_node_char(const char* path, bool* ok) {
  *ok = false;
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    DVQ_SYSCALL_FAIL("open");
    return 0;
  }
  const int c = fgetc(f);
  fclose(f);
  if (c == EOF) {
    DVQ_SYSCALL_FAIL("read");
    return 0;
  }
  *ok = true;
  return static_cast<char>(c);
}

// The modem side of the POTS function moves to its own device.
void check_for_pots(char* modem, size_t size) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("ro.sys.pots.modem", value, "0");
  if (value[0] != '1') return;
  bool ok;
  const char c = read_node_char("/sys/class/android_usb/f_serial/serial_port_num", &ok);
  if (!ok) return;
  DVQ_LOGI("serial_port_num: %c", c);
  char name[64];
  // Port number 0, or a character that is no digit, selects the name without a number; otherwise
  // the device number is one lower. '3' gives /dev/ttylogdata2 and '1' gives /dev/ttylogdata0. The
  // modem path is replaced only when it equals that name.
  const int n = (c >= '0' && c <= '9') ? c - '0' : 0;
  if (n > 0)
    snprintf(name, sizeof(name), "/dev/ttylogdata%d", n - 1);
  else
    snprintf(name, sizeof(name), "/dev/ttylogdata");
  if (strcmp(modem, name) == 0) {
    DVQ_LOGI("ro.sys.pots.modem is on, change \"%s\" to \"%s\"", modem, "/dev/ykn1");
    snprintf(modem, size, "%s", "/dev/ykn1");
  }
}

int set_serial_dev_attr(int fd, speed_t speed) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    DVQ_SYSCALL_FAIL("tcgetattr");
    return -1;
  }
  if (cfsetispeed(&tio, speed) != 0) {
    DVQ_SYSCALL_FAIL("cfsetispeed");
    return -1;
  }
  if (cfsetospeed(&tio, speed) != 0) {
    DVQ_SYSCALL_FAIL("cfsetospeed");
    return -1;
  }
  // Bytes have to pass unaltered: IXON would take XON and XOFF bytes out of the data, and ICRNL
  // and INLCR would swap carriage returns and newlines. Clearing OPOST does the same for output.
  // An empty c_lflag turns off line-by-line input, echo and signal characters, so a read does not
  // wait for a newline.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    DVQ_SYSCALL_FAIL("tcsetattr");
    return -1;
  }
  return 0;
}

void stop_thread(pthread_t* t) {
  if (*t != 0) pub_util_kill_thread(t);
}

void free_buffers() {
  delete[] g_dvq_buffers.modem_read;
  delete[] g_dvq_buffers.pc_read;
  delete[] g_dvq_buffers.pending;
  delete[] g_dvq_buffers.web_cmd;
  // Nulling the pointers lets a second dvq_stop pass through here without freeing twice.
  g_dvq_buffers.modem_read = g_dvq_buffers.pc_read = g_dvq_buffers.pending = nullptr;
  g_dvq_buffers.web_cmd = nullptr;
}

// Waits for the notice that a relay thread closed the devices (or for the stop by signal).
void wait_relay_end(int fd) {
  uint64_t count;
  // The read blocks until the count is above 0 and resets it. A wait interrupted by a signal is
  // repeated; another error ends it.
  while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

int g_relay_end_fd = -1;

// The buffer has to exist before the thread is created, as pipe_2_modem_loop gives up without it.
// On success this function does not return, so a result from it means that the start failed.
int dvq_start_web() {
  g_dvq_buffers.web_cmd = new (std::nothrow) char[kBufSize]();
  if (g_dvq_buffers.web_cmd == nullptr) {
    DVQ_SYSCALL_FAIL("malloc");
    return -118;
  }
  DVQ_LOGI("begin to check if can: %s <-> %s", "DvqForBoa", "DvqForBoa");
  const int r = board::create_thread(&g_web_thread, pipe_2_modem_loop, nullptr);
  if (r != 0) {
    g_web_thread = 0;
    DVQ_LOGE("pthread_create() fail: %d", r);
    dvq_sleep_s(1);
    return -118;
  }
  DVQ_LOGI("start to forward data between BOA and AP");
  // Runs for the life of the process; the ending signals stop it.
  const int fd = eventfd(0, EFD_CLOEXEC);
  // Nothing writes to fd, so the read blocks for good without polling. pause is the fallback when
  // no descriptor could be had, and it needs the loop because it returns after a handled signal.
  for (;;) {
    if (fd >= 0)
      wait_relay_end(fd);
    else
      pause();
  }
}

}  // namespace

void dvq_cfg_defaults(dvq_config_st* cfg, int32_t device_type) {
  // Clearing leaves the device paths empty. With m_pc_dev_kind at 1, dvq_cfg_check refuses that,
  // so m_dev_pc_a, m_dev_modem_a and m_dev_at_a have to be filled in before the check.
  memset(cfg, 0, sizeof(*cfg));
  cfg->m_pc_dev_kind = 1;
  cfg->m_pc_log_type = 1;
  cfg->m_ip_type = 2;
  snprintf(cfg->m_ip_addr, sizeof(cfg->m_ip_addr), "%s", "192.168.1.1");
  cfg->m_ip_port = 5000;
  cfg->m_device_type = device_type;
  // Type 0 and the other types get the same two addresses in swapped roles, so that the two ends
  // point at each other.
  const char* own = device_type != 0 ? "192.168.101.2" : "192.168.101.1";
  const char* peer = device_type != 0 ? "192.168.101.1" : "192.168.101.2";
  snprintf(cfg->local.address, sizeof(cfg->local.address), "%s", own);
  snprintf(cfg->remote.address, sizeof(cfg->remote.address), "%s", peer);
  cfg->local.port = 4000;
  cfg->remote.port = 4000;
}

void dvq_cfg_init(dvq_config_st* cfg) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("ril.kt.ktmodule.device.type", value, "9");
  // '9' counts as not set yet and is also the default for a missing property. The loop looks once
  // a second, up to 60 times, and stops at the first other value. After a timeout the type is '9'
  // - '0' = 9, which dvq_cfg_defaults treats like the other nonzero types.
  for (int i = 0; value[0] == '9' && i < 60; ++i) {
    DVQ_LOGI("wait for ril.kt.ktmodule.device.type: %d", i);
    dvq_sleep_s(1);
    property_get("ril.kt.ktmodule.device.type", value, "9");
  }
  const int32_t type = value[0] - '0';
  DVQ_LOGI("dvq_config_st.m_device_type=[%d].\n", type);
  dvq_cfg_defaults(cfg, type);
}

void dvq_cfg_print(const dvq_config_st* cfg) {
  DVQ_LOGI("m_pc_dev_kind = %d", cfg->m_pc_dev_kind);
  DVQ_LOGI("m_pc_log_type = %d", cfg->m_pc_log_type);
  DVQ_LOGI("m_ip_type = %d", cfg->m_ip_type);
  DVQ_LOGI("m_ip_addr = %s", cfg->m_ip_addr);
  DVQ_LOGI("m_ip_port = %u", cfg->m_ip_port);
  DVQ_LOGI("m_dev_pc_a = %s", cfg->m_dev_pc_a);
  DVQ_LOGI("m_dev_modem_a = %s", cfg->m_dev_modem_a);
  DVQ_LOGI("m_dev_at_a = %s", cfg->m_dev_at_a);
  DVQ_LOGI("m_dev_modem_bridge_a = %s", cfg->m_dev_modem_bridge_a);
}

// With m_pc_dev_kind at 1 the three device paths are checked and the network fields ignored;
// otherwise it is the reverse, and the address matters only for m_pc_log_type 2. -101 reports a
// missing path, -102 an empty address, -103 a port out of range or an address that does not
// convert.
int dvq_cfg_check(const dvq_config_st* cfg) {
  if (cfg->m_pc_dev_kind == 1) {
    const bool e1 = cfg->m_dev_pc_a[0] == '\0';
    const bool e2 = cfg->m_dev_modem_a[0] == '\0';
    const bool e3 = cfg->m_dev_at_a[0] == '\0';
    if (e1 || e2 || e3) {
      DVQ_FAIL(-101);
      DVQ_LOGE("%d, %d, %d", e1, e2, e3);
      return -101;
    }
    return 0;
  }
  if (cfg->m_ip_port < 1024 || cfg->m_ip_port > 65535) {
    DVQ_LOGE("dvq_config_st.m_ip_port's value(%d) is not valid.[scope: (1024--65535)].",
             static_cast<int>(cfg->m_ip_port));
    return -103;
  }
  if (cfg->m_pc_log_type == 2) {
    if (cfg->m_ip_addr[0] == '\0') {
      DVQ_LOGE("dvq_config_st.m_ip_addr is null");
      return -102;
    }
    const in_addr_t a = inet_addr(cfg->m_ip_addr);
    DVQ_LOGI("inet_addr convert, rtn:%d; ip:%s \n", static_cast<int>(a), cfg->m_ip_addr);
    if (a == INADDR_NONE) {
      DVQ_LOGE("ip-address(%s) is invalid\n", cfg->m_ip_addr);
      return -103;
    }
  }
  return 0;
}

void readElogCfg(void) {
  DVQ_LOGI("readElogCfg 222 start");
  int32_t value = 0;
  if (!dvq_read_switch_file("/data/etc/elogcfg.txt", &value)) return;
  g_dvq.elog_state = static_cast<uint8_t>(value);
  DVQ_LOGI("readElogCfg 222 elog_switch:%d.", value);
  // Other values change elog_state but leave the property as it was.
  if (value == 1) {
    property_set("ril.kt.elog.state", "1");
    DVQ_LOGI("property_set:ril.kt.elog.state 1");
  }
}

// Runs the relay and blocks until it has ended. -101 and -118 come back before a device is opened;
// from then on failures are logged, pass through dvq_stop and end in 0. In web mode the three
// paths are not looked at.
int dvq_start(const char* pc, const char* modem, const char* at) {
  if (g_dvq.web_mode) return dvq_start_web();
  g_stop_flag = 0;
  if (pc == nullptr || modem == nullptr || at == nullptr || !pc[0] || !modem[0] || !at[0]) {
    DVQ_FAIL(-101);
    DVQ_LOGE("%d, %d, %d, %d, %d, %d", pc == nullptr, pc != nullptr && !pc[0], modem == nullptr,
             modem != nullptr && !modem[0], at == nullptr, at != nullptr && !at[0]);
    return -101;
  }
  g_dvq_buffers.modem_read = new (std::nothrow) char[kBufSize]();
  g_dvq_buffers.pc_read = new (std::nothrow) char[kBufSize]();
  g_dvq_buffers.pending = new (std::nothrow) char[kBufSize]();
  if (!g_dvq_buffers.modem_read || !g_dvq_buffers.pc_read || !g_dvq_buffers.pending) {
    DVQ_SYSCALL_FAIL("malloc");
    free_buffers();
    return -118;
  }
  char modem_path[256];
  snprintf(modem_path, sizeof(modem_path), "%s", modem);
  char pc_path[256];
  snprintf(pc_path, sizeof(pc_path), "%s", pc);
  check_for_pots(modem_path, sizeof(modem_path));

  bool ok;
  const char gpio = read_node_char("/sys/devices/a0590000.kt3150_led_gpio/kt3150_gpio_state", &ok);
  const bool uart_mode = ok && gpio == '1';
  if (uart_mode) {
    DVQ_LOGI("at cmd channel convert to uart");
    snprintf(pc_path, sizeof(pc_path), "%s", "/dev/ttyS0");
    DVQ_LOGI("dev_pc_ptr=%s", pc_path);
  } else {
    DVQ_LOGI("at cmd channel used by vcom, do nothing");
  }
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("persist.sys.uart0.ctl", value, "0");
  DVQ_LOGI("persist.sys.uart0.ctl: %s", value);
  speed_t speed = B115200;
  // The stored rate counts in uart mode with the control property at '1'; otherwise 115200 stays.
  if (uart_mode && value[0] == '1') {
    char rate[PROPERTY_VALUE_MAX] = {};
    property_get("persist.sys.baud.rate", rate, "115200");
    DVQ_LOGI("speed_value is %s !\n", rate);
    speed = dvq_rate_to_speed(strtol(rate, nullptr, 10));
  } else {
    DVQ_LOGI("persist.sys.uart1.ctl is 0, rateinput %d", static_cast<int>(speed));
  }
  if (strcmp(modem_path, "/dev/ttylogdata") == 0) {
    property_get("persist.sys.modem.autotest", value, "0");
    if (value[0] == '1') DVQ_LOGI("persist.sys.modem.autotest is on is_modemtestmode=%d", 1);
  }
  dvq_relay_set_modem_path(modem_path);
  DVQ_LOGI("begin to check if can: %s <-> %s", pc_path, modem_path);
  // Both flags keep their values from an earlier run. A relay_ended left at 1 would end the wait
  // below at once.
  g_dvq.relay_enabled = 0;
  g_dvq.relay_ended = 0;
  int fd;
  // The PC device is awaited without a limit, one try a second, while the modem device below gets
  // ten tries.
  while ((fd = open(pc_path, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    DVQ_SYSCALL_FAIL("open");
    dvq_sleep_s(1);
  }
  g_dvq.pc_fd = fd;
  const int attr = set_serial_dev_attr(fd, speed);
  DVQ_LOGI("device(%s) to PC is valid", pc_path);
  // Created once and reused by later starts. A count left over from an earlier run may wake the
  // wait below, which then tests relay_ended again and goes on waiting.
  if (g_relay_end_fd < 0) g_relay_end_fd = eventfd(0, EFD_CLOEXEC);
  dvq_relay_set_end_fd(g_relay_end_fd);
  if (attr != 0) {
    DVQ_LOGE("Fail to enable dual-port communication");
  } else {
    DVQ_LOGI("Successful to enable dual-port communication");
    int mfd = -1;
    for (int i = 0; i < 10; ++i) {
      mfd = open(modem_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (mfd > 0) break;
      DVQ_SYSCALL_FAIL("open");
      dvq_sleep_s(1);
    }
    if (mfd > 0) {
      // Both descriptors have to be stored before the threads are created, because relay_ready
      // makes a thread return when one is missing.
      g_dvq.modem_fd = mfd;
      DVQ_LOGI("device(%s) to Modem is valid", modem_path);
      int r = board::create_thread(&g_modem_thread, modem_2_pc_loop, nullptr);
      if (r == 0) r = board::create_thread(&g_pc_thread, pc_2_modem_loop, nullptr);
      if (r != 0) {
        DVQ_FAIL(-118);
        DVQ_LOGE("pthread_create() fail: %d", r);
      } else if ((r = board::create_thread(&g_uevent_thread, fxt_manager_handle_monitor_usb_loop,
                                           nullptr)) != 0) {
        g_uevent_thread = 0;
        DVQ_FAIL(-118);
        DVQ_LOGE("pthread_create() g_monitor_usb_thread_id fail: %d", r);
      } else {
        DVQ_LOGI("start to forward data between PC and Modem");
        // Blocks until a relay thread has closed the devices.
        while (!g_dvq.relay_ended.load() && g_relay_end_fd >= 0) wait_relay_end(g_relay_end_fd);
        DVQ_LOGI("stop to forward data between PC and Modem");
      }
    }
  }
  // Failures after the PC device was opened come through here too. If the second thread could not
  // be created, for example, the first is already running and is ended here.
  dvq_stop();
  return 0;
}

int dvq_stop(void) {
  // Keeps two callers from ending the same threads and closing the same descriptors at once.
  std::lock_guard<std::mutex> g(g_stop_lock);
  DVQ_LOGI("%s()", "dvq_stop");
  if (g_dvq.web_mode) {
    stop_thread(&g_web_thread);
    dvq_web_close();
    return 0;
  }
  g_stop_flag = 1;
  DVQ_LOGI("dvq_rmtctl_socket_stop enter.");
  DVQ_LOGI("wrp_socket_stop exit.");
  // The threads go first, because they use the devices and buffers released below.
  stop_thread(&g_modem_thread);
  stop_thread(&g_pc_thread);
  stop_thread(&g_uevent_thread);
  // A thread that did not end keeps its devices and its buffer.
  if (g_modem_thread == 0 && g_pc_thread == 0 && g_uevent_thread == 0) {
    dvq_close_devices();
    free_buffers();
  }
  DVQ_LOGI("dvq_start exit.");
  return 0;
}
