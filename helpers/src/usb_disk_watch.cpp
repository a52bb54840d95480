// UsbDiskWatch: mounts a USB disk plugged into the board's host port at /data/otg and cleans
// up when it is removed, by watching /dev/block for "sda" and "sda1".
#include <android/log.h>
#include <cutils/properties.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "board/board_rt.h"

namespace {

constexpr char kTag[] = "UsbDiskWatch";
constexpr char kBlockDir[] = "/dev/block";

// Event bits by number, for the trace lines.
const char* const kEventNames[12] = {
    "IN_ACCESS",      "IN_MODIFY", "IN_ATTRIB",      "IN_CLOSE_WRITE",
    "IN_CLOSE_NOWRITE", "IN_OPEN", "IN_MOVED_FROM",  "IN_MOVED_TO",
    "IN_CREATE",      "IN_DELETE", "IN_DELETE_SELF", "IN_MOVE_SELF"};

// A fixed command line; its result is only logged (a failed mount leaves /data/otg empty
// until the next event).
void run(const char* command) {
  const int rc = system(command);
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "run \"%s\" -> %d", command, rc);
}

void act(const std::string& node, uint32_t mask) {
  if (node == "sda" && (mask & IN_CREATE) != 0) {
    run("mkdir /data/otg");
    board::sleep_scaled_ms(1000);
    run("mount -t vfat /dev/block/sda /data/otg");
  } else if (node == "sda1" && (mask & IN_CREATE) != 0) {
    run("umount -f /dev/block/sda");
    board::sleep_scaled_ms(1000);
    run("mount -t vfat -o iocharset=cp936 /dev/block/sda1 /data/otg");
  } else if (node == "sda" && (mask & IN_DELETE) != 0) {
    property_set("ctl.restart", "busybox_otg");
    board::sleep_scaled_ms(2000);
    run("umount -f /dev/block/sda");
    run("umount -f /dev/block/sda1");
    board::sleep_scaled_ms(1000);
    run("rm -rf /data/otg");
  }
}

}  // namespace

int main() {
  board::keep_std_fds_open();
  __android_log_print(ANDROID_LOG_INFO, kTag, "UsbDiskWatch start");
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "inotify_init failed\n");
    return -1;
  }
  const int wd = inotify_add_watch(fd, kBlockDir, IN_CREATE | IN_DELETE);
  if (wd < 0) {
    fprintf(stderr, "inotify_add_watch %s failed\n", kBlockDir);
    close(fd);
    return -1;
  }
  alignas(struct inotify_event) char buffer[511];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t off = 0;
    while (off + sizeof(struct inotify_event) <= static_cast<size_t>(n)) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + off);
      const size_t size = sizeof(struct inotify_event) + ev->len;
      if (size > static_cast<size_t>(n) - off) break;
      // The name is zero-padded within its length.
      const std::string node = ev->len > 0 ? std::string(ev->name, strnlen(ev->name, ev->len)) : "";
      for (int bit = 0; bit < 12; ++bit) {
        if ((ev->mask & (1u << bit)) != 0) printf("%s: %s\n", node.c_str(), kEventNames[bit]);
      }
      fflush(stdout);
      if (!node.empty()) act(node, ev->mask);
      off += size;
    }
  }
  __android_log_print(ANDROID_LOG_INFO, kTag, "UsbDiskWatch end");
  inotify_rm_watch(fd, wd);
  close(fd);
  return 0;
}
