/*
 * Runs a background thread that watches the board directory and, once the modules file records a
 * successful module load, has the ip tool create the veth pair wlan0 and wlan0-air. start() sets
 * the inotify watch before it creates the thread, so a write that follows the thread's first
 * check() still wakes it. stop() ends the thread through an eventfd and closes the descriptors
 * only after the join.
 */
#include "hw_wifi.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <android/log.h>

#include "board/board_rt.h"

extern char** environ;

namespace hwsim {

namespace {

const char kBoardDir[] = "/data/board";
const char kModules[] = "/data/board/modules";

bool module_loaded() {
  std::ifstream in(kModules);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("init_module ", 0) == 0 && line.find(" failed ") == std::string::npos) return true;
  return false;
}

bool run_ip(const char* const* argv) {
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

void WifiDriver::check() {
  if (added_ || !module_loaded()) return;
  // Set before the attempt, so ip runs at most once per object: a failed add is logged and not
  // retried.
  added_ = true;
  if (if_nametoindex("wlan0") != 0) return;
  const char* add[] = {"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0-air", nullptr};
  if (!run_ip(add)) __android_log_print(ANDROID_LOG_ERROR, "hw-sim", "cannot add wlan0");
  else __android_log_print(ANDROID_LOG_INFO, "hw-sim", "wlan0 added");
}

void* WifiDriver::run(void* arg) {
  auto* self = static_cast<WifiDriver*>(arg);
  self->check();
  for (;;) {
    pollfd p[2] = {{self->inotify_, POLLIN, 0}, {self->wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents & POLLIN) break;
    if (p[0].revents & POLLIN) {
      char buf[4096];
      // The events only say that something changed, as check() rereads the whole file; left unread
      // they would make poll return at once again.
      ssize_t n = read(self->inotify_, buf, sizeof buf);
      (void)n;
      self->check();
    }
  }
  return nullptr;
}

bool WifiDriver::start() {
  mkdir(kBoardDir, 0755);
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (inotify_ < 0 || wake_ < 0 || inotify_add_watch(inotify_, kBoardDir, IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO) < 0)
    return false;
  started_ = board::create_thread(&thread_, run, this) == 0;
  return started_;
}

void WifiDriver::stop() {
  if (started_) {
    uint64_t one = 1;
    ssize_t w = write(wake_, &one, sizeof one);
    (void)w;
    // If the join fails, started_ stays true and the descriptors stay open, because the thread may
    // still be polling them.
    if (board::join_bounded(thread_, 5000)) started_ = false;
  }
  if (!started_) {
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
    inotify_ = wake_ = -1;
  }
}

}  // namespace hwsim
