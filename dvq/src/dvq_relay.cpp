// Relay threads (modem to PC, PC to modem, thermal uevents) and the web-interface socket.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <cutils/properties.h>
#include <cutils/uevent.h>

#include "board/board_rt.h"
#include "dvq_handlers.h"
#include "dvq_log.h"
#include "dvq_relay.h"
#include "dvq_service.h"
#include "dvq_text.h"
#include "support/pub_util.h"

namespace {

// Has to match the size that dvq_service.cpp allocates for these buffers. The loops read up to
// this many bytes into memory they did not allocate, so a larger value here alone would overrun
// it.
constexpr size_t kBufSize = 8192;
const char kWebSocketPath[] = "/tmp/apcmd_socket_server";

char g_modem_path[256];
int g_relay_end_fd = -1;
int g_listen_fd = -1;
// Modem descriptors replaced by a reopen: the other relay thread may still be writing to one,
// so they are closed with the devices once both threads have ended.
std::mutex g_retired_lock;
std::vector<int> g_retired_fds;

// Both devices open and the thread's buffer present.
bool relay_ready(const char* buf) {
  // Descriptor value 0 stands for a closed device in this service, hence the test for greater than
  // 0.
  if (g_dvq.pc_fd > 0 && g_dvq.modem_fd > 0 && buf != nullptr) return true;
  DVQ_FAIL(-101);
  DVQ_LOGE("%d, %d, %d", g_dvq.pc_fd <= 0, g_dvq.modem_fd <= 0, buf == nullptr);
  return false;
}

bool stop_asked() { return pub_util_thread_stop_requested() != 0; }

// Sleeps ms; a stop request cuts it short.
void short_sleep(uint32_t ms) { usleep(ms * 1000); }

}  // namespace

DvqBuffers g_dvq_buffers;

// To be called before the relay threads are created: the path is a plain array without a lock, and
// modem_2_pc_loop reads it while running. A path over 255 characters is cut.
void dvq_relay_set_modem_path(const char* path) {
  snprintf(g_modem_path, sizeof(g_modem_path), "%s", path);
}

void dvq_relay_set_end_fd(int fd) { g_relay_end_fd = fd; }

// The exchange takes the descriptor and leaves 0 in one step, so a second call finds nothing to
// close and cannot hit a number the system has reused meanwhile. Clearing the retired list gives
// the same protection.
void dvq_close_devices(void) {
  const int pc = g_dvq.pc_fd.exchange(0);
  if (pc > 0) close(pc);
  const int modem = g_dvq.modem_fd.exchange(0);
  if (modem > 0) close(modem);
  std::lock_guard<std::mutex> g(g_retired_lock);
  for (int fd : g_retired_fds) close(fd);
  g_retired_fds.clear();
}

void dvq_relay_end(void) {
  // Set before the write, so that start-up finds the flag raised once it is woken. The count stays
  // in the event descriptor until it is read, so a thread that ends before start-up begins to wait
  // is not missed.
  g_dvq.relay_ended = 1;
  if (g_relay_end_fd >= 0) {
    const uint64_t one = 1;
    if (write(g_relay_end_fd, &one, sizeof(one)) < 0) DVQ_LOGE("relay end notice failed");
  }
}

int dvq_reopen_dev(const char* path, int read_errno) {
  DVQ_LOGI("will reopen dev(%s), fd_dev(%d). EIO:%d", path, g_dvq.modem_fd.load(), EIO);
  g_dvq.reopening = 1;
  int result;
  if (read_errno == EIO) {
    result = -113;
    // Five tries with 3 s before each make the 15 seconds of the log line. A stop request ends the
    // loop early and leaves -113, the same result as a timeout.
    for (int i = 0; i < 5 && !stop_asked(); ++i) {
      dvq_sleep_s(3);
      const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd > 0) {
        // The new descriptor is published before the old one is retired, so pc_2_modem_loop, which
        // loads modem_fd for each line it sends, moves to the new device without meeting a gap.
        const int old = g_dvq.modem_fd.exchange(fd);
        if (old > 0) {
          std::lock_guard<std::mutex> g(g_retired_lock);
          g_retired_fds.push_back(old);
        }
        DVQ_LOGI("reopen dev(%s) ok. dev_id(%d) loop_id(%d)", path, fd, i);
        tcflush(fd, TCIOFLUSH);
        result = 0;
        break;
      }
    }
    if (result != 0) DVQ_LOGE("reopen dev(%s) failure. timeout(%d seconds)", path, 15);
  } else {
    DVQ_LOGE("other error(errno=%d): do not reopen the dev(%s))", read_errno, path);
    result = -118;
  }
  DVQ_LOGI("reopen exit. return:%lu", static_cast<unsigned long>(static_cast<long>(result)));
  g_dvq.reopening = 0;
  return result;
}

void* modem_2_pc_loop(void*) {
  pub_util_init_thread_signal();
  char* buf = g_dvq_buffers.modem_read;
  if (!relay_ready(buf)) return nullptr;
  DVQ_LOGI("start to forward data from Modem to PC");
  unsigned long reads = 0, writes = 0;
  while (!stop_asked()) {
    // Loading the descriptor on each pass is what picks up a device reopened below. One byte is
    // held back for the terminator: a full read gives n = 8191 and the zero goes to buf[8191].
    const ssize_t n = read(g_dvq.modem_fd.load(), buf, kBufSize - 1);
    if (stop_asked()) break;
    if (++reads % 100 == 0) DVQ_LOGV("read %ld times from modem\n", static_cast<long>(reads));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      DVQ_LOGE("read failure(errno=%d), will reopen dev(%s).", err, g_modem_path);
      if (dvq_reopen_dev(g_modem_path, err) != 0) break;
      continue;
    }
    // Modem output is also dropped, not queued, until the PC has sent something: dvq_start clears
    // relay_enabled and pc_2_modem_loop sets it after a read with data. The log text is the same
    // for both cases.
    if (n == 0 || !g_dvq.relay_enabled.load()) {
      DVQ_WARN("modem => pc, read empty data");
      short_sleep(200);
      continue;
    }
    buf[n] = '\0';
    const int pc = g_dvq.pc_fd.load();
    if (pc <= 0) {
      DVQ_FAIL(-100);
      DVQ_LOGE("invalid fd");
      break;
    }
    // Every byte goes out: a short write continues where it stopped.
    if (dvq_write_all(pc, buf, static_cast<size_t>(n)) < 0) {
      DVQ_SYSCALL_FAIL("write");
      break;
    }
    if (++writes % 50 == 0) DVQ_LOGV("write %ld times to PC\n", static_cast<long>(writes));
  }
  // The devices are closed by the stop once both relay threads have ended.
  dvq_relay_end();
  DVQ_LOGI("stop to forward data from Modem to PC");
  return nullptr;
}

void* pc_2_modem_loop(void*) {
  pub_util_init_thread_signal();
  char* buf = g_dvq_buffers.pc_read;
  if (!relay_ready(buf)) return nullptr;
  DVQ_LOGI("start to forward data from PC to Modem");
  DvqLineAssembler assembler;
  unsigned long reads = 0, writes = 0;
  while (!stop_asked()) {
    memset(buf, 0, kBufSize);
    const ssize_t n = read(g_dvq.pc_fd.load(), buf, kBufSize - 1);
    if (stop_asked()) break;
    if (++reads % 50 == 0) DVQ_LOGV("read %ld times from PC\n", static_cast<long>(reads));
    if (n < 0) {
      if (errno == EINTR) continue;
      DVQ_SYSCALL_FAIL("read");
      break;
    }
    if (n == 0) {
      DVQ_WARN("pc => modem, read empty data");
      short_sleep(200);
      continue;
    }
    DVQ_LOGV("receive %ld bytes from PC\n", static_cast<long>(n));
    bool error = false;
    // During a reopen, modem_fd keeps the failed descriptor until the new one replaces it. Bytes
    // read from the PC in that time are discarded before they reach the assembler, so they are
    // neither sent later nor answered locally.
    if (!(g_dvq.reopening.load() && g_dvq.modem_fd.load() > 0)) {
      DVQ_LOGV("receive %ld bytes from PC...\n", static_cast<long>(n));
      std::string line;
      if (assembler.feed(buf, static_cast<size_t>(n), &line)) {
        // Only 0 means the command was answered here. Both 1 and -1 send the line on, so a command
        // outside the local table goes to the modem too.
        const int r = at_handle_dispatch_process(line.data(), static_cast<int>(line.size()));
        if (r == 0) {
          DVQ_LOGI("dvq proces cmd:%s\n", dvq_log_text(line.data(), line.size()).c_str());
        } else {
          const int modem = g_dvq.modem_fd.load();
          if (modem <= 0) {
            DVQ_FAIL(-100);
            DVQ_LOGE("invalid fd");
            error = true;
          } else {
            if (dvq_write_all(modem, line.data(), line.size()) < 0) {
              DVQ_SYSCALL_FAIL("write");
              error = true;
            }
            if (++writes % 100 == 0) DVQ_LOGV("write %ld times to modem\n", static_cast<long>(writes));
          }
        }
      }
    }
    g_dvq.relay_enabled = 1;
    // A failed write is forgiven if a reopen is under way, since the descriptor that failed is the
    // one being replaced. Otherwise the thread ends and takes the relay down through
    // dvq_relay_end.
    if (error && !(g_dvq.reopening.load() && g_dvq.modem_fd.load() > 0)) break;
  }
  dvq_relay_end();
  DVQ_LOGI("stop to forward data from PC to Modem");
  return nullptr;
}

// Value of "THERMAL=" in a uevent message, or -1.
int dvq_uevent_thermal(const char* msg, size_t len) {
  // A uevent message is a run of zero-terminated strings. With "A=1" followed by "THERMAL=130",
  // the first item has l = 3, so i moves to 4; the second matches at 0 and its digits start 8
  // further on, giving 130.
  size_t i = 0;
  while (i < len) {
    const char* s = msg + i;
    // Bounded by what is left of the message, so a last item without a terminator is not read past
    // its end. The copy into a string then gives atoi a terminator.
    const size_t l = strnlen(s, len - i);
    DVQ_LOGV("fxt_handle_monitor_usb_loop uevent:[%.*s] nLen:%d", static_cast<int>(l), s,
             static_cast<int>(len));
    const std::string item(s, l);
    const size_t at = item.find("THERMAL=");
    if (at != std::string::npos) return atoi(item.c_str() + at + 8);
    i += l + 1;
  }
  return -1;
}

void* fxt_manager_handle_monitor_usb_loop(void*) {
  pub_util_init_thread_signal();
  // Messages from anyone but a root sender are refused by the receive call.
  board::UniqueFd s(uevent_open_socket(1024, true));
  if (!s) {
    DVQ_SYSCALL_FAIL("socket");
    return nullptr;
  }
  DVQ_LOGI("fxt_manager_handle_monitor_usb_loop: listening");
  int thermal = 0;
  char msg[2048];
  while (!stop_asked()) {
    // Blocks until a message arrives; the stop signal ends the wait.
    pollfd p = {s.get(), POLLIN, 0};
    if (poll(&p, 1, -1) <= 0) continue;
    const ssize_t n = uevent_kernel_multicast_recv(s.get(), msg, sizeof(msg));
    if (n <= 0) continue;
    const int value = dvq_uevent_thermal(msg, static_cast<size_t>(n));
    if (value < 0) continue;
    DVQ_LOGI("THERMAL:%d", thermal);
    thermal = value;
    // Readings under 126 are kept for the next log line and not reported. 125 stops here; 126
    // sends the 12 characters "^THERMAL:126" to the PC, without a line end or terminator.
    if (thermal < 126) continue;
    DVQ_LOGI("THERMAL:%d", thermal);
    char text[64];
    snprintf(text, sizeof(text), "^THERMAL:%d", thermal);
    DVQ_LOGI("THERMAL:%s", text);
    const int pc = g_dvq.pc_fd.load();
    if (pc > 0 && dvq_write_all(pc, text, strlen(text)) < 0) DVQ_SYSCALL_FAIL("write");
  }
  return nullptr;
}

namespace {

// The web server's own uid, when it runs as another user than root, system or radio.
const char kWebUidProperty[] = "ro.dvq.web_uid";

bool peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies these credentials as they stood when the client connected; the client does
  // not send them.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == 0 || cred.uid == 1000 || cred.uid == 1001) return true;
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(kWebUidProperty, value, "");
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = strtoul(value, &end, 10);
  // strtoul alone would accept leading blanks, a sign and trailing text, so the value must start
  // with a digit and end where the number ends. "2000" admits uid 2000; "-1", "2000x" and an unset
  // property admit no further user.
  return value[0] >= '0' && value[0] <= '9' && errno == 0 && end != nullptr && *end == '\0' &&
         uid == cred.uid;
}

// An existing socket file nobody listens on (left by an instance that was killed) is removed,
// so a restarted instance serves again. A live server's file, or anything that is not a
// socket, stays (and the bind fails).
void remove_stale_socket(const sockaddr_un& addr, socklen_t len) {
  struct stat st{};
  if (lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  board::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return;
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return;
  // A socket file without a listener answers ECONNREFUSED. Other errors do not prove that the
  // server is gone, so the file stays.
  if (errno != ECONNREFUSED) return;
  if (unlink(addr.sun_path) == 0) DVQ_LOGI("removed the stale socket %s", addr.sun_path);
}

}  // namespace

int ap_cmd_socket(void) {
  // Cleared first, so that the failure paths below leave it 0: pipe_2_modem_loop ignores the
  // return value and goes by this flag.
  g_dvq_buffers.listening = 0;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    __android_log_buf_print(1, ANDROID_LOG_ERROR, DVQ_TAG,
                            "ap_cmd_socket() socket server create fail. s_fdListen = %d\n", fd);
    return -1;
  }
  __android_log_buf_print(1, ANDROID_LOG_ERROR, DVQ_TAG,
                          "ap_cmd_socket() socket server create done. s_fdListen = %d", fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kWebSocketPath);
  // Counts the family field, the path and its terminator: 2 + 24 + 1 = 27 bytes.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(addr.sun_path) + 1);
  remove_stale_socket(addr, len);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    __android_log_buf_print(1, ANDROID_LOG_ERROR, DVQ_TAG,
                            "ap_cmd_socket() socket server bind fail. errno=%s\n", strerror(errno));
    close(fd);
    return -1;
  }
  // Only root, system and radio clients may talk to it (checked again on accept).
  chmod(kWebSocketPath, 0660);
  if (listen(fd, 1) != 0) {
    __android_log_buf_print(1, ANDROID_LOG_ERROR, DVQ_TAG,
                            "ap_cmd_socket() socket server listen fail. ret = %d errno=%s\n", -1,
                            strerror(errno));
    close(fd);
    return -1;
  }
  g_listen_fd = fd;
  g_dvq_buffers.listening = 1;
  return 0;
}

void* pipe_2_modem_loop(void*) {
  pub_util_init_thread_signal();
  char* buf = g_dvq_buffers.web_cmd;
  if (buf == nullptr) {
    DVQ_FAIL(-101);
    DVQ_LOGE("%d )", 1);
    return nullptr;
  }
  DVQ_LOGI("start to forward data from Pipe to Modem");
  ap_cmd_socket();
  DVQ_LOGI("apcmd_pipe_init start");
  if (!g_dvq_buffers.listening) {
    DVQ_LOGE("apcmd_pipe_init error");
    return nullptr;
  }
  DVQ_LOGI("apcmd_pipe_init OK");
  int client = -1;
  // The loop ends at the first admitted client, which is then served for the rest of the run. A
  // refused one is closed and the wait goes on; after a failed accept the pause of 200 ms keeps
  // the loop from spinning.
  while (!stop_asked()) {
    client = accept4(g_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0 && !peer_allowed(client)) {
      DVQ_LOGE("ap_cmd_socket() peer refused");
      close(client);
      client = -1;
      continue;
    }
    if (client >= 0) break;
    if (stop_asked()) break;
    __android_log_buf_print(1, ANDROID_LOG_ERROR, DVQ_TAG,
                            "ap_cmd_socket() socket server accept fail. client_sockfd = %d\n",
                            client);
    __android_log_buf_print(1, ANDROID_LOG_ERROR, DVQ_TAG, "ap_cmd_socket() sun_path = %s",
                            kWebSocketPath);
    short_sleep(200);
  }
  if (client < 0) return nullptr;
  g_dvq.client_fd = client;
  while (!stop_asked()) {
    // Unlike the PC loop there is no assembler: the bytes of one read are taken as one command, up
    // to 8192 of them. No terminator is added, so the length has to travel with the buffer.
    const ssize_t n = read(client, buf, kBufSize);
    if (n > 0) {
      g_dvq.reply_to_client = 1;
      DVQ_LOGI("receive %ld bytes from Pipe\n", static_cast<long>(n));
      const int r = at_handle_dispatch_process(buf, static_cast<int>(n));
      if (r == -1) {
        static const char kNotFound[] = "AP_AT_NOT_FOUND";
        // sizeof takes in the terminator, so the client receives 16 bytes.
        dvq_write_all(client, kNotFound, sizeof(kNotFound));
      }
      DVQ_LOGI("receive %ld bytes from PC\n", static_cast<long>(n));
      g_dvq.reply_to_client = 0;
      continue;
    }
    if (n == 0) {
      // The one client has gone and no other is taken: wait for the stop without polling.
      DVQ_WARN("Pioe => modem, read empty data");
      while (!stop_asked()) poll(nullptr, 0, -1);
      break;
    }
    if (errno == EINTR) continue;
    DVQ_SYSCALL_FAIL("read");
    // Closed here and set to -1, so that a later dvq_web_close does not close the same number
    // again.
    close(g_listen_fd);
    g_listen_fd = -1;
    g_dvq_buffers.listening = 0;
    DVQ_LOGI("stop to forward data from PC to Modem");
    break;
  }
  g_dvq.client_fd = -1;
  close(client);
  return nullptr;
}

// dvq_stop calls this after stopping the web thread, because g_listen_fd is a plain int that the
// accept loop reads.
void dvq_web_close(void) {
  if (g_listen_fd >= 0) close(g_listen_fd);
  g_listen_fd = -1;
}
