// kt-qsv-wrp: lets a PC's modem-log tools reach the modem, either over a USB serial function
// (bridged with a modem-side device) or over a network socket bound to one log channel. In
// both modes it answers the log-control commands itself and opens the modem log channels for
// the PC, after kt-elog has handed them over.
#include <arpa/inet.h>
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "board/board_rt.h"
#include "dump/dump_log.h"
#include "elog/elog_engine.h"
#include "support/pub_util.h"
#include "tavd/notify.h"
#include "wrp/modem_test.h"
#include "wrp/wrp.h"

// Carries bytes between a PC and the modem side in one of two modes picked by m_pc_dev_kind: kind
// 1 copies between two serial devices with one thread per direction, any other kind serves a TCP
// or UDP socket with a single receive thread. Data from the PC goes to the log-control handlers
// first, and in serial mode just what they report as WRP_ERR_NOT_TAKEN is written on to the modem.
// Data towards the PC leaves through the function each mode puts in g_wrp_pc_writer. Descriptors,
// flags and thread ids are shared between threads, by atomic access or under g_link_mu. A mode's
// stop raises the stop flag, closes the channels, joins the workers and closes the descriptors
// after that.
extern "C" const char g_dump_log_tag[] = "kt-qsv-wrp";

namespace {

const char kProgram[] = "kt-qsv-wrp";
const char kVersion[] = "001.001";
// Upper limit of one read in the forwarding loops. The modem-to-PC loop allocates one byte more,
// as it puts a NUL behind the data.
const uint32_t kBufSize = 8192;


// Polled by the loops between blocking calls. Setting it does not end a blocked read by itself;
// stop_thread has to wake the worker as well.
uint32_t g_stop_flag = 0;
uint32_t g_stopping = 0;
// Latch set by the first handled signal and not cleared again, so a signal that follows is logged
// and has no other effect.
uint32_t g_signals_ignored = 0;
// Thread slots hold 0 while there is no thread to join. Whoever swaps the id out of the slot, the
// thread itself or a stopper, decides between detach and join.
pthread_t g_notify_thread = 0;

// The main thread of a mode sleeps until a forwarding thread or the listener ends.
std::mutex g_end_mu;
std::condition_variable g_end_cv;
// Stays true once set, so a worker that ends before the main thread starts waiting is not missed.
bool g_ended = false;
// Sets the flag under the mutex that wait_ended holds while it tests it; otherwise the wake-up
// could fall between that test and the sleep and be lost.
void mark_ended() {
  std::lock_guard<std::mutex> lk(g_end_mu);
  g_ended = true;
  g_end_cv.notify_all();
}
void wait_ended() {
  std::unique_lock<std::mutex> lk(g_end_mu);
  g_end_cv.wait(lk, [] { return g_ended; });
}

// A thread that ends by itself: nobody joins it any more.
void leave_slot(pthread_t* slot) {
  pthread_t self = pthread_self();
  // Succeeds just while the slot still holds this thread's id. If stop_thread emptied it first,
  // the exchange fails, nothing is detached and the stopper can join.
  if (__atomic_compare_exchange_n(slot, &self, static_cast<pthread_t>(0), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    pthread_detach(self);
  }
}

// Threads are stopped from the signal thread and from the mode's main thread: one at a time,
// so a worker is joined once. The stop takes the thread out of its slot before it wakes it:
// a worker that then ends by itself finds the slot empty and stays joinable, so it is never
// both detached and joined (or woken through an emptied slot).
std::mutex g_thread_stop_mu;
void stop_thread(pthread_t* slot) {
  std::lock_guard<std::mutex> lk(g_thread_stop_mu);
  pthread_t t = wrp_load(slot);
  if (t == 0) return;
  if (!__atomic_compare_exchange_n(slot, &t, static_cast<pthread_t>(0), false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return;  // it left its slot (and was detached) first
  // Works on the local copy, since the slot is already 0. The mutex stays held during the call, so
  // a second stopper waits here until the first has finished.
  pub_util_kill_thread(&t);
}

// Starts fn and puts its id into the slot for a later stop_thread. On failure the slot is left as
// it was and the error number is returned directly for the caller's log.
int start_thread(pthread_t* slot, void* (*fn)(void*)) {
  pthread_t t;
  int err = board::create_thread(&t, fn, nullptr);
  if (err == 0) wrp_store(slot, t);
  return err;
}

// ---- Restart notice ------------------------------------------------------------------------

// Senders allowed for the restart notice: root and the system users.
bool peer_allowed(uid_t uid) { return uid == 0 || uid == 1000 || uid == 1001; }

// Waits for a notice that matters to this process. Returns 2 for a restart notice, 0 for a modem
// dump and -1 for a socket failure or a stop; notices from other senders, malformed ones and other
// events keep it waiting.
int monitor_process_notify_event() {
  int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, TAV_NOTIFY_NETLINK_PROTOCOL);
  if (s < 0) {
    int err = errno;
    log_debug_msg("call socket error: %d - %s", err, strerror(err));
    return -1;
  }
  board::UniqueFd sock(s);
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    int err = errno;
    log_debug_msg("monitor_process_notify_event setsockopt for send socket error:%d-%s \n", err,
                  strerror(err));
  }
  // Asks the kernel to attach the sender's credentials to each message. Without them the check
  // after recvmsg finds no ucred and drops the notice, so a failure here means that notices are
  // ignored, not accepted unchecked.
  setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // The netlink port id must be unique within one protocol, so a second socket of this protocol
  // bound with the same process id would fail to bind. The uevent socket passes 0 and lets the
  // kernel choose.
  addr.nl_pid = static_cast<uint32_t>(getpid());
  addr.nl_groups = TAV_NOTIFY_GROUP;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    log_debug_msg("call bind error: %d - %s", err, strerror(err));
    return -1;
  }
  std::vector<uint8_t> buf(TAV_NOTIFY_MSG_MAX);
  while (!wrp_load(&g_stop_flag) && !pub_util_thread_stop_requested()) {
    log_debug_msg("will call recvmsg.");
    iovec iov{buf.data(), buf.size()};
    char control[CMSG_SPACE(sizeof(ucred))];
    // The header is built anew for each message because recvmsg overwrites msg_controllen with the
    // length received; reusing it could leave too little room for the next credentials.
    msghdr hdr{};
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    hdr.msg_control = control;
    hdr.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(s, &hdr, 0);
    if (n == 0) {
      log_debug_msg("shutdown");
      return -1;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      log_debug_msg("call sendmsg error: %d - %s", err, strerror(err));
      return -1;
    }
    cmsghdr* cmsg = CMSG_FIRSTHDR(&hdr);
    const ucred* cred = nullptr;
    if (cmsg && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_CREDENTIALS) {
      cred = reinterpret_cast<const ucred*>(CMSG_DATA(cmsg));
    }
    // A message without credentials is refused like one from a foreign uid, and is logged as uid
    // -1.
    if (!cred || !peer_allowed(cred->uid)) {
      log_debug_msg("ignored a notice from uid %d.", cred ? static_cast<int>(cred->uid) : -1);
      continue;
    }
    tav_notify_view_st view;
    if (tav_process_notify_parse(buf.data(), static_cast<size_t>(n), &view) != 0) continue;
    // The payload is copied by length, as it need not end in NUL, and cut to 511 bytes for the
    // log: a payload of 600 bytes logs its first 511. The event tests below use the view, so the
    // cut does not affect them.
    std::string text(reinterpret_cast<const char*>(view.payload),
                     view.payload_length < 511 ? view.payload_length : 511);
    log_debug_msg("%s", text.c_str());
    if (!tav_process_notify_has_event(&view, TAV_NOTIFY_PREFIX)) continue;
    // The dump event is tested before the restart event, so a notice that carries both returns 0
    // and causes no restart.
    if (tav_process_notify_has_event(&view, TAV_NOTIFY_EVENT_MODEM_DUMP)) {
      log_debug_msg("monitor_process_notify_event get dump event");
      return 0;
    }
    if (tav_process_notify_has_event(&view, TAV_NOTIFY_EVENT_TAVD_RESTART)) {
      log_debug_msg("monitor_process_notify_event get tavd-restart event");
      return 2;
    }
    log_debug_msg("monitor_process_notify_event get other event");
  }
  return -1;
}

// Acts on result 2 alone. The manager is signalled before this process sends itself SIGTERM,
// because once that signal is handled the process may be gone before another line runs here.
void treat_notify_event(int result) {
  log_debug_msg("treat_notify_event, type:%d.", result);
  if (result != 2) return;
  log_debug_msg("tavd restart  will restart wrp");
  send_signal_by_name("kt-wrp-manager", SIGUSR2);
  kill(getpid(), SIGTERM);
}

// Thread body of the notice watcher, used in both modes. It leaves its slot before it acts on the
// result, so a stop set off by its own SIGTERM finds the slot empty and does not wait for it.
void* handle_monitor_notify_loop(void*) {
  pub_util_init_thread_signal();
  int ret = monitor_process_notify_event();
  log_debug_msg("monitor_process_notify_event return:[%d]", ret);
  if (pub_util_thread_stop_requested()) return nullptr;  // the stop joins this thread
  leave_slot(&g_notify_thread);
  treat_notify_event(ret);
  return nullptr;
}

// ---- USB serial mode -----------------------------------------------------------------------

int32_t g_pc_fd = 0;
// In serial mode 0 means "not open", which is why wrp_start closes a descriptor numbered 0 instead
// of storing it. The socket descriptors further down use -1 for the same purpose.
int32_t g_modem_fd = 0;
// Becomes 1 after the first block from the PC has been written to the modem; until then modem
// output is dropped. Blocks consumed by pc_log_handle do not set it, as the loop continues before
// reaching the store.
uint32_t g_pc_spoken = 0;
uint32_t g_modem_test_mode = 0;
char g_modem_name[50];
pthread_t g_usb_monitor_thread = 0;
pthread_t g_pc2modem_thread = 0;
pthread_t g_modem2pc_thread = 0;

// Takes each descriptor out by an atomic exchange before closing it. Both wrp_start and wrp_stop
// come here, and whichever is second gets 0, so no number is closed twice.
void close_devices() {
  int32_t pc = __atomic_exchange_n(&g_pc_fd, 0, __ATOMIC_ACQ_REL);
  int32_t modem = __atomic_exchange_n(&g_modem_fd, 0, __ATOMIC_ACQ_REL);
  if (pc > 0) close(pc);
  if (modem > 0) close(modem);
}

// Write path towards the PC in serial mode. Empty input is logged but returns 0, so it does not
// end the forwarding loop that calls it; a descriptor that is not open or a failed write returns
// -1. A short write is logged as a warning and also returns 0.
int32_t usb_write_to_pc(const uint8_t* data, uint32_t len) {
  if (!data || len == 0) {
    ELOG_FAIL_LINE(WRP_ERR_PARAM);
    log_debug_msg("%d, %d", data == nullptr, static_cast<int>(len));
    return 0;
  }
  int32_t fd = wrp_load(&g_pc_fd);
  if (fd <= 0) {
    ELOG_FAIL_LINE(-1);
    log_debug_msg("invalid fd");
  } else {
    ssize_t n;
    do {
      n = write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      if (static_cast<uint32_t>(n) != len) {
        log_debug_msg("WARNING !");
        log_debug_msg("write not completed: to write(%d) != written(%d)", static_cast<int>(len),
                      static_cast<int>(n));
      }
      return 0;
    }
    log_debug_msg("sys call: %s() failed! errno = %d", "write", errno);
    ELOG_FAIL_LINE(-1);
  }
  int err = errno;
  log_debug_msg("write failure error:%d-%s", err, strerror(err));
  return -1;
}

// Runs once; a second caller (signal thread and main thread) waits until the first is done.
std::once_flag g_stop_once;
void wrp_stop() {
  std::call_once(g_stop_once, [] {
    log_debug_msg("%s()", "wrp_stop");
    // Raised before any thread is woken, so that a worker coming out of its blocking call leaves
    // the loop instead of starting another round.
    wrp_store(&g_stop_flag, 1u);
    wrp_close_all_pc_log();
    stop_thread(&g_usb_monitor_thread);
    stop_thread(&g_pc2modem_thread);
    stop_thread(&g_modem2pc_thread);
    // Comes after both forwarding threads are stopped: a number closed earlier could be given to a
    // new file while a worker still used it.
    close_devices();
    log_debug_msg("wrp_start exit.");
  });
}

// The PC-side serial line: 115200, no flow control or line-end translation, raw local modes.
int32_t set_serial_dev_attr(int fd) {
  log_debug_msg("%s()", "set_serial_dev_attr");
  termios t{};
  // Holds the name of the first call that failed. The chain ends there, so errno in the log below
  // belongs to that call.
  const char* failed = nullptr;
  if (tcgetattr(fd, &t) != 0) failed = "tcgetattr";
  else if (cfsetispeed(&t, B115200) != 0) failed = "cfsetispeed";
  else if (cfsetospeed(&t, B115200) != 0) failed = "cfsetospeed";
  if (!failed) {
    // Log data is binary. With IXON the bytes 0x11 and 0x13 would be taken as flow control, and
    // with ICRNL a 0x0D would arrive as 0x0A. The other input flags stay as they were read.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
    // Without this, output processing could turn a 0x0A in the log into 0x0D 0x0A.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Clears echo, line-wise input and signal characters together, so the PC's bytes are neither
    // sent back to it nor held until a line end.
    t.c_lflag = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) failed = "tcsetattr";
  }
  if (failed) {
    log_debug_msg("sys call: %s() failed! errno = %d", failed, errno);
    ELOG_FAIL_LINE(-1);
    return -1;
  }
  return 0;
}

// Watches kernel uevents for the USB state. Returns 0 on a disconnect and -1 on a socket failure
// or a stop; other states are logged and the wait goes on.
int monitor_usb_event() {
  log_debug_msg("%s()", "monitor_usb_event");
  int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (s < 0) {
    int err = errno;
    log_debug_msg("call socket error: %d - %s", err, strerror(err));
    return -1;
  }
  board::UniqueFd sock(s);
  int size = 1024, on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    int err = errno;
    log_debug_msg("monitor_usb_event setsockopt for SO_RCVBUF error:%d-%s \n", err, strerror(err));
    return -1;
  }
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    int err = errno;
    log_debug_msg("monitor_usb_event setsockopt for SO_REUSEADDRerror:%d-%s \n", err, strerror(err));
    return -1;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  // Multicast group 1 carries the uevents sent by the kernel itself.
  addr.nl_groups = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    log_debug_msg("call bind error: %d - %s", err, strerror(err));
    return -1;
  }
  char buf[2049];
  while (!wrp_load(&g_stop_flag) && !pub_util_thread_stop_requested()) {
    ssize_t n = recv(s, buf, 2048, 0);
    if (n < 0) {
      // ENOBUFS says that the small receive queue overflowed and events were lost. The socket
      // remains usable, so the loop waits for the next event.
      if (errno == EINTR || errno == ENOBUFS) continue;
      return -1;
    }
    // recv takes at most 2048 bytes, so index n stays inside the 2049-byte buffer. The NUL bounds
    // strlen and strstr even when the last string arrives unterminated.
    buf[n] = '\0';
    const char* state = nullptr;
    // A uevent is a run of NUL-terminated strings. Each step jumps over one string and its NUL:
    // "ACTION=change" has 13 characters, so off goes from 0 to 14. The search ends at the first
    // string that contains USB_STATE.
    for (ssize_t off = 0; off < n; off += static_cast<ssize_t>(strlen(buf + off)) + 1) {
      if (strstr(buf + off, "USB_STATE")) {
        state = buf + off;
        break;
      }
    }
    if (!state) continue;
    log_debug_msg("monitor_usb_event usb_status:[%s]", state);
    // state ends at its own NUL, so just this one string is searched and the words in other fields
    // of the event do not count.
    if (strstr(state, "DISCONNECTED")) {
      log_debug_msg("monitor_usb_event get usb disconnect event");
      log_debug_msg("monitor_usb_event get usb disconnect event, will exit program");
      return 0;
    }
    if (strstr(state, "CONFIGURED")) log_debug_msg("monitor_usb_event get usb CONFIGURED event");
    else log_debug_msg("monitor_usb_event get usb other status event");
  }
  return -1;
}

// Thread body of the USB watcher. The result is logged but not tested: unless a stop was
// requested, a watcher that failed ends the process in the same way as a disconnect.
void* handle_monitor_usb_loop(void*) {
  pub_util_init_thread_signal();
  int ret = monitor_usb_event();
  log_debug_msg("monitor_usb_event return:[%d]", ret);
  if (pub_util_thread_stop_requested()) return nullptr;
  // Has to come before wrp_stop, which stops this very slot; with the id still in it the thread
  // would try to stop and join itself.
  leave_slot(&g_usb_monitor_thread);
  // Sends the modem a release request for each channel whose catch_log is still 1, before wrp_stop
  // closes the channels.
  for (uint32_t i = 0; i < ELOG_CHANNELS; ++i) {
    if (wrp_load(&listPcLog[i].catch_log) == 1) {
      log_debug_msg("will send release-req to modem: type_id:%d", static_cast<int>(i));
      elog_stop_modem(i);
    }
  }
  wrp_stop();
  // _exit does not flush stdio, so the output is flushed by hand. _exit is used because it skips
  // static destructors, which other threads could still depend on.
  fflush(stdout);
  _exit(0);
}

// Thread body for the direction from PC to modem. Each block is offered to pc_log_handle and
// forwarded if not taken. A read or write error, a descriptor that is not open or a stop ends the
// loop.
void* pc_2_modem_loop(void*) {
  log_debug_msg("%s()", "pc_2_modem_loop");
  std::vector<uint8_t> buf(kBufSize);
  pub_util_init_thread_signal();
  log_debug_msg("start to forward data from PC to Modem");
  long reads = 0, writes = 0;
  while (!wrp_load(&g_stop_flag) && !pub_util_thread_stop_requested()) {
    int32_t pc = wrp_load(&g_pc_fd);
    if (pc <= 0) break;
    ssize_t n = read(pc, buf.data(), kBufSize);
    if (++reads % 50 == 0) log_debug_msg("read %ld times from PC\n", reads);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_debug_msg("sys call: %s() failed! errno = %d", "read", errno);
      ELOG_FAIL_LINE(-1);
      break;
    }
    if (n == 0) {
      log_debug_msg("WARNING !");
      log_debug_msg("pc => modem, read empty data");
      // An empty read does not count as the end of the line. The pause keeps the loop from
      // spinning, and a false result from the sleep ends it.
      if (!board::sleep_scaled_ms(200)) break;
      continue;
    }
    // Results other than WRP_ERR_NOT_TAKEN, errors included, mean that the block was meant for the
    // log control, so the modem does not get to see it.
    if (pc_log_handle(buf.data(), static_cast<uint32_t>(n)) != WRP_ERR_NOT_TAKEN) continue;
    if (wrp_load(&g_modem_test_mode) &&
        memmem(buf.data(), static_cast<size_t>(n), "AT+CFUN=0", 9) != nullptr) {
      std::string line(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
      log_debug_msg("1line= %s,is_modemtestmode=%d", line.c_str(), 1);
      // Takes the test network down before the command is passed on. The block is not consumed and
      // still reaches the modem below.
      wrp_network_down();
    }
    int32_t modem = wrp_load(&g_modem_fd);
    if (modem <= 0) {
      ELOG_FAIL_LINE(-1);
      log_debug_msg("invalid fd");
      break;
    }
    ssize_t w;
    do {
      w = write(modem, buf.data(), static_cast<size_t>(n));
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
      log_debug_msg("sys call: %s() failed! errno = %d", "write", errno);
      ELOG_FAIL_LINE(-1);
      break;
    }
    if (w != n) {
      log_debug_msg("WARNING !");
      log_debug_msg("write not completed: to write(%d) != written(%d)", static_cast<int>(n),
                    static_cast<int>(w));
    }
    if (++writes % 100 == 0) log_debug_msg("write %ld times to modem\n", writes);
    wrp_store(&g_pc_spoken, 1u);
  }
  // The devices are closed by the mode's stop once both forwarding threads are joined, so no
  // descriptor is closed while the other thread still reads it.
  log_debug_msg("stop to forward data from PC to Modem");
  // Wakes wrp_start, which then stops the other direction. The slot is left filled on purpose:
  // this thread stays joinable, and stop_thread is what joins it.
  mark_ended();
  return nullptr;
}

// Tells a hang-up from a read that merely returned nothing. The timeout of 0 makes poll report the
// present state without waiting, and POLLHUP is reported whether or not it was requested.
bool modem_hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

// Thread body for the direction from modem to PC. Unlike its counterpart it does not end on a read
// error: it asks for a restart and keeps trying until it is stopped. A failed write to the PC does
// end it.
void* modem_2_pc_loop(void*) {
  log_debug_msg("%s()", "modem_2_pc_loop");
  std::vector<uint8_t> buf(kBufSize + 1);
  pub_util_init_thread_signal();
  log_debug_msg("start to forward data from Modem to PC");
  long reads = 0, writes = 0;
  bool restart_asked = false;
  while (!wrp_load(&g_stop_flag) && !pub_util_thread_stop_requested()) {
    int32_t modem = wrp_load(&g_modem_fd);
    if (modem <= 0) break;
    ssize_t n = read(modem, buf.data(), kBufSize);
    if (++reads % 100 == 0) log_debug_msg("read %ld times from modem\n", reads);
    if (n == 0 && modem_hung_up(modem)) {
      // A pseudo-terminal whose modem side hung up reads as end of file: the same failure as
      // a read error of the modem port.
      n = -1;
      // read returned 0 and set no errno, so a value is supplied here; a leftover EINTR would
      // otherwise send the failure branch down the wrong path.
      errno = EIO;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // The restart is asked once per run of failures; the next read comes 200 ms later, as
      // the ending signal may be ignored (after SIGUSR2) and the loop must not spin.
      if (!restart_asked) {
        log_debug_msg("read failure(errno=%d),  dev(%s), will restart wrp.", errno, g_modem_name);
        send_signal_by_name("kt-wrp-manager", SIGUSR2);
        kill(getpid(), SIGTERM);
        restart_asked = true;
      }
      if (!board::sleep_scaled_ms(200)) break;
      continue;
    }
    // A read without error, even an empty one, ends the run of failures, so a later failure asks
    // for a restart again.
    restart_asked = false;
    // Modem output from before the PC has spoken is discarded, not queued; it takes the same path
    // and the same log text as an empty read.
    if (n == 0 || !wrp_load(&g_pc_spoken)) {
      log_debug_msg("WARNING !");
      log_debug_msg("modem => pc, read empty data");
      if (!board::sleep_scaled_ms(200)) break;
      continue;
    }
    // n is at most 8192, which is the last index of the 8193-byte buffer. The NUL is for
    // wrp_modem_test_report; the write to the PC uses n and does not send it.
    buf[static_cast<size_t>(n)] = 0;
    if (wrp_load(&g_modem_test_mode)) wrp_modem_test_report(reinterpret_cast<const char*>(buf.data()));
    if (usb_write_to_pc(buf.data(), static_cast<uint32_t>(n)) != 0) break;
    if (++writes % 50 == 0) log_debug_msg("write %ld times to PC\n", writes);
  }
  log_debug_msg("stop to forward data from Modem to PC");
  mark_ended();
  return nullptr;
}

// With the pots modem on, the log tty of the serial function is served by /dev/ykn1.
void check_for_pots(char* modem, size_t size) {
  char v[PROPERTY_VALUE_MAX];
  property_get("ro.sys.pots.modem", v, "0");
  if (v[0] != '1') return;
  // Two bytes, so that the single character read below is already a terminated string.
  char num[2] = {0, 0};
  int fd = open("/sys/class/android_usb/f_serial/serial_port_num", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_debug_msg("sys call: %s() failed! errno = %d", "open", errno);
    ELOG_FAIL_LINE(-1);
    return;
  }
  ssize_t n = read(fd, num, 1);
  close(fd);
  if (n != 1) {
    log_debug_msg("sys call: %s() failed! errno = %d", "read", errno);
    ELOG_FAIL_LINE(-1);
    return;
  }
  log_debug_msg("serial_port_num: %s", num);
  // A character that is not a digit counts as 0, which selects the name without a number below.
  int k = num[0] >= '0' && num[0] <= '9' ? num[0] - '0' : 0;
  char tty[40];
  // The port count is turned into the index of the last port: '2' gives /dev/ttylogdata1, '1'
  // gives /dev/ttylogdata0 and '0' gives plain /dev/ttylogdata.
  if (k > 0) snprintf(tty, sizeof(tty), "/dev/ttylogdata%d", k - 1);
  else snprintf(tty, sizeof(tty), "%s", "/dev/ttylogdata");
  // Replaces the name just when the configured device is exactly this tty; a different modem
  // device is kept.
  if (strcmp(modem, tty) == 0) {
    log_debug_msg("ro.sys.pots.modem is on, change \"%s\" to \"%s\"", modem, "/dev/ykn1");
    snprintf(modem, size, "%.9s", "/dev/ykn1");
  }
}

// Runs serial mode from start to end. It waits without limit for the PC device, tries the modem
// device ten times, starts the threads and sleeps until a forwarding thread ends. Returns
// WRP_ERR_PARAM for an empty device name and otherwise 0, also when the set-up failed. at_dev is
// checked for presence and not used further.
int32_t wrp_start(const char* pc_dev, const char* modem_dev, const char* at_dev) {
  log_debug_msg("%s()", "wrp_start");
  wrp_store(&g_stop_flag, 0u);
  if (!pc_dev || !pc_dev[0] || !modem_dev || !modem_dev[0] || !at_dev || !at_dev[0]) {
    ELOG_FAIL_LINE(WRP_ERR_PARAM);
    log_debug_msg("%d, %d, %d, %d, %d, %d", pc_dev != nullptr, pc_dev && pc_dev[0], modem_dev != nullptr,
                  modem_dev && modem_dev[0], at_dev != nullptr, at_dev && at_dev[0]);
    return WRP_ERR_PARAM;
  }
  char modem[50] = {};
  // Copies at most 49 characters into the zeroed array, so the name stays terminated. A private
  // copy is needed because check_for_pots may rewrite it.
  memcpy(modem, modem_dev, strnlen(modem_dev, sizeof(modem) - 1));
  check_for_pots(modem, sizeof(modem));
  // Tested after check_for_pots, so a device name that was changed to /dev/ykn1 does not turn the
  // modem test on.
  if (strcmp(modem, "/dev/ttylogdata") == 0) {
    char v[PROPERTY_VALUE_MAX];
    property_get("persist.sys.modem.autotest", v, "0");
    if (v[0] == '1') {
      wrp_store(&g_modem_test_mode, 1u);
      log_debug_msg("persist.sys.modem.autotest is on is_modemtestmode=%d", 1);
    }
  }
  memcpy(g_modem_name, modem, sizeof(g_modem_name));
  log_debug_msg("begin to check if can: %s <-> %s", pc_dev, modem);
  wrp_store(&g_pc_spoken, 0u);
  // Set before any thread runs, so that an answer to the first command already has a way to the
  // PC.
  g_wrp_pc_writer = usb_write_to_pc;
  int fd;
  while ((fd = open(pc_dev, O_RDWR | O_NOCTTY | O_CLOEXEC)) <= 0) {
    if (fd == 0) close(fd);
    // The wait for the PC device has no limit of its own; a stop raised by the signal thread is
    // what ends it early.
    if (wrp_load(&g_stop_flag)) return 0;
    board::sleep_scaled_ms(1000);
  }
  wrp_store(&g_pc_fd, fd);
  int32_t attr = set_serial_dev_attr(fd);
  log_debug_msg("device(%s) to PC is valid", pc_dev);
  bool ok = attr == 0;
  if (!ok) {
    log_debug_msg("Fail to enable dual-port communication");
  } else {
    log_debug_msg("Successful to enable dual-port communication");
    int mfd = -1;
    // Ten attempts with a pause after each of the first nine, so about nine seconds at normal
    // scale before the set-up counts as failed.
    for (int i = 0; i < 10 && mfd <= 0; ++i) {
      mfd = open(modem, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (mfd <= 0) {
        log_debug_msg("sys call: %s() failed! errno = %d", "open", errno);
        ELOG_FAIL_LINE(-1);
        if (mfd == 0) close(mfd);
        mfd = -1;
        if (i < 9) board::sleep_scaled_ms(1000);
      }
    }
    if (mfd <= 0) {
      ok = false;
    } else {
      wrp_store(&g_modem_fd, mfd);
      log_debug_msg("device(%s) to Modem is valid", modem);
    }
  }
  if (ok) {
    // Comes before the threads start, as the PC reader calls the log-control handlers as soon as
    // it has data.
    pc_log_init();
    int err;
    // Each thread is started only if the one before it started. The PC reader comes last, so both
    // watchers and the opposite direction exist before its first command is read. After a failure,
    // the stops below end whatever had been started.
    if ((err = start_thread(&g_usb_monitor_thread, handle_monitor_usb_loop)) != 0) {
      log_debug_msg("pthread_create() g_monitor_usb_thread_id fail: %d", err);
      ok = false;
    } else if ((err = start_thread(&g_notify_thread, handle_monitor_notify_loop)) != 0) {
      log_debug_msg("pthread_create() handle_monitor_notify_loop fail: %d", err);
      ok = false;
    } else if ((err = start_thread(&g_modem2pc_thread, modem_2_pc_loop)) != 0 ||
               (err = start_thread(&g_pc2modem_thread, pc_2_modem_loop)) != 0) {
      log_debug_msg("pthread_create() fail: %d", err);
      ok = false;
    }
  }
  if (ok) {
    log_debug_msg("start to forward data between PC and Modem");
    wait_ended();
    log_debug_msg("stop to forward data between PC and Modem");
  }
  // Also reached after a failed set-up: stop_thread returns at once for an empty slot, and
  // close_devices skips descriptors that are 0.
  stop_thread(&g_pc2modem_thread);
  stop_thread(&g_modem2pc_thread);
  board::sleep_scaled_ms(1000);
  close_devices();
  stop_thread(&g_notify_thread);
  // Still needed after the stops above, as it closes the log channels and ends the USB watcher. If
  // the signal thread is already inside it, this call waits for that run to finish.
  wrp_stop();
  return 0;
}

// ---- Socket mode ---------------------------------------------------------------------------

// The socket faces the LAN only: it is bound to the address of the board's LAN bridge, as
// nothing on it checks who the PC is.
const char kLanBridge[] = "br0";

// The listening socket (UDP answers go out on it), the TCP connection and the peer address
// are shared between the downlink worker's writes and the receive thread's close: one lock.
std::mutex g_link_mu;
int32_t g_listen_fd = -1;
int32_t g_conn_fd = -1;
// Destination of UDP answers. It starts as the configured address and is replaced by the sender of
// each datagram received, so answers follow the PC that spoke last.
sockaddr_in g_peer{};
pthread_t g_socket_thread = 0;

// One send attempt under the lock. -> bytes sent or -1 (errno set); *fd_out the descriptor.
ssize_t send_attempt(bool tcp, const uint8_t* data, uint32_t len, int32_t* fd_out) {
  // Held during the send itself, so the receive thread cannot close the descriptor and have its
  // number reused midway. It is released between attempts, which lets a close or a new connection
  // come in.
  std::lock_guard<std::mutex> lk(g_link_mu);
  int32_t fd = tcp ? g_conn_fd : g_listen_fd;
  *fd_out = fd;
  if (fd < 0) {
    errno = ENOTCONN;
    return -1;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
  // could end the process.
  if (tcp) return send(fd, data, len, MSG_NOSIGNAL);
  return sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&g_peer), sizeof(g_peer));
}

// Write path towards the PC in socket mode. Returns 0 once all bytes are sent or when the input is
// empty, and -1 when bytes are left over after the last attempt.
int32_t socket_write_to_pc(const uint8_t* data, uint32_t len) {
  if (!data || len == 0) {
    ELOG_FAIL_LINE(WRP_ERR_PARAM);
    log_debug_msg("%d, %d", data == nullptr, static_cast<int>(len));
    return 0;
  }
  bool tcp = g_wrp_cfg.m_ip_type == 1;
  int32_t fd;
  {
    std::lock_guard<std::mutex> lk(g_link_mu);
    fd = tcp ? g_conn_fd : g_listen_fd;
  }
  // Just logged, not returned: a PC may connect while the attempts below run, and each attempt
  // looks up the descriptor again.
  if (fd < 0) {
    elog_engine_log("FILE-%s, LINE-%d, FUNC-%s(), error_code=%d, errno=%d", __FILE__, __LINE__,
                    "send_to_socket", -1, errno);
    log_debug_msg("%d", fd);
  }
  uint32_t done = 0;
  // Errors and partial sends share the 100 attempts. With len 1000 and a first send of 600, the
  // second attempt offers the 400 bytes from offset 600. The 99 pauses of 10 ms add up to about a
  // second, plus the time that the sends themselves block.
  for (int attempt = 0; attempt < 100 && done < len; ++attempt) {
    if (attempt > 0) usleep(10000);
    ssize_t n = send_attempt(tcp, data + done, len - done, &fd);
    if (n < 0) {
      int err = errno;
      log_debug_msg("write to socket device failure error:%d-%s. fd:%d.", err, strerror(err), fd);
      continue;
    }
    done += static_cast<uint32_t>(n);
  }
  if (done == len && fd >= 0) return 0;
  if (done < len) {
    log_debug_msg("write to socket device failure (timeout) len_tmp:%d, fd:%d.", static_cast<int>(len - done), fd);
  }
  int err = errno;
  log_debug_msg("send_to_socket error:%d-%s", err, strerror(err));
  return -1;
}

// The IPv4 address of the LAN bridge. -> false (errno set) when it has none.
bool lan_address(in_addr* out) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  board::UniqueFd sock(s);
  // The socket serves just as a handle for the interface query; nothing is sent on it.
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", kLanBridge);
  if (ioctl(s, SIOCGIFADDR, &ifr) != 0) return false;
  *out = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
  return true;
}

// Creates the socket for the configured protocol and publishes it in g_listen_fd once every step
// has succeeded. Until then the UniqueFd owns it, so each early return closes it.
int32_t wrp_create_socket() {
  log_debug_msg("%s()", "wrp_create_socket");
  bool tcp = g_wrp_cfg.m_ip_type == 1;
  int s = tcp ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)
              : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) {
    int err = errno;
    log_debug_msg("create receive socket error:%d-%s \n", err, strerror(err));
    return ELOG_ERR_DEVICE;
  }
  board::UniqueFd sock(s);
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    int err = errno;
    log_debug_msg("setsockopt for receive socket error:%d-%s \n", err, strerror(err));
    return ELOG_ERR_DEVICE;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_wrp_cfg.m_ip_port));
  // Without a bridge address the set-up fails; falling back to the wildcard address would open the
  // port on the other interfaces too.
  if (!lan_address(&a.sin_addr)) {
    int err = errno;
    log_debug_msg("no address on the LAN bridge %s:%d-%s \n", kLanBridge, err, strerror(err));
    return ELOG_ERR_DEVICE;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    int err = errno;
    log_debug_msg("bind for receive socket error:%d-%s \n", err, strerror(err));
    return ELOG_ERR_DEVICE;
  }
  if (tcp && listen(s, 5) != 0) {
    int err = errno;
    log_debug_msg("listen for receive socket error:%d-%s.", err, strerror(err));
    return ELOG_ERR_DEVICE;
  }
  std::lock_guard<std::mutex> lk(g_link_mu);
  g_peer = sockaddr_in{};
  g_peer.sin_family = AF_INET;
  g_peer.sin_port = htons(static_cast<uint16_t>(g_wrp_cfg.m_ip_port));
  // Already in network byte order, so it is stored without htonl, while the port needs htons.
  g_peer.sin_addr.s_addr = g_wrp_cfg.m_ip_addr_n;
  // Hands ownership to g_listen_fd; without release the destructor of sock would close the
  // published descriptor on return.
  g_listen_fd = sock.release();
  return 0;
}

// Receive handling of one read of n bytes on descriptor fd. -> 0 to go on; non-zero ends the
// connection (*closed: the PC closed it and its channel is already closed).
int32_t treat_received(int fd, const uint8_t* data, ssize_t n, bool* closed) {
  const wrp_config_st& c = g_wrp_cfg;
  if (n > 0) {
    int32_t r = pc_log_handle_for_socket(data, static_cast<uint32_t>(n), c.m_pc_log_type, c.m_dev_modem_bridge_a,
                                         static_cast<uint32_t>(strnlen(c.m_dev_modem_bridge_a, sizeof(c.m_dev_modem_bridge_a))));
    if (r != 0) {
      log_debug_msg("pc_log_handle_for_socket return error. index:%d, len:%d ret_val:%d, new_fd:%d.",
                    c.m_pc_log_type, static_cast<int>(n), r, fd);
    }
    // A non-zero result makes the TCP loop drop the connection. The UDP loop ignores it, as it has
    // no connection to end.
    return r;
  }
  if (c.m_ip_type == 1) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    // A zero-length read on TCP normally means that the PC closed its side, which moves the state
    // from ESTABLISHED to CLOSE_WAIT. Receiving goes on just if the kernel still reports
    // ESTABLISHED.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED) {
      log_debug_msg("WARNING !");
      log_debug_msg("socket closed!");
      *closed = true;
      // The channel is closed here, and *closed keeps tcp_receive_loop from closing it a second
      // time.
      if (wrp_close_pc_log(c.m_pc_log_type) != 0) {
        log_debug_msg("wrp_close_pc_log return error. index:%d.", c.m_pc_log_type);
      }
      return WRP_ERR_FAIL;
    }
    log_debug_msg("WARNING !");
    log_debug_msg("receive socket data error,continue recieve!");
  } else {
    log_debug_msg("WARNING !");
    log_debug_msg("receive socket data empty,continue recieve!");
  }
  board::sleep_scaled_ms(200);
  return 0;
}

// Serves datagrams from whichever PC sends them until a receive error or a stop. An empty datagram
// is valid in UDP and merely causes a short pause.
void udp_receive_loop(int ls, std::vector<uint8_t>& buf) {
  while (!wrp_load(&g_stop_flag) && !pub_util_thread_stop_requested()) {
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(ls, buf.data(), kBufSize, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      log_debug_msg("recvfrom error:%d-%s \n", err, strerror(err));
      break;
    }
    {
      std::lock_guard<std::mutex> lk(g_link_mu);
      // Updated before the datagram is handled, so that answers written during the handling
      // already go to its sender.
      g_peer = from;
    }
    bool closed = false;
    treat_received(ls, buf.data(), n, &closed);
  }
}

// Serves one PC after another: a connection ends when the PC closes it, on a read error
// (a reset) or on a failed log-control result; its channel is closed with it and the next PC
// is accepted.
void tcp_receive_loop(int ls, std::vector<uint8_t>& buf) {
  const int32_t index = g_wrp_cfg.m_pc_log_type;
  while (!wrp_load(&g_stop_flag) && !pub_util_thread_stop_requested()) {
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    int c = accept4(ls, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno != EINTR) {
        int err = errno;
        log_debug_msg("can't listen client connect request. error:%d-%s \n", err, strerror(err));
      }
      // A failed accept does not end the loop: the error is logged unless it was an interruption,
      // and the stop conditions are tested before the next try.
      continue;
    }
    // A PC that stops reading holds a downlink write for at most a second per attempt.
    timeval tv{1, 0};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    log_debug_msg("connection from %s,port %d,socket %d\n", ip, ntohs(from.sin_port), c);
    {
      std::lock_guard<std::mutex> lk(g_link_mu);
      // Published before the first recv, so that the answer to the first command finds the
      // connection.
      g_conn_fd = c;
    }
    bool closed = false;
    while (!pub_util_thread_stop_requested()) {
      ssize_t n = recv(c, buf.data(), kBufSize, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        log_debug_msg("recvfrom error:%d-%s \n", err, strerror(err));
        break;
      }
      if (treat_received(c, buf.data(), n, &closed) != 0) break;
    }
    if (pub_util_thread_stop_requested()) break;  // the stop closes channels and sockets
    if (!closed && wrp_close_pc_log(index) != 0) {
      log_debug_msg("wrp_close_pc_log return error. index:%d.", index);
    }
    // Unpublishing and closing happen under one lock, so send_attempt sees either the open
    // connection or -1, not a closed number.
    std::lock_guard<std::mutex> lk(g_link_mu);
    if (g_conn_fd == c) g_conn_fd = -1;
    close(c);
  }
}

// Thread body of socket mode; runs the loop for the configured protocol. It can work with a copy
// of the listening descriptor, since the stop closes that one after the thread has been stopped.
void* pc_2_modem_socket_loop(void*) {
  log_debug_msg("%s()", "pc_2_modem_socket_loop");
  pub_util_init_thread_signal();
  int ls;
  {
    std::lock_guard<std::mutex> lk(g_link_mu);
    ls = g_listen_fd;
  }
  if (ls < 0) {
    ELOG_FAIL_LINE(-1);
    log_debug_msg("%d", ls);
    mark_ended();
    return nullptr;
  }
  log_debug_msg("start to forward data from PC to Modem through socket.");
  std::vector<uint8_t> buf(kBufSize);
  if (g_wrp_cfg.m_ip_type == 1) tcp_receive_loop(ls, buf);
  else udp_receive_loop(ls, buf);
  log_debug_msg("stop to forward data from PC to Modem through socket.");
  // The thread leaves its slot when its loop ends by itself. If a stop ended the loop, the slot is
  // already empty and the stopper joins.
  leave_slot(&g_socket_thread);
  mark_ended();
  return nullptr;
}

// Body of the socket-mode stop, run through g_stop_once. The receive thread is stopped before the
// sockets are closed, because it uses both descriptors without the lock while it blocks in accept
// or recv.
void wrp_socket_stop_once() {
  log_debug_msg("%s()", "wrp_socket_stop");
  wrp_store(&g_stop_flag, 1u);
  wrp_close_all_pc_log();
  stop_thread(&g_socket_thread);
  {
    std::lock_guard<std::mutex> lk(g_link_mu);
    if (g_listen_fd >= 0) close(g_listen_fd);
    if (g_conn_fd >= 0) close(g_conn_fd);
    g_listen_fd = g_conn_fd = -1;
  }
  log_debug_msg("wrp_socket_stop exit.");
}

// Shares g_stop_once with wrp_stop, which is enough because a process runs just one of the two
// modes. A later caller waits until the first has finished.
void wrp_socket_stop() { std::call_once(g_stop_once, wrp_socket_stop_once); }

// Starts socket mode. It returns 0 when a step fails, after stopping what had been started; on
// success it does not return, and the process ends through _exit in signal_treatment.
int32_t wrp_socket_start() {
  log_debug_msg("%s()", "wrp_socket_start");
  wrp_store(&g_stop_flag, 0u);
  pc_log_init();
  g_wrp_pc_writer = socket_write_to_pc;
  int32_t r = wrp_create_socket();
  if (r != 0) {
    log_debug_msg("wrp_create_socket return failure: %d", r);
    wrp_socket_stop();
    return 0;
  }
  log_debug_msg("wrp_create_socket success");
  int err;
  if ((err = start_thread(&g_notify_thread, handle_monitor_notify_loop)) != 0) {
    log_debug_msg("pthread_create() handle_monitor_notify_loop fail: %d", err);
    wrp_socket_stop();
    return 0;
  }
  if ((err = start_thread(&g_socket_thread, pc_2_modem_socket_loop)) != 0) {
    ELOG_FAIL_LINE(err);
    log_debug_msg("pthread_create() fail: %d", err);
    wrp_socket_stop();
    return 0;
  }
  log_debug_msg("start to forward data between PC and Modem");
  // The listening socket stays open until the agent is stopped by a signal; the receive
  // thread ending does not close it.
  for (;;) pause();
}

// ---- Signals -------------------------------------------------------------------------------

void signal_treatment(const board::SignalInfo& info) {
  log_debug_msg("%s()", "signal_treatment");
  log_debug_msg("receive signal: %d - %s", info.signo, pub_util_get_signal_name(static_cast<uint32_t>(info.signo)));
  // From the first signal on, the four signals are ignored.
  if (__atomic_exchange_n(&g_signals_ignored, 1u, __ATOMIC_ACQ_REL) != 0) return;
  log_debug_msg("receive signal: %d", info.signo);
  if (info.signo == SIGUSR2) {
    log_debug_msg("%s()", "elog_signal_treatment");
    // SIGUSR2 releases the log engine and leaves the process running. As the latch above is now
    // set, a SIGTERM that comes later no longer ends the process through this handler.
    elog_deinit();
    return;
  }
  if (__atomic_exchange_n(&g_stopping, 1u, __ATOMIC_ACQ_REL) != 0) return;
  // Socket mode stops its receive thread too before the channels go.
  if (g_wrp_cfg.m_pc_dev_kind == 1) wrp_stop();
  else wrp_socket_stop();
  log_debug_msg("exit(): FILE: %s, LINE: %d \n", "signal_treatment", 167);
  fflush(stdout);
  _exit(0);
}

}  // namespace

// Picks the mode and runs it on the main thread. Help output, a rejected configuration and a
// finished mode all end with exit status 0.
int main(int argc, char** argv) {
  board::keep_std_fds_open();
  g_elog_engine_tag = kProgram;
  log_debug_msg("start %s: %s, build %s %s", kProgram, kVersion, __DATE__, __TIME__);
  log_debug_msg("PID of kt-qsv-wrp: %d. argv2:%s.", getpid(), argc > 2 ? argv[2] : "");
  board::SignalThread signals;
  // Started before the configuration is read and before any wait for a device, so a signal can
  // already end the process while wrp_start is still waiting for the PC side.
  signals.start({SIGINT, SIGTERM, SIGQUIT, SIGUSR2}, signal_treatment);
  wrp_config_st& c = g_wrp_cfg;
  wrp_cfg_defaults(&c);
  // Without options the defaults stay in force. A non-zero result means that the usage text was
  // printed and there is nothing to run.
  if (argc > 1 && wrp_cfg_parse(&c, argc, argv) != 0) _exit(0);
  wrp_cfg_print(&c);
  if (wrp_cfg_check(&c) != 0) _exit(0);
  pub_util_raise_process_priority();
  // Kind 1 is serial mode and other kinds are socket mode, the same test that signal_treatment
  // uses to pick the matching stop.
  int32_t r = c.m_pc_dev_kind == 1 ? wrp_start(c.m_dev_pc_a, c.m_dev_modem_a, c.m_dev_at_a) : wrp_socket_start();
  if (r == 0) log_debug_msg("wrp exit.");
  fflush(stdout);
  _exit(0);
}
