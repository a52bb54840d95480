// kt-elog: captures the modem's hls, phy0, phy1 and pfm log channels into event-log files,
// hands the channels to a PC log agent on request, and stops (and has init restart it) when
// the AT channel daemon restarts. Each run ends with one exit-status broadcast.
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include <string>
#include <vector>

#include "board/board_rt.h"
#include "dump/dump_log.h"
#include "dump_util.h"
#include "elog/elog_cfg.h"
#include "elog/elog_engine.h"
#include "elog/elog_file.h"
#include "support/pub_util.h"
#include "elog_messages.h"
#include "tavd/notify.h"

// Runs one capture session as a daemon. main takes the pid-file lock, starts signal handling,
// reads the configuration, starts the capture and then only waits. Two listener threads wait for a
// hand-over request or a process notice, and either can end the session by sending SIGTERM to its
// own process, so a running capture is torn down through signal_treatment. g_start_lock keeps that
// teardown from running beside the start, g_stop_flag ends the listener loops, and g_status_sent
// lets just the first exit status out. The process leaves through _exit once capture has been
// attempted.
extern "C" const char g_dump_log_tag[] = "kt-elog";

namespace {

const char kVersion[] = "kt-elog v1.0.4 2016-2-1";
const char kPidFile[] = "/tmp/kt-elog.pid";
const char kSocketPath[] = "/tmp/UNIX.elog.domain";
const char kExitAction[] = "android.intent.action.KT_ELOG_EXIT_STATUS";
const int kClientReadTimeoutS = 3;

// Cleared by kt_elog_start and set by kt_elog_stop. Both listener loops test it before they block
// again; it does not wake a thread that already sits in accept4 or recvmsg, which is why
// stop_listener is needed as well.
uint32_t g_stop_flag = 0;
std::mutex g_start_lock;  // held by the main thread while the capture starts
// Set by the notice listener before it raises SIGTERM and read by restart_check after the
// teardown, so it has to outlive kt_elog_stop; kt_elog_init clears it for a new capture.
uint32_t g_restart_flag = 0;
uint32_t g_stopping = 0;
// While this is 1, main is still in its 120 s wait and has captured nothing, so signal_treatment
// may end the process without a teardown or a status.
uint32_t g_poweron_wait = 0;
uint32_t g_status_sent = 0;
elog_timer_slot g_exit_timer = -1;
// In both thread slots 0 means empty. Whoever swaps the id for 0 takes over the duty to release
// the thread: the thread detaches itself, or stop_listener ends it.
pthread_t g_notify_thread = 0;
pthread_t g_socket_thread = 0;
char g_log_path_opt[160];
char g_cfg_path_opt[160];

template <class T>
T load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// For log lines only. run_bounded passes each argument as a string of its own, so spaces inside
// one need no quoting there.
std::string join(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs a platform tool without a shell and waits for it, at most timeout_ms (then it is
// killed): init ends whatever is left in the service's process group when the service ends,
// so a broadcast must be done before the process leaves.
int run_bounded(const std::vector<std::string>& argv, int timeout_ms) {
  // The pointers borrow the strings in argv, and execvp needs the closing nullptr. The array is
  // built before fork because an allocation in the child of a threaded process could block on a
  // lock that another thread held at the fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp(args[0], args.data());
    // _exit leaves the stdio buffers copied from the parent unflushed and runs no exit handlers;
    // 127 is the shell's customary code for a command that could not be run.
    _exit(127);
  }
  // A pidfd becomes readable when the process ends, so poll can wait for the child with a time
  // limit, which waitpid does not offer.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    board::UniqueFd guard(pfd);
    pollfd p{pfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      log_debug_msg("%s did not end within %d ms", args[0], timeout_ms);
      // The child still has to be reaped below, or it would stay a zombie. One ended by this
      // signal fails WIFEXITED, so the caller gets -1.
      kill(pid, SIGKILL);
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const int kToolTimeoutMs = 3000;

// The exit-status broadcast, at most once per run.
void send_exit_status(int32_t status) {
  // The exchange returns the old value, so of several callers on different threads exactly one
  // sees 0 and goes on. Example: hand_over sends 103, its SIGTERM then leads to
  // send_exit_status(0), which finds 1 here and returns, so 103 stands.
  if (__atomic_exchange_n(&g_status_sent, 1u, __ATOMIC_ACQ_REL) != 0) return;
  std::vector<std::string> argv = {"am", "broadcast", "-a", kExitAction, "--ei", "Status",
                                   std::to_string(status)};
  log_debug_msg("system cmd:%s", join(argv).c_str());
  run_bounded(argv, kToolTimeoutMs);
}

void media_scan(const char* folder) {
  if (!folder || !folder[0]) {
    log_debug_msg("log_path_a is NULL.");
    return;
  }
  log_debug_msg("parent log_path:%s.", folder);
  if (access(folder, F_OK) != 0) return;
  std::vector<std::string> argv = {"am", "broadcast", "-a", "android.intent.action.MEDIA_SCANNER_SCAN_FILE",
                                   "-d", std::string("file://") + folder};
  int ret = run_bounded(argv, kToolTimeoutMs);
  log_debug_msg("broad MEDIA_SCANNER_SCAN_FILE: %s, return:%d.", join(argv).c_str(), ret);
}

void restart_check() {
  if (!load(&g_restart_flag)) return;
  board::sleep_scaled_ms(3000);
  // ctl.restart asks init to stop and start the service, which ends this process too. Both callers
  // therefore do this last, when nothing is left to save.
  int ret = property_set("ctl.restart", "kt-elog");
  log_debug_msg("restart kt-elog: %s", ret == 0 ? "ok" : "fail");
}

// kt_elog_init sets this mark from the configuration, and the loops that open, start, stop or hand
// over channels test it to pass over the others. The index is not checked here.
bool captured(uint32_t i) { return g_elog_treat[i].catching != 0; }

// ---- Engine callbacks ----------------------------------------------------------------------

// The hls access is asked again (with the next access code) after a cause-2 confirmation.
// That request waits for its own confirmation, which the hls downlink worker parses, so the
// retries run on a thread of their own, one after the other.
std::mutex g_retry_lock;
// This handle, the two marks and the count below are read and written under g_retry_lock.
pthread_t g_retry_thread = 0;
bool g_retry_closed = false;
bool g_retry_running = false;
uint32_t g_retry_pending = 0;

void* hls_retry_loop(void*) {
  pub_util_init_thread_signal();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_retry_lock);
      // Seeing no work and clearing g_retry_running happen under one lock. So msg_treat either
      // finds a running thread that will still see its request, or finds false and starts a new
      // thread; no request is lost between the two.
      if (g_retry_pending == 0 || g_retry_closed || pub_util_thread_stop_requested()) {
        g_retry_running = false;
        return nullptr;
      }
      --g_retry_pending;
    }
    // Called without the lock, so msg_treat can count further requests meanwhile and does not hold
    // up the worker that has to parse the confirmation awaited here.
    if (elog_start_modem(ELOG_HLS) != 0) {
      log_debug_msg("start_modem return failure");
    } else {
      log_debug_msg("start_modem_ex success. \n");
    }
  }
}

int32_t msg_treat(uint32_t index, uint32_t event) {
  if (index >= 5) {
    log_debug_msg("invalid parameter: type_id%d", static_cast<int>(index));
    return -101;
  }
  if (event != 8 || !captured(ELOG_HLS)) return 0;
  std::lock_guard<std::mutex> lock(g_retry_lock);
  if (g_retry_closed) return 0;
  // Requests are counted, not merged. Example: two events 8 arriving during a retry raise the
  // count to 2, and the running thread then makes two more requests, one by one.
  ++g_retry_pending;
  // Once this is false the old thread has given up the lock for the last time, so the join below
  // cannot deadlock although the lock is held here.
  if (g_retry_running) return 0;
  // The thread of earlier retries has finished: it is joined before the next one starts.
  if (g_retry_thread) pthread_join(g_retry_thread, nullptr);
  g_retry_thread = 0;
  pthread_t t;
  if (board::create_thread(&t, hls_retry_loop, nullptr) != 0) {
    // No thread will serve these requests; left standing, they would be added to the retries of
    // the next event.
    g_retry_pending = 0;
    return 50;
  }
  g_retry_running = true;
  g_retry_thread = t;
  return 0;
}

// No retry starts after this; one under way is ended and joined.
void stop_hls_retry() {
  pthread_t t;
  {
    std::lock_guard<std::mutex> lock(g_retry_lock);
    g_retry_closed = true;
    // The handle is taken under the lock but the thread is ended outside it, because the loop
    // needs the lock once more to clear g_retry_running before it returns.
    t = g_retry_thread;
    g_retry_thread = 0;
  }
  if (t) pub_util_kill_thread(&t);
}

int32_t notify_service() { return 0; }

// ---- Capture -------------------------------------------------------------------------------

void kt_elog_init() {
  // Turns the open options into catching marks and filter names and registers the callbacks.
  // kt_elog_start needs this done before it opens files and devices, since it picks the channels
  // by those marks.
  const elog_cfg_st& c = g_elog_cfg;
  elog_treat_reset();
  elog_pc_log_list_reset();
  if (c.open_pf) log_debug_msg("pf-filter is not supported now.");
  if (c.open_hls) {
    elog_set_filter_name(ELOG_HLS, c.filter_hls, sizeof(c.filter_hls));
    elog_set_hls_print(c.hl_print);
    g_elog_treat[ELOG_HLS].catching = 1;
  }
  if (c.open_l1) {
    elog_set_filter_name(ELOG_PHY0, c.filter_l1, sizeof(c.filter_l1));
    g_elog_treat[ELOG_PHY0].catching = 1;
  }
  if (c.open_l2) {
    elog_set_filter_name(ELOG_PHY1, c.filter_l2, sizeof(c.filter_l2));
    g_elog_treat[ELOG_PHY1].catching = 1;
  }
  if (c.open_pfm) {
    if (c.output_pf_bin == 1) elog_pf_special_reset();
    elog_set_filter_name(ELOG_PFM, c.filter_pfm, sizeof(c.filter_pfm));
    g_elog_treat[ELOG_PFM].catching = 1;
  }
  elog_reg_downlink_handle_func(save_downlink_data);
  reg_handle_func(update_header_file_timestamp, msg_treat, write_up_data, notify_service);
  elog_set_catch_mode(2);
  __atomic_store_n(&g_restart_flag, 0u, __ATOMIC_RELEASE);
  log_debug_msg("kt_elog_init end");
}

void hand_over() {
  log_debug_msg("pc-log is prior  will exit elog");
  for (uint32_t i = 0; i < ELOG_CHANNELS; ++i) {
    if (captured(i)) close_elog_device(i);
  }
  send_exit_status(103);
  log_debug_msg("pid:%d.", getpid());
  kill(getpid(), SIGTERM);
}

// A listener that ends by itself: nobody joins it any more.
void leave_listener(pthread_t* slot) {
  pthread_t self = pthread_self();
  // The swap succeeds only while the slot still holds this thread's own id. If stop_listener
  // emptied it first, the thread must not detach, because it is about to be joined.
  if (__atomic_compare_exchange_n(slot, &self, static_cast<pthread_t>(0), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    pthread_detach(self);
  }
}

// Stops a listener: it is taken out of its slot first, so one that ends by itself meanwhile
// stays joinable instead of detaching under the join. One that left first is detached.
void stop_listener(pthread_t* slot) {
  pthread_t t = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  // A failed exchange overwrites t with what the slot holds now, so t may be used only after
  // success.
  if (t != 0 && __atomic_compare_exchange_n(slot, &t, static_cast<pthread_t>(0), false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    pub_util_kill_thread(&t);
}

// Peers allowed on the event-log socket and as senders of the restart notice.
bool peer_allowed(uid_t uid) { return uid == 0 || uid == 1000 || uid == 1001; }

int monitor_pc_log_start_event() {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int err = errno;
    log_debug_msg("can't create communication socket! error: %d - %s", err, strerror(err));
    return -1;
  }
  board::UniqueFd sock(s);
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(kSocketPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kSocketPath);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    log_debug_msg("can't bind local sockaddr! error: %d - %s", err, strerror(err));
    return -1;
  }
  // bind creates the file with a mode that depends on the umask. This fixes it to owner and group,
  // and every client that connects still has to pass the uid check below.
  chmod(kSocketPath, 0660);
  if (listen(s, 1) != 0) {
    int err = errno;
    log_debug_msg("can't listen client connect request! error: %d - %s", err, strerror(err));
    unlink(kSocketPath);
    return -1;
  }
  int result = 0;
  // Clients are served one after the other on this thread, and each gets one read. Text without
  // the hand-over word just leads to the next accept4.
  while (!load(&g_stop_flag) && !pub_util_thread_stop_requested()) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      log_debug_msg("can't listen client connect request! error: %d - %s", err, strerror(err));
      result = -1;
      break;
    }
    board::UniqueFd conn(c);
    // A client that writes nothing is dropped after the read time-out.
    timeval tv{kClientReadTimeoutS, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    printf("received a connection\n");
    log_debug_msg("received a connection.");
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel records these credentials at connect, so the uid does not depend on what the
    // client writes. On refusal the continue destroys conn, which closes the connection.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peer_allowed(cred.uid)) {
      log_debug_msg("refused a client of uid %d.", static_cast<int>(cred.uid));
      continue;
    }
    char buf[ELOG_CLIENT_MSG_MAX + 1];
    ssize_t n;
    do {
      n = read(c, buf, ELOG_CLIENT_MSG_MAX);
    } while (n < 0 && errno == EINTR && !pub_util_thread_stop_requested());
    size_t text_len = 0;
    // A read that failed or timed out comes in as n = -1 and turns into an empty text with result
    // 0, so a silent client costs at most the time-out and the loop goes on.
    int handover = elog_client_message(buf, n, &text_len);
    log_debug_msg("Message from client (%d) :%s.", static_cast<int>(text_len), buf);
    if (handover) {
      result = 1;
      break;
    }
  }
  unlink(kSocketPath);
  return result;
}

void* handle_monitor_pc_log_start_loop(void*) {
  pub_util_init_thread_signal();
  int ret = monitor_pc_log_start_event();
  log_debug_msg("monitor_pc_log_start_event return:[%d]", ret);
  if (pub_util_thread_stop_requested()) return nullptr;  // the capture stop joins this thread
  // The slot is emptied before SIGTERM is raised. Otherwise kt_elog_stop could end and join this
  // thread while it is still busy in hand_over with the status broadcast.
  leave_listener(&g_socket_thread);
  if (ret == 1) {
    hand_over();
  } else {
    // Unlike the notice listener, this one also ends the session on failure: a socket that cannot
    // be set up or an accept4 error gives -1 and comes here.
    kill(getpid(), SIGTERM);
  }
  return nullptr;
}

int monitor_process_notify_event() {
  // Blocks until a notice decides the result: 1 for a hand-over, 2 for a restart of the daemon, 0
  // for a dump; -1 means an error or a requested stop. The caller acts on 1 and 2, while after 0
  // and -1 just this thread ends and the capture goes on.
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
    log_debug_msg("send_process_notify setsockopt for send socket error:%d-%s \n", err, strerror(err));
  }
  // Makes the kernel attach the sender's credentials to each datagram. Without it no
  // SCM_CREDENTIALS message would arrive and the check below would drop every notice.
  setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Netlink port ids are unique per protocol, so another socket of this protocol bound with the
  // process id would be refused.
  addr.nl_pid = static_cast<uint32_t>(getpid());
  addr.nl_groups = TAV_NOTIFY_GROUP;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    log_debug_msg("call bind error: %d - %s", err, strerror(err));
    return -1;
  }
  std::vector<uint8_t> buf(TAV_NOTIFY_MSG_MAX);
  while (!load(&g_stop_flag) && !pub_util_thread_stop_requested()) {
    log_debug_msg("will call recvmsg.");
    iovec iov{buf.data(), buf.size()};
    char control[CMSG_SPACE(sizeof(ucred))];
    // recvmsg writes the received sizes back into the header, msg_controllen among them, so the
    // header is built anew for each datagram.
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
    // A datagram without credentials is treated like one from a refused uid.
    if (!cred || !peer_allowed(cred->uid)) {
      log_debug_msg("ignored a notice from uid %d.", cred ? static_cast<int>(cred->uid) : -1);
      continue;
    }
    std::string text;
    int event = elog_notice_event(buf.data(), static_cast<size_t>(n), &text);
    log_debug_msg("%s", text.c_str());
    // Separates two kinds of ELOG_NOTICE_NONE. Text without the prefix is not meant for this
    // listener and is skipped; a prefixed notice with an unknown word goes on to the last log
    // line. Both keep the loop running.
    if (event == ELOG_NOTICE_NONE && text.find(TAV_NOTIFY_PREFIX) == std::string::npos) continue;
    if (event == ELOG_NOTICE_PLOG_START) {
      log_debug_msg("monitor_process_notify_event get pc-log start event");
      return 1;
    }
    if (event == ELOG_NOTICE_DUMP) {
      log_debug_msg("monitor_process_notify_event get dump event");
      return 0;
    }
    if (event == ELOG_NOTICE_TAVD_RESTART) {
      log_debug_msg("monitor_process_notify_event get tavd-restart event");
      return 2;
    }
    log_debug_msg("monitor_process_notify_event get other event");
  }
  return -1;
}

void* handle_monitor_notify_loop(void*) {
  pub_util_init_thread_signal();
  int ret = monitor_process_notify_event();
  log_debug_msg("monitor_process_notify_event return:[%d]", ret);
  if (pub_util_thread_stop_requested()) return nullptr;
  leave_listener(&g_notify_thread);
  if (ret == 1) {
    hand_over();
  } else if (ret == 2) {
    log_debug_msg("tavd restart  will restart kt-elog");
    // The order counts: 105 goes out before the SIGTERM, whose handler would otherwise send 0
    // first, and g_restart_flag is set before it so that restart_check finds it after the stop.
    send_exit_status(105);
    elog_set_modem_restarting(1);
    __atomic_store_n(&g_restart_flag, 1u, __ATOMIC_RELEASE);
    kill(getpid(), SIGTERM);
  }
  return nullptr;
}

void kt_elog_stop() {
  // Producers are ended before the things they write to: retries, channel access, engine,
  // listeners, frame output, and the files last. main also calls this after a failed start, so
  // each step has to cope with channels and threads that never came up.
  log_debug_msg("begin kt_elog_stop.");
  // Test hook: a stop that never ends, to show the exit timer.
  if (getenv("KT_ELOG_TEST_HANG_STOP")) {
    for (;;) pause();
  }
  __atomic_store_n(&g_stop_flag, 1u, __ATOMIC_RELEASE);
  log_debug_msg("begin kt_elog_deinit.");
  // Goes first because a late retry would request hls access again after the release sent in the
  // loop below.
  stop_hls_retry();
  for (uint32_t i = 0; i < ELOG_CHANNELS; ++i) {
    if (captured(i) && elog_stop_modem(i) == 0) {
      log_debug_msg("stop_modem_ex success. \n");
      // The release is sent: closing the channel below does not send it a second time.
      __atomic_store_n(&listPcLog[i].is_rcv_release_req, 1u, __ATOMIC_RELEASE);
    }
  }
  log_debug_msg("stop_modem success. \n");
  elog_deinit();
  log_debug_msg(" kt_elog_deinit 111.");
  stop_listener(&g_notify_thread);
  stop_listener(&g_socket_thread);
  log_debug_msg(" kt_elog_deinit 222.");
  // The protocol-frame thread writes the pfm files: it ends before they are closed.
  elog_pf_output_stop();
  for (uint32_t i = 0; i < ELOG_CHANNELS; ++i) elog_close_channel_files(i);
  log_debug_msg(" kt_elog_deinit 333.");
  log_debug_msg("kt_elog_deinit end");
  // Comes after the files are closed, so the scanner does not meet files that are still being
  // written.
  media_scan(g_elog_cfg.scan_path);
  log_debug_msg("end kt_elog_stop.");
}

int32_t kt_elog_start() {
  // Each stage runs only while status is 0, so the first failure decides the code that is
  // broadcast and returned. What earlier stages opened is not undone here; main calls kt_elog_stop
  // for that.
  const elog_cfg_st& c = g_elog_cfg;
  __atomic_store_n(&g_stop_flag, 0u, __ATOMIC_RELEASE);
  kt_elog_init();
  elog_reset_save_count();
  int32_t status = 0;
  DIR* dir = opendir(c.m_log_path_a);
  if (!dir) {
    int err = errno;
    log_debug_msg("fail to open dir(%s). %d - %s.", c.m_log_path_a, err, strerror(err));
    status = 104;
  } else {
    // readdir returns nullptr both at the end and on an error, and only errno tells them apart, so
    // it has to be 0 before the loop.
    errno = 0;
    struct dirent* e;
    bool content = false;
    while ((e = readdir(dir)) != nullptr) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      log_debug_msg(e->d_type == DT_DIR ? "the dir name is :%s." : "the file name is :%s.", e->d_name);
      content = true;
      // One entry besides the two dot names is enough to decide for the backup.
      break;
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    closedir(dir);
    if (!e && err != 0) {
      log_debug_msg("fail to read dir(%s). %d - %s.", c.m_log_path_a, err, strerror(err));
      status = 104;
    } else if (content) {
      backup_log_folder();
    } else {
      log_debug_msg("the dir(%s) has not content.", c.m_log_path_a);
    }
  }
  if (!status && mkdirRecursiveEx(c.m_log_path_a) != 0) {
    log_debug_msg("open output file failure");
    status = 104;
  }
  if (!status) {
    elog_fs_info_st info;
    long ret = check_free_space(c.m_log_path_a, &info);
    log_debug_msg("kt_elog_start=>check_free_space end %ld\r\n", ret);
    // A result of -120 has a status of its own, 90; any other failure is reported as 200.
    if (ret == -120) status = 90;
    else if (ret != 0) status = 200;
  }
  if (!status) {
    log_debug_msg("open_output_file begin.");
    int32_t ret = 0;
    for (uint32_t i = 0; i < ELOG_CHANNELS && ret == 0; ++i) {
      if (captured(i)) ret = elog_open_channel_files(i);
    }
    log_debug_msg("open_output_file end ret_val:%d\r\n", ret);
    if (ret != 0) {
      log_debug_msg("open output file failure");
      status = 41;
    }
  }
  if (!status) {
    elog_dev_info_st names{};
    // names starts zeroed and each copy stops one byte short of its field, so all four names stay
    // NUL-terminated; a longer source loses its tail.
    memcpy(names.trace, c.channel_trace, strnlen(c.channel_trace, sizeof(names.trace) - 1));
    memcpy(names.tt, c.channel_tt, strnlen(c.channel_tt, sizeof(names.tt) - 1));
    memcpy(names.pl0, c.channel_pl0, strnlen(c.channel_pl0, sizeof(names.pl0) - 1));
    memcpy(names.pl1, c.channel_pl1, strnlen(c.channel_pl1, sizeof(names.pl1) - 1));
    elog_dev_info_reset(&names);
    if (c.open_pfm == 1 && c.output_pf_bin == 1 && elog_pf_output_start() != 0) status = 200;
  }
  if (!status) {
    bool opened = false;
    // All or nothing, in up to ten rounds. If the second captured channel fails, the first is
    // closed again and the later ones are passed to close_elog without having been opened. The
    // whole set is then tried anew after the pause.
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
      opened = true;
      for (uint32_t i = 0; i < ELOG_CHANNELS && opened; ++i) {
        if (captured(i) && open_elog(i) != 0) opened = false;
      }
      if (!opened) {
        for (uint32_t i = 0; i < ELOG_CHANNELS; ++i) {
          if (captured(i)) close_elog(i);
        }
        board::sleep_scaled_ms(1000);
      }
    }
    if (!opened) {
      log_debug_msg("can not open deviceduring 10 seconds");
      status = 101;
    }
  }
  if (!status) {
    log_debug_msg("open_kt_elog success. \n");
    usleep(20);
    log_debug_msg("will start_modem");
    for (uint32_t i = 0; i < ELOG_CHANNELS && !status; ++i) {
      if (!captured(i)) continue;
      if (elog_start_modem(i) != 0) {
        log_debug_msg("start_modem return failure");
        status = 102;
      } else {
        log_debug_msg("start_modem_ex success. \n");
      }
    }
    if (!status) log_debug_msg("start_modem success. \n");
  }
  if (!status) {
    pthread_t t;
    // The listeners come after the channels have started, so a hand-over cannot arrive halfway
    // through opening them. A SIGTERM raised by a listener waits in signal_treatment until main
    // lets go of g_start_lock.
    int err = board::create_thread(&t, handle_monitor_notify_loop, nullptr);
    if (err != 0) {
      log_debug_msg("pthread_create() handle_monitor_notify_loop fail: %d", err);
      status = 200;
    } else {
      __atomic_store_n(&g_notify_thread, t, __ATOMIC_RELEASE);
      err = board::create_thread(&t, handle_monitor_pc_log_start_loop, nullptr);
      if (err != 0) {
        log_debug_msg("pthread_create() handle_monitor_pc_log_start_loop fail: %d", err);
        // The notice listener is already running at this point; kt_elog_stop ends it through its
        // slot.
        status = 200;
      } else {
        __atomic_store_n(&g_socket_thread, t, __ATOMIC_RELEASE);
      }
    }
  }
  if (status) {
    send_exit_status(status);
    return status;
  }
  log_debug_msg("kt_elog_start success\n");
  // Set before the wake, so an output thread that wakes up can already see it.
  __atomic_store_n(&g_elog_started, 1u, __ATOMIC_RELEASE);
  elog_pf_output_wake();
  return 0;
}

// ---- Stop ----------------------------------------------------------------------------------

void exit_timeout() {
  // Reached when orderly_stop has not deleted its timer within 5000 ms. The hung teardown is left
  // as it is: just the scan and a pending restart are still done, and _exit waits for no thread.
  log_debug_msg("exit timeout. time:%d seconds.", 5);
  media_scan(g_elog_cfg.scan_path);
  restart_check();
  _exit(0);
}

void orderly_stop() {
  // Armed before the teardown and deleted after the result property is set, so the limit covers
  // both.
  createTimer(&g_exit_timer, exit_timeout);
  setTimer(&g_exit_timer, 5000, 1);
  kt_elog_stop();
  property_set("kt.elog.result", "0");
  deleteTimer(&g_exit_timer);
}

void signal_treatment(const board::SignalInfo& info) {
  log_debug_msg("receive signal: %d", info.signo);
  if (load(&g_poweron_wait)) {
    log_debug_msg("%s is waiting kt-poweron-log still. will exit directly.", "kt-elog");
    _exit(0);
  }
  // The first signal takes on the stop; one that gets here while the stop is under way finds 1 and
  // returns.
  if (__atomic_exchange_n(&g_stopping, 1u, __ATOMIC_ACQ_REL) != 0) return;
  // A stop never runs beside the start: it waits until the start has finished (or failed,
  // and then the process ends there).
  std::lock_guard<std::mutex> start_done(g_start_lock);
  log_debug_msg("exit(): FILE: %s, LINE: %d \n", "signal_treatment", 492);
  send_exit_status(0);
  orderly_stop();
  __atomic_store_n(&g_stopping, 0u, __ATOMIC_RELEASE);
  restart_check();
  // _exit does not flush stdio, so buffered printf output would be lost without this.
  fflush(stdout);
  _exit(0);
}

// Single instance: an exclusive lock on the pid file, kept for the life of the process.
void single_instance() {
  // Ten tries, a scaled second apart, give an earlier instance that is still shutting down time to
  // release the lock.
  for (int i = 0; i < 10; ++i) {
    log_debug_msg("will check %s to be already run or not, i:%d.", kPidFile, i);
    int fd = open(kPidFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      log_debug_msg("can't open %s: %s", kPidFile, strerror(errno));
      return;
    }
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // A record lock belongs to the process: forked tools do not inherit it, but closing any
    // descriptor of this file in the process would drop it. So nothing else here may open and
    // close the pid file.
    if (fcntl(fd, F_SETLK, &fl) == 0) return;  // the descriptor stays open
    int err = errno;
    // EACCES and EAGAIN mean that another process holds the lock and are worth another try; other
    // errors do not keep the program from starting.
    if (err != EACCES && err != EAGAIN) {
      log_debug_msg("can't lock %s: %s", kPidFile, strerror(err));
      close(fd);
      return;
    }
    log_debug_msg("pid_file error %s: %s", kPidFile, strerror(err));
    close(fd);
    board::sleep_scaled_ms(1000);
  }
  log_debug_msg("%s already run. Please kill it, and then rerun it.", "kt-elog");
  _exit(0);
}

void usage(const char* prog) {
  printf("version %s\nUsage: %s [OPTION]\n  -l <path of the log file>     log path \n"
         "  -c <path of the config file>  config file path \n"
         "  -h                            Display this help and exit.\n"
         "  -p                            indicate server to be auto-run .\n\n",
         kVersion, prog);
}

}  // namespace

int main(int argc, char** argv) {
  board::keep_std_fds_open();
  log_debug_msg("start %s: %s, build %s %s", "kt-elog", kVersion, __DATE__, __TIME__);
  single_instance();
  bool auto_run = false;
  if (argc > 1) {
    int opt;
    while ((opt = getopt(argc, argv, "l:c:h:p")) != -1) {
      switch (opt) {
        case 'l':
          snprintf(g_log_path_opt, sizeof(g_log_path_opt), "%s", optarg);
          log_debug_msg("set log path(%s).\r\n", g_log_path_opt);
          break;
        case 'c':
          snprintf(g_cfg_path_opt, sizeof(g_cfg_path_opt), "%s", optarg);
          log_debug_msg("set config path(%s).\r\n", g_cfg_path_opt);
          break;
        case 'p':
          auto_run = true;
          break;
        default:
          usage(argv[0]);
          return 0;
      }
    }
  }
  // Statuses reported through the sink pass the same once-per-run gate as those sent here.
  g_elog_status_sink = send_exit_status;
  board::SignalThread signals;
  // Started before the waits below so that a stop request is answered during them. Outside the 120
  // s wait this can run kt_elog_stop before any capture has started.
  signals.start({SIGINT, SIGTERM, SIGQUIT}, signal_treatment);
  if (auto_run) {
    log_debug_msg("Has '-p' Parameter");
    char v[PROPERTY_VALUE_MAX];
    property_get("persist.sys.elog.auto.run", v, "0");
    log_debug_msg("property-%s value: %s", "persist.sys.elog.auto.run", v);
    // An unset property reads as "0", and atoi gives 0 for text without leading digits, so the
    // automatic run needs a non-zero number here.
    if (atoi(v) == 0) {
      log_debug_msg("Has '-p' Parameter; and property(%s) value is '0', so directly exit.\r\n",
                    "persist.sys.elog.auto.run");
      send_exit_status(0);
      _exit(0);
    }
    property_get("persist.sys.poweron.trace_log", v, "0");
    log_debug_msg("property-%s value: %s", "persist.sys.poweron.trace_log", v);
    if (atoi(v) == 1) {
      __atomic_store_n(&g_poweron_wait, 1u, __ATOMIC_RELEASE);
      log_debug_msg("auto run, and poweron-trace-log is running, so will wait %d seconds to let "
                    "kt-poweron-log to catch trace log.", 120);
      board::sleep_scaled_ms(120000);
      __atomic_store_n(&g_poweron_wait, 0u, __ATOMIC_RELEASE);
    } else {
      log_debug_msg("auto run, so will wait %d seconds to synchronize timer.", 10);
      board::sleep_scaled_ms(10000);
    }
  }
  if (get_app_path(g_elog_app_path, 512) != 0) {
    log_debug_msg("app path's len is too big.\n");
    return 0;
  }
  log_debug_msg("app_path:%s\r\n", g_elog_app_path);
  elog_cfg_defaults();
  log_debug_msg("elog_cfg_read and set log path begin. \n");
  if (elog_cfg_read(g_cfg_path_opt, g_log_path_opt) != 0) {
    log_debug_msg("elog_cfg_read fail.\r\n");
    _exit(0);
  }
  log_debug_msg("check LOG path.\r\n");
  if (elog_cfg_check_log_path() != 0) {
    log_debug_msg("check LOG path fail.\n");
    _exit(0);
  }
  elog_cfg_print();
  log_debug_msg("elog_cfg_check begin. \r\n");
  if (elog_cfg_check() != 0) {
    log_debug_msg("elog_cfg_check fail.\r\n");
    _exit(0);
  }
  {
    // Held through the failure path as well: _exit(21) ends the process with the lock still taken,
    // so a waiting signal_treatment cannot begin a second teardown beside this one.
    std::lock_guard<std::mutex> starting(g_start_lock);
    long ret = kt_elog_start();
    if (ret != 0) {
      log_debug_msg("kt_elog_start fail. ret_val=%ld\n", ret);
      kt_elog_stop();
      _exit(21);
    }
  }
  // The work goes on in other threads. Not returning also keeps signals, a local of main, alive
  // until _exit.
  for (;;) pause();
}
