// thermal: switches the radio off when the board runs hot and back on once it has cooled.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <android/log.h>
#include <cutils/properties.h>

#include "board/board_rt.h"
#include "thermal_event.h"
#include <cutils/uevent.h>

// Waits for kernel uevents and turns each temperature reading into a decision about the radio. The
// main loop receives a message, has thermal_parse_event extract the number, checks the control
// property and hands the value to thermal_policy, which may call switch_radio. The reset property
// is the only memory between events: it is written after an AT command and read back before the
// next decision.
#define LOG_TAG "thermal"
#define LOGI(...) __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

const char kAtPort[] = "/dev/TTYTAV01";
const char kCtlProp[] = "persist.sys.temperatue.ctl";
const char kResetProp[] = "persist.sys.temperatue.reset";
const int kOffAbove = 125;
const int kOnBelow = 100;

// Sends one AT+CFUN command; the reset property records who switched the radio off.
void switch_radio(const char* dir, const char* cmd, const char* reset_value) {
  // O_NOCTTY keeps the serial port from becoming the process's controlling terminal. When the open
  // fails, the reset property stays as it was, so a later event that meets the same condition
  // tries again.
  int fd = open(kAtPort, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    LOGE("%s, Fail to open %s: %s\n", dir, kAtPort, strerror(errno));
    return;
  }
  LOGI("%s, %s has been opened...\n", dir, kAtPort);
  LOGI("%s, \n\n", dir);
  int ret = static_cast<int>(write(fd, cmd, strlen(cmd)));
  LOGI("%s, parse_temperatue ret=%d\n", dir, ret);
  board::sleep_scaled_ms(1000);
  property_set(kResetProp, reset_value);
  close(fd);
}

// Between the two limits nothing happens, which keeps the radio from flapping. 126 switches it
// off, 125 and 100 change nothing, and 99 switches it on only if the reset property shows that
// this daemon switched it off. The property has the persist prefix, so that knowledge survives a
// reboot.
void thermal_policy(int n) {
  char reset[PROPERTY_VALUE_MAX];
  property_get(kResetProp, reset, "0");
  int reset_enable = reset[0] != '0' ? 1 : 0;
  LOGI("start parse_temperatue=%d, isResetEnable=%d", n, reset_enable);
  if (n > kOffAbove) {
    switch_radio("off", "AT+CFUN=4\r\n", "1");
  } else if (n < kOnBelow && reset_enable) {
    switch_radio("on", "AT+CFUN=1\r\n", "0");
  }
}

struct Nodes {
  int cpus_max = -1, max_freq = -1, freqs = -1;
  // Skips descriptors that were never opened and resets each to -1, so a second call closes
  // nothing twice.
  void close_all() {
    for (int* fd : {&cpus_max, &max_freq, &freqs}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
};

}  // namespace

int main() {
  board::keep_std_fds_open();
  LOGI("thermal main start!!!");
  Nodes nodes;
  nodes.cpus_max = open("/sys/devices/platform/vexal-hotplug/hotplug/cpus_max", O_WRONLY | O_CLOEXEC);
  nodes.max_freq = open("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", O_WRONLY | O_CLOEXEC);
  nodes.freqs = open("/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies",
                     O_RDONLY | O_CLOEXEC);
  char freqs[1024];
  if (nodes.freqs < 0 || read(nodes.freqs, freqs, sizeof(freqs) - 1) < 0) {
    LOGE("cannot read the cpu frequency list");
    nodes.close_all();
    return -1;
  }
  // The second argument asks for sender credentials, which the receive call needs for its root
  // check.
  int sock = uevent_open_socket(64 * 1024, true);
  if (sock < 0) {
    LOGE("cannot open the uevent socket: %s", strerror(errno));
    nodes.close_all();
    return -1;
  }
  char msg[1024];
  for (;;) {
    // The limit of 1022 leaves room in msg for the terminator that thermal_parse_event writes at
    // msg[n].
    ssize_t n = uevent_kernel_multicast_recv(sock, msg, 1022);
    if (n < 0 && errno == EIO) continue;  // not from a root sender: ignored
    if (n <= 0) break;
    int temp = 0;
    if (!thermal_parse_event(msg, static_cast<size_t>(n), &temp)) continue;
    LOGI("event { THERMAL=%d }\n", temp);
    LOGI("thermal_policy run!!!");
    LOGI("thermal_policy parse_temperatue goto run!!!");
    char ctl[PROPERTY_VALUE_MAX];
    // Read for each event, so a change takes effect without a restart; an unset property counts as
    // "1", enabled.
    property_get(kCtlProp, ctl, "1");
    LOGI("thermal_policy persist.sys.temperatue.ctl: %s", ctl);
    if (ctl[0] == '0') continue;
    thermal_policy(temp);
  }
  close(sock);
  nodes.close_all();
  return 0;
}
