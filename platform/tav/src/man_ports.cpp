// Port services: named pseudo-terminals, device ports and serial ports.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "os_internal.h"
#include "support/pub_pty.h"
#include "tav/tav_cfg.h"
#include "tav/tav_man.h"
#include "tav/tav_os.h"

std::atomic<int32_t> pty_write_timeout_count{0};

namespace tav {
namespace {

constexpr int kSliceMs = 100;     // longest single wait of a blocked write, so a stop is seen
constexpr int kHungSliceMs = 10;  // re-check interval without a watch on the client side

// Closing mark of a handle: the flag, and an eventfd that wakes a reader blocked on the
// handle (the reader waits without time-outs).
struct Closing {
  std::atomic<bool> flag{false};
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~Closing() {
    if (fd >= 0) close(fd);
  }
  bool load() const { return flag.load(); }
  void store(bool value) {
    flag.store(value);
    const uint64_t one = 1;
    if (value && fd >= 0) {
      while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
      }
    }
  }
};

// Waits for one descriptor's events, a close of its handle, or a wake-up of the calling
// thread. -> as tp_os_thread_poll; *revents = the descriptor's events; a close gives
// TP_OS_POLL_WOKEN with closing set.
int32_t wait_on(int fd, short events, const Closing& closing, int32_t timeout_ms,
                short* revents) {
  struct pollfd p[2] = {{fd, events, 0}, {closing.fd, POLLIN, 0}};
  const int32_t rc = tp_os_thread_poll(p, closing.fd >= 0 ? 2 : 1, timeout_ms);
  *revents = p[0].revents;
  if (rc > 0 && p[0].revents == 0) return TP_OS_POLL_WOKEN;  // the handle is being closed
  return rc;
}

struct Pty {
  pub_pty_st rec{};
  std::mutex io;             // one reader at a time; close waits for it
  // Taken around each look at the client side and the write that follows it, and around
  // the reset for the next client: no byte is written once the reset has found the client
  // gone, and none reaches the next client.
  std::mutex write_mu;
  Closing closing;
  bool hangup_reported = false;
  // Watch for opens of the client side (inotify, IN_OPEN), -1 when none could be made:
  // while no client holds the pty its master reports a hang-up without pause, so the wait
  // for the next client is a wait on this watch.
  int open_watch = -1;
  struct termios published{};  // the mode the pty was made with, given to each client
  bool have_published = false;
  // A sender may still hold the master when the handle is closed: the descriptor closes
  // when its last user lets go, so its number is never reused under a running write.
  ~Pty() {
    if (rec.m_ptm_fd >= 0) close(rec.m_ptm_fd);
    if (open_watch >= 0) close(open_watch);
  }
};

// Empties the open watch's queue of events. -> true when it held an open.
bool drain_open_watch(const Pty& pty) {
  bool opened = false;
  alignas(struct inotify_event) char events[1024];
  for (;;) {
    const ssize_t n = read(pty.open_watch, events, sizeof(events));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return opened;
    opened = true;
  }
}

// The client side went away: what it left unread and what it wrote but tavd did not take is
// dropped, and the mode is set back to the published one (a client may have switched echo
// on), so the next client finds the pty as it was made. The client side's own input queue is
// flushed only through the client side, so it is opened for that moment.
void reset_for_next_client(Pty& pty) {
  std::lock_guard<std::mutex> g(pty.write_mu);
  const int fd = pty.rec.m_ptm_fd;
  tcflush(fd, TCIOFLUSH);
  const int client = open(pty.rec.m_pts_name_a, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (client >= 0) {
    tcflush(client, TCIOFLUSH);
    if (pty.have_published) tcsetattr(client, TCSANOW, &pty.published);
    close(client);
  } else {
    lib_log(5, "pty %s: client side not opened for its reset, errno = %d",
            pty.rec.m_pts_mapping_name_a, errno);
    if (pty.have_published) tcsetattr(fd, TCSANOW, &pty.published);
  }
  if (pty.open_watch >= 0) drain_open_watch(pty);
}

// -> true when no client holds the pty's client side (its master reports a hang-up).
bool client_gone(int fd) {
  struct pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

IdTable<Pty>& ptys() {
  // Never destroyed: threads of the layer may still use it while the process exits.
  static auto* table = new IdTable<Pty>();
  return *table;
}

struct Port {
  int fd = -1;
  std::string path;
  Closing closing;
  ~Port() {
    if (fd >= 0) close(fd);
  }
};

IdTable<Port>& ports() {
  // Never destroyed: threads of the layer may still use it while the process exits.
  static auto* table = new IdTable<Port>();
  return *table;
}

std::mutex g_device_mu;
std::string g_device = TP_MAN_DEFAULT_MODEM_DEVICE;

// Milliseconds for a poll until the deadline (-1: none).
int32_t poll_ms(const Deadline& deadline) {
  return deadline.forever ? -1 : deadline.remaining_ms(INT32_MAX);
}

// Waits up to the deadline for fd to be readable, without waking in between; a wake-up or
// stop of the calling thread ends the wait. -> 1 readable, 0 time-out or woken, -1 hang-up
// or error (revents in *revents), -2 stop requested or handle closing.
int wait_readable(int fd, const Deadline& deadline, short* revents, const Closing& closing) {
  for (;;) {
    if (current_stop_requested() || closing.load()) return -2;
    short got = 0;
    int rc = wait_on(fd, POLLIN, closing, poll_ms(deadline), &got);
    if (rc == TP_OS_POLL_WOKEN) return current_stop_requested() || closing.load() ? -2 : 0;
    if (rc < 0) return -1;
    if (rc > 0) {
      *revents = got;
      if (got & POLLIN) return 1;
      return -1;
    }
    if (deadline.passed()) return 0;
  }
}

// Writes all bytes to a non-blocking fd, waiting for room until the deadline or until the
// handle is closed. Counts in pty_write_timeout_count while blocked past stuck_ms (when
// stuck_ms > 0). With a pty (pty non-null) the write ends when no client holds its client
// side: the rest is dropped, never kept for the next client.
int32_t write_all(int fd, const uint8_t* data, uint32_t length, const Deadline& deadline,
                  uint32_t stuck_ms, const Closing& closing, Pty* pty = nullptr) {
  uint32_t done = 0;
  bool counted = false;
  const Clock::time_point start = Clock::now();
  int32_t result = 0;
  while (done < length) {
    ssize_t n;
    if (pty != nullptr) {
      std::lock_guard<std::mutex> g(pty->write_mu);
      if (client_gone(fd)) break;
      n = write(fd, data + done, length - done);
    } else {
      n = write(fd, data + done, length - done);
    }
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = -1;
      break;
    }
    if (deadline.passed() || current_stop_requested() || closing.load()) break;
    struct pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, deadline.remaining_ms(kSliceMs));
    if (stuck_ms > 0 && !counted &&
        Clock::now() - start >= std::chrono::milliseconds(stuck_ms)) {
      counted = true;
      pty_write_timeout_count.fetch_add(1);
      lib_log(5, "pty write blocked for more than %u ms", stuck_ms);
    }
  }
  if (counted) pty_write_timeout_count.fetch_sub(1);
  if (result < 0 && done == 0) return -1;
  return static_cast<int32_t>(done);
}

void set_raw(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

int open_port(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (isatty(fd)) set_raw(fd);
  return fd;
}

int32_t add_port(const std::string& path) {
  int fd = open_port(path);
  if (fd < 0) {
    lib_log(6, "open port %s failed, errno = %d", path.c_str(), errno);
    return -1;
  }
  auto port = std::make_shared<Port>();
  port->fd = fd;
  port->path = path;
  return ports().add(port);
}

int32_t close_port(int32_t handle) {
  auto port = ports().remove(handle);
  if (port == nullptr) return -1;
  port->closing.store(true);  // the descriptor closes when its last user lets go
  return 0;
}

// Reads from a port fd. -> bytes, 0 on time-out, -1 on hang-up, error or stop.
int32_t read_port(const Port& port, uint8_t* buffer, uint32_t size, const Deadline& deadline) {
  if (buffer == nullptr || size == 0) return -1;
  for (;;) {
    short revents = 0;
    int w = wait_readable(port.fd, deadline, &revents, port.closing);
    if (w == 0) return 0;
    if (w < 0) return -1;
    ssize_t n = read(port.fd, buffer, size);
    if (n > 0) return static_cast<int32_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return -1;
  }
}

}  // namespace
}  // namespace tav

using namespace tav;

extern "C" {

int32_t tp_man_comm_pty_open(const char* name, int32_t* error) {
  if (error != nullptr) *error = -1;
  if (name == nullptr || name[0] == '\0') return -1;
  auto pty = std::make_shared<Pty>();
  pty->rec.m_ptm_fd = -1;
  pty->rec.is_nonblock_mode = 1;
  if (pub_pty_set_mapping_name(&pty->rec, name) != ERR_NONE) {
    lib_log(6, "pty name %s too long", name);
    return -1;
  }
  if (pub_pty_open(&pty->rec) != ERR_NONE) {
    lib_log(6, "pty %s: open failed", name);
    return -1;
  }
  fcntl(pty->rec.m_ptm_fd, F_SETFD, FD_CLOEXEC);
  pty->have_published = tcgetattr(pty->rec.m_ptm_fd, &pty->published) == 0;
  pty->open_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (pty->open_watch >= 0 &&
      inotify_add_watch(pty->open_watch, pty->rec.m_pts_name_a, IN_OPEN) < 0) {
    lib_log(5, "pty %s: no watch on %s (errno %d), client opens are polled for", name,
            pty->rec.m_pts_name_a, errno);
    close(pty->open_watch);
    pty->open_watch = -1;
  }
  int32_t handle = ptys().add(pty);
  if (error != nullptr) *error = 0;
  return handle;
}

int32_t tp_man_comm_pty_close(int32_t handle) {
  auto pty = ptys().remove(handle);
  if (pty == nullptr) return -1;
  pty->closing.store(true);  // a reader leaves at once, a blocked writer within one slice
  std::lock_guard<std::mutex> g(pty->io);
  // The mapping goes now; the master closes with the last user (~Pty).
  return pub_pty_delete_mapping(&pty->rec) == ERR_NONE ? 0 : -1;
}

int32_t tp_man_comm_pty_recv(int32_t handle, uint8_t* buffer, uint32_t size,
                             uint32_t* length_out, int32_t timeout_ms) {
  if (length_out != nullptr) *length_out = 0;
  auto pty = ptys().get(handle);
  if (pty == nullptr || buffer == nullptr || size == 0) return -1;
  std::lock_guard<std::mutex> g(pty->io);
  const int fd = pty->rec.m_ptm_fd;
  Deadline deadline(timeout_ms);
  for (;;) {
    if (pty->closing.load()) return -1;
    if (current_stop_requested()) return 0;
    struct pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, 0);
    if (rc < 0 && errno != EINTR) return -1;
    if (rc > 0 && (p.revents & POLLIN)) {
      ssize_t n = read(fd, buffer, size);
      if (n > 0) {
        if (length_out != nullptr) *length_out = static_cast<uint32_t>(n);
        return static_cast<int32_t>(n);
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // EIO: the client side is gone (its data, if any, was read before).
      p.revents |= POLLHUP;
    }
    if (rc >= 0 && (p.revents & (POLLHUP | POLLERR)) == 0) {
      // A client holds it (or none has come yet): wait for its bytes or its departure.
      pty->hangup_reported = false;
      short got = 0;
      rc = wait_on(fd, POLLIN, pty->closing, poll_ms(deadline), &got);
      if (pty->closing.load()) return -1;
      if (rc == TP_OS_POLL_WOKEN || rc == 0) return 0;
      if (rc < 0) return -1;
      continue;
    }
    if (!pty->hangup_reported) {
      pty->hangup_reported = true;
      reset_for_next_client(*pty);
      return TP_MAN_PTY_LINK_LOST;
    }
    // Nobody holds the client side: wait for the next client to open it.
    if (pty->open_watch < 0) {
      if (deadline.passed()) return 0;
      if (!stoppable_sleep_ms(static_cast<uint32_t>(deadline.remaining_ms(kHungSliceMs)))) {
        return 0;
      }
      continue;
    }
    short got = 0;
    rc = wait_on(pty->open_watch, POLLIN, pty->closing, poll_ms(deadline), &got);
    if (pty->closing.load()) return -1;
    if (rc == TP_OS_POLL_WOKEN || rc == 0) return 0;
    if (rc < 0) return -1;
    if (!drain_open_watch(*pty)) continue;
    // A client opened it. Should it have left again already, that visit is a departure of
    // its own; otherwise the next round serves it.
    p = pollfd{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR))) {
      reset_for_next_client(*pty);
      return TP_MAN_PTY_LINK_LOST;
    }
  }
}

int32_t tp_man_comm_pty_send(int32_t handle, const uint8_t* data, uint32_t length,
                             int32_t timeout_ms) {
  auto pty = ptys().get(handle);
  if (pty == nullptr || (data == nullptr && length > 0)) return -1;
  if (length == 0) return 0;
  uint32_t stuck_ms = kt_tav_cfg_st.pty_write_timeout_ms;
  Deadline deadline(timeout_ms);
  return write_all(pty->rec.m_ptm_fd, data, length, deadline, stuck_ms, pty->closing,
                   pty.get());
}

int32_t pty_close_single_expand(void* record) {
  if (record == nullptr) return -1;
  const auto* rec = static_cast<const tp_man_pty_record_st*>(record);
  char name[sizeof(rec->mapping_name) + 1];
  memcpy(name, rec->mapping_name, sizeof(rec->mapping_name));
  name[sizeof(rec->mapping_name)] = '\0';
  if (name[0] == '\0') return -1;
  // A pseudo-terminal of this process published under the name goes first.
  int32_t mine = -1;
  ptys().for_each([&](int32_t id, const std::shared_ptr<Pty>& p) {
    if (strcmp(p->rec.m_pts_mapping_name_a, name) == 0) mine = id;
  });
  if (mine >= 0) tp_man_comm_pty_close(mine);
  struct stat st;
  if (lstat(name, &st) != 0) return 0;
  if (unlink(name) != 0) {
    lib_log(6, "remove stale pty %s failed, errno = %d", name, errno);
    return -1;
  }
  return 0;
}

int32_t tav_kill_self_if_flush_tty_dead(void) {
  int32_t stuck = pty_write_timeout_count.load();
  if (stuck == 0) return 0;
  tp_os_str_printf(0, TP_OS_LOG_FATAL,
                   "[OS][FLOW]: pty write stuck (%d), ending the process for a restart\n", stuck);
  _exit(1);
}

// ---- Device ports --------------------------------------------------------------------------

int32_t tp_dd_open(const char* name, uint32_t flags, int32_t* error, uint32_t mode) {
  (void)flags;
  (void)mode;
  if (error != nullptr) *error = -1;
  if (name == nullptr || name[0] == '\0') return -1;
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else if (strcmp(name, "BRIDGE0") == 0) {
    path = "/dev/bridge0";
  } else {
    lib_log(6, "tp_dd_open: unknown device %s", name);
    return -1;
  }
  int32_t handle = add_port(path);
  if (handle >= 0 && error != nullptr) *error = 0;
  return handle;
}

int32_t tp_dd_close(int32_t handle) { return close_port(handle); }

int32_t tp_dd_read(int32_t handle, uint8_t* buffer, uint32_t length, int32_t timeout_ms) {
  auto port = ports().get(handle);
  if (port == nullptr) return -1;
  return read_port(*port, buffer, length, Deadline(timeout_ms));
}

int32_t tp_dd_write(int32_t handle, const uint8_t* data, uint32_t length) {
  auto port = ports().get(handle);
  if (port == nullptr || (data == nullptr && length > 0)) return -1;
  ssize_t n;
  do {
    n = write(port->fd, data, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return static_cast<int32_t>(n);
}

// ---- Serial ports --------------------------------------------------------------------------

int32_t tp_man_comm_set_device(const char* path) {
  std::lock_guard<std::mutex> g(g_device_mu);
  if (path == nullptr || path[0] == '\0') {
    g_device = kt_tav_cfg_st.modem_device[0] != '\0' ? kt_tav_cfg_st.modem_device
                                                     : TP_MAN_DEFAULT_MODEM_DEVICE;
    return 0;
  }
  if (strlen(path) > 127) return -1;
  g_device = path;
  return 0;
}

int32_t tp_man_comm_open(const char* name, uint32_t flags) {
  (void)flags;
  if (name == nullptr || name[0] == '\0') return -1;
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else if (strcmp(name, "UART") == 0 || strcmp(name, "UARTA") == 0) {
    std::lock_guard<std::mutex> g(g_device_mu);
    path = g_device;
  } else {
    lib_log(6, "tp_man_comm_open: no port for %s", name);
    return -1;
  }
  return add_port(path);
}

int32_t tp_man_comm_close(int32_t handle) { return close_port(handle); }

int32_t tp_man_comm_recv(int32_t handle, uint8_t* buffer, uint32_t size, uint32_t block) {
  auto port = ports().get(handle);
  if (port == nullptr) return -1;
  return read_port(*port, buffer, size, Deadline(block != 0 ? -1 : 0));
}

int32_t tp_man_comm_send(int32_t handle, const uint8_t* data, uint32_t length, uint32_t block) {
  auto port = ports().get(handle);
  if (port == nullptr || (data == nullptr && length > 0)) return -1;
  return write_all(port->fd, data, length, Deadline(block != 0 ? -1 : 0), 0, port->closing);
}

int32_t tp_man_comm_setpara(int32_t handle, uint32_t baud, uint32_t data_bits, uint32_t parity,
                            uint32_t stop_bits) {
  auto port = ports().get(handle);
  if (port == nullptr) return -1;
  if (data_bits < 5 || data_bits > 8 || parity > 2 || stop_bits < 1 || stop_bits > 2) return -1;
  speed_t speed;
  switch (baud) {
    case 9600: speed = B9600; break;
    case 19200: speed = B19200; break;
    case 38400: speed = B38400; break;
    case 57600: speed = B57600; break;
    case 115200: speed = B115200; break;
    case 230400: speed = B230400; break;
    case 460800: speed = B460800; break;
    case 921600: speed = B921600; break;
    case 3000000: speed = B3000000; break;
    default: return -1;
  }
  struct termios t;
  if (tcgetattr(port->fd, &t) != 0) return 0;  // not a terminal: nothing to set
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[data_bits - 5];
  if (parity == 1) t.c_cflag |= PARENB | PARODD;
  if (parity == 2) t.c_cflag |= PARENB;
  if (stop_bits == 2) t.c_cflag |= CSTOPB;
  // A pseudo-terminal takes the settings without effect.
  return tcsetattr(port->fd, TCSANOW, &t) == 0 ? 0 : -1;
}

}  // extern "C"
