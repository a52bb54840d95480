/*
 * Watches the display's state from its own thread and saves a PNG when the pan count changes.
 * start() sets up the folder watch and a wake-up descriptor before creating the thread; loop()
 * waits on both, and stop() writes to the second to end it. The watch needs /dev/graphics to exist
 * already.
 */
#include "hw_shots.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include <android/log.h>

#include "board/devctl.h"
#include "hw_shot.h"

#define LOG_TAG "hw-sim"
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace hwsim {

namespace {

// Read anew for each state change, so the folder can be set or cleared while the watcher runs.
// Empty text means no shots.
std::string shots_dir() {
  board::UniqueFd fd(open(kShotsDirFile, O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buf[PATH_MAX];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string dir(buf, static_cast<size_t>(n));
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return dir;
}

}  // namespace

bool FlipShots::start() {
  inotify_ = board::UniqueFd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  wake_ = board::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotify_ || !wake_ || inotify_add_watch(inotify_.get(), "/dev/graphics", IN_MODIFY) < 0) {
    LOGE("no flip shots: %s", strerror(errno));
    return false;
  }
  started_ = board::create_thread(&thread_, run, this) == 0;
  return started_;
}

void FlipShots::stop() {
  // Makes stop() do nothing after a failed start or a second call.
  if (!started_) return;
  uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) LOGE("cannot wake the shot watcher");
  if (!board::join_bounded(thread_, 5000)) LOGE("shot watcher did not end");
  started_ = false;
}

void* FlipShots::run(void* self) {
  static_cast<FlipShots*>(self)->loop();
  return nullptr;
}

void FlipShots::loop() {
  uint32_t last_pans = 0;
  bool have_last = false;
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    alignas(inotify_event) char buf[4096];
    bool state_changed = false;
    // Empties the non-blocking queue before acting, so a burst of state writes leads to one look
    // at the state.
    for (ssize_t n; (n = read(inotify_.get(), buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && strcmp(ev->name, ".fb0.state") == 0) state_changed = true;
        // Records vary in size: the header is followed by ev->len bytes of name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (!state_changed) continue;
    board::FbState st;
    if (!board::fb_state_read(board::kFbStatePath, &st)) continue;
    // The first state seen counts as a flip, having nothing to compare with. The count is stored
    // even with no folder set, so setting one later does not by itself cause a shot of an old
    // flip.
    bool flipped = !have_last || st.pans != last_pans;
    have_last = true;
    last_pans = st.pans;
    std::string dir = shots_dir();
    if (!flipped || dir.empty()) continue;
    char name[32];
    // Six digits is a minimum width: pan 42 gives "/flip-000042.png", and larger counts simply
    // grow longer within the buffer.
    snprintf(name, sizeof name, "/flip-%06u.png", st.pans);
    if (!shot_to((dir + name).c_str())) LOGE("cannot write a shot in %s", dir.c_str());
  }
}

}  // namespace hwsim
