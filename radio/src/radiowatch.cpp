// radiowatch: installs the settings defaults, registers the radio callback table, joins the
// USB network and Ethernet ports to the bridge and serves the recovery-key and USB uevents.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <android/log.h>
#include <cutils/properties.h>
#include <cutils/uevent.h>

#include "board/board_rt.h"
#include "radio_callbacks.h"
#include "radio_run.h"
#include "radio_uevent.h"

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, radio::kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, radio::kTag, __VA_ARGS__)

namespace {

constexpr char kBridgeIp[] = "/data/etc/bridge_ip";

bool ipv6_mode() {
  char mode[PROPERTY_VALUE_MAX];
  property_get("persist.kt.son.ip.str", mode, "ipv4");
  return strcmp(mode, "ipv6") == 0;
}

// Both results are ignored, so addbr still runs when delbr fails, for instance because there was
// no bridge yet.
void rebuild_bridge() {
  radio::run_command({"bridge_module_init.sh", "delbr"});
  radio::run_command({"bridge_module_init.sh", "addbr"});
}

// Copies src into dst from its start in 1024-byte blocks. For the bridge address file each
// block is read back and written again when nothing can be read.
void copy_blocks(FILE* in, FILE* out, const char* target, bool verify, const char* block_log) {
  char block[1024];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), in)) > 0) {
    if (block_log != nullptr) LOGI(block_log, target);
    // Remembered because the read-back below moves the file position.
    const long at = ftell(out);
    fwrite(block, 1, n, out);
    fflush(out);
    if (!verify) continue;
    char back[1024];
    rewind(out);
    if (fread(back, 1, sizeof(back), out) == 0) {
      LOGI("radio  service write file = %s. FAIL; re-write again for protection.", target);
      rewind(out);
      fwrite(block, 1, n, out);
      fflush(out);
    }
    // Returns to the end of this block for the next write. C also requires a repositioning call
    // between reading and writing on the same stream.
    fseek(out, at + static_cast<long>(n), SEEK_SET);
  }
}

// A missing target is created from source. An existing one is touched only if it is the bridge
// address file and empty, so settings already stored survive a restart.
void install_default_file(const char* source, const char* target) {
  const bool bridge = strcmp(target, kBridgeIp) == 0;
  if (access(target, F_OK) != 0) {
    FILE* in = fopen(source, "r");
    if (in == nullptr) {
      LOGI("radio  service open file = %s. FAIL", source);
      return;
    }
    // Opened for reading as well, since copy_blocks may read the block back.
    FILE* out = fopen(target, "w+");
    if (out == nullptr) {
      LOGI("radio  service open file = %s. FAIL", target);
      fclose(in);
      return;
    }
    copy_blocks(in, out, target, bridge, nullptr);
    fclose(out);
    fclose(in);
    return;
  }
  if (!bridge) return;  // an existing event-log switch file stays as it is
  // "r+" does not truncate, so the size test below sees the stored content.
  FILE* out = fopen(target, "r+");
  if (out == nullptr) {
    LOGI("radio  service file = %s exit but open FAIL", target);
    return;
  }
  fseek(out, 0, SEEK_END);
  if (ftell(out) == 0) {
    LOGI("radio  service  file = %s. exit but no data info, re-write again.", target);
    FILE* in = fopen(source, "r");
    if (in == nullptr) {
      LOGI("radio  service file = %s open for reading but FAIL", source);
    } else {
      rewind(out);
      copy_blocks(in, out, target, true, "radio  service file = %s exit but empty,so re-write once");
      fclose(in);
    }
  }
  fclose(out);
}

// Covers a USB link that was configured before main opened its uevent socket, as that event will
// not arrive again.
void join_rndis0(bool ipv6) {
  const int fd = open("/sys/class/android_usb/android0/state", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOGI("open /sys/class/android_usb/android0/state fail");
    return;
  }
  // Exactly the length of "CONFIGURED" and without a terminator, hence memcmp. A shorter state
  // fails the length test, and a longer one such as "DISCONNECTED" fails the comparison.
  char state[10];
  const ssize_t n = read(fd, state, sizeof(state));
  close(fd);
  if (n != static_cast<ssize_t>(sizeof(state))) {
    LOGI("read usb_configured fail.");
    return;
  }
  if (memcmp(state, "CONFIGURED", 10) != 0) return;
  LOGI("read usb_configured.");
  if (ipv6) {
    set_auto_config_rndis0_ipv6();
  } else {
    set_auto_config_rndis0_ipv4();
    rebuild_bridge();
  }
  LOGI("config rndis0 finished1");
}

void start_uart_relay() {
  const int fd = open("/sys/devices/a0590000.kt3150_led_gpio/kt3150_gpio_state", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOGE("open kt3150_gpio_state fail (%s)", strerror(errno));
    return;
  }
  char c = 0;
  const ssize_t n = read(fd, &c, 1);
  close(fd);
  if (n != 1) {
    LOGE("read kt3150_gpio_state fail");
    return;
  }
  if (c != '1') {
    LOGI("here has not uart0 to use for dvq");
    return;
  }
  LOGI("start dvq moudle based on uart0 device");
  // Looks at most ten times, 200 ms apart, for the service to be stopped, and gives up after about
  // two seconds. The default value "stopped" lets a service that has never run start at once.
  for (int i = 0; i < 10; ++i) {
    char state[PROPERTY_VALUE_MAX];
    property_get("init.svc.kt-qsv-dvq0", state, "stopped");
    LOGI("init.svc.kt-qsv-dvq0: %s", state);
    if (strcmp(state, "stopped") == 0) {
      property_set("ctl.start", "kt-qsv-dvq0");
      return;
    }
    usleep(200 * 1000);
  }
}

// Flags of an interface through an IPv4 datagram socket; false when it cannot be asked.
bool interface_up(const char* name) {
  board::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  ifreq req{};
  // req starts zeroed and the last byte is not written, so even a name cut short stays terminated.
  strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(s.get(), SIOCGIFFLAGS, &req) != 0) return false;
  if ((req.ifr_flags & IFF_UP) == 0) {
    LOGI("(%s is not up )\n", name);
    return false;
  }
  LOGI("(%s is up :)\n", name);
  // Running or not is only logged; the up flag alone decides the result.
  if ((req.ifr_flags & IFF_RUNNING) != 0) {
    LOGI("(%s is running )\n", name);
  } else {
    LOGI("(%s is not runing )\n", name);
  }
  return true;
}

// Polls eth0 up to 41 times with a pause after each miss, then configures it once and ends. Having
// its own thread keeps this wait from delaying the uevent loop.
void* eth0_thread(void*) {
  const bool ipv6 = ipv6_mode();
  for (int i = 0; i < 41; ++i) {
    if (interface_up("eth0")) {
      if (ipv6) {
        set_auto_config_eth0_ipv6();
      } else {
        set_auto_config_eth0_ipv4();
        rebuild_bridge();
      }
      return nullptr;
    }
    LOGI("waiting for eth0 ...");
    board::sleep_scaled_ms(1000);
  }
  LOGI("eth0 not up: no set-up");
  return nullptr;
}

void on_recovery_event() {
  // The uevent only triggers this query; the level read here decides between press and release.
  const int state = query_gpio_stat(radio::kRecoveryKey);
  LOGI("recovery key state: %d", state);
  if (state == 1) {
    radio::g_key_time_ms = radio::monotonic_ms();
    radio::g_key_state = 1;
    // Scheduled after time and state are stored, so the check cannot run against the values of an
    // earlier key event.
    radio::schedule_factory_reset_check();
  } else if (state == 0) {
    radio::g_key_time_ms = radio::monotonic_ms();
    radio::g_key_state = 0;
  } else {
    LOGE("fradio_recovery_handle:state code error");
  }
}

}  // namespace

int main() {
  board::keep_std_fds_open();
  LOGI("enter radio  service.");
  // A fresh data partition has no settings folder yet.
  mkdir("/data/etc", 0775);
  install_default_file("/system/etc/bridge_ip", kBridgeIp);
  install_default_file("/system/etc/elogcfg.txt", "/data/etc/elogcfg.txt");
  // SIGALRM (factory-reset check) and SIGUSR2 (port address update) run in one thread of
  // their own; every other thread keeps them blocked. The key press's 5 s wait is a timer
  // thread of its own (schedule_factory_reset_check).
  board::SignalThread signals;
  // Started before the radio link set-up and the eth0 thread because a new thread inherits the
  // signal mask of its creator.
  if (!signals.start({SIGALRM, SIGUSR2}, [](const board::SignalInfo& si) {
        if (si.signo == SIGUSR2) {
          LOGI("receive signal: %d ", si.signo);
          update_port_IP();
        } else {
          radio::factory_reset_check();
        }
      })) {
    LOGE("signal thread failed");
    return -1;
  }
  if (radiolink_setup(radio::kRadioChannel, radio::callback_table()) < 0) {
    LOGE("radiolink_setup failed");
    return -1;
  }
  LOGI("radio  service started.");
  LOGI("waiting for rndis0 ...");
  // Read once for this thread, so a later change of the property does not alter how uevents are
  // handled; eth0_thread reads it for itself.
  const bool ipv6 = ipv6_mode();
  join_rndis0(ipv6);
  start_uart_relay();
  pthread_t eth;
  if (board::create_thread(&eth, eth0_thread, nullptr) != 0) {
    LOGE("pthread_create eth0 up err");
    return -1;
  }
  pthread_detach(eth);
  board::sleep_scaled_ms(3000);
  ota_boardcast_socket_create();
  // The second argument requests sender credentials, which uevent_kernel_multicast_recv needs to
  // judge where a message came from.
  const int sock = uevent_open_socket(64 * 1024, true);
  if (sock < 0) {
    LOGE("uevent_open_socket failed (%s)", strerror(errno));
    return 0;
  }
  // One byte larger than the receive limit, because classify_uevent writes a zero at msg[n], which
  // can be msg[1024].
  char msg[1025];
  for (;;) {
    const ssize_t n = uevent_kernel_multicast_recv(sock, msg, 1024);
    // A message from a sender other than the kernel (or root) is dropped (EIO), and an
    // overrun receive buffer (ENOBUFS) or an interrupted wait is not an end either.
    if (n < 0 && (errno == EIO || errno == ENOBUFS || errno == EINTR)) {
      if (errno == ENOBUFS) LOGI("uevent receive buffer overrun: events lost");
      continue;
    }
    // Other errors and an empty result end the service through the clean-up below.
    if (n <= 0) break;
    switch (radio::classify_uevent(msg, static_cast<size_t>(n))) {
      case radio::UeventKind::Recovery:
        on_recovery_event();
        break;
      case radio::UeventKind::UsbConfigured:
        printf("usb state: 1\n");
        fflush(stdout);
        radio::run_command({"busybox", "brctl", "addif", "br0", "rndis0"});
        radio::run_command({"ifconfig", "rndis0", "0.0.0.0", "up"});
        if (ipv6) set_auto_config_rndis0_ipv6();
        LOGI("config rndis0 finished");
        break;
      case radio::UeventKind::Other:
        // Reached for every event that is neither a recovery key change nor a configured USB
        // state, not just for a USB disconnect.
        printf("usb state: 0\n");
        fflush(stdout);
        break;
    }
  }
  close(sock);
  radiolink_release();
  LOGI("radio  service stoped.");
  return 0;
}
