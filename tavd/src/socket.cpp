// Local sockets "tavd" and "tavd_ext": server threads, the socket COM port operations, the
// exception-notice readers and the client side of a second tavd instance.
//
// The two slot tables are shared by the server threads, the readers and the COM threads;
// one mutex guards every slot access (never held across a blocking call). A descriptor that
// another thread may be reading is shut down, not closed: the reading thread sees the end
// of the stream and releases it through its own close path.
#include "tavd/socket.h"

#include <cutils/sockets.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

#include <board/board_rt.h>

#include "tav/tav.h"
#include "tavd/channel.h"
#include "tavd/com.h"
#include "tavd/startup.h"
#include "tavd_log.h"

extern "C" const uint8_t g_tp_socket_close_channel_info[TP_SOCKET_CLOSE_CHANNEL_LEN] = {
    0xFE, 0x8F, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00};

namespace {

constexpr uint32_t kThreadPriority = 0xC0;
constexpr uint32_t kThreadStack = 0x2000;  // raised to the OS library's minimum
constexpr int kListenBacklog = 10;
constexpr uint32_t kRetryMs = 10;
constexpr uint32_t kConnectSettleMs = 2000;
// A connect retry logs its failure once and then every this many tries.
constexpr uint32_t kRetryLogEvery = 100;
// A server socket whose name is held by another process is retried with a back-off from
// 100 ms doubling up to 2 s; at the longest wait a failure is logged every 30 tries.
constexpr uint32_t kBindRetryFirstMs = 100;
constexpr uint32_t kBindRetryMaxMs = 2000;
constexpr uint32_t kBindRetryLogEvery = 30;
constexpr const char* kExceptionUrc = "\r\n^DEXCPTINFO: 0,5\r\n";
constexpr const char* kExceptionMarker = "^DEXCPTINFO";

std::mutex g_socket_mu;
tp_socket_info_st g_socket_info[TP_SOCKET_SLOT_NUM] = {
    {0, "", -1}, {0, "", -1}, {0, "", -1}, {0, "", -1}, {0, "", -1},
    {0, "", -1}, {0, "", -1}, {0, "", -1}, {0, "", -1}, {0, "", -1}};
tp_socket_info_st g_socket_ext_info[TP_SOCKET_SLOT_NUM] = {
    {0, "", -1}, {0, "", -1}, {0, "", -1}, {0, "", -1}, {0, "", -1},
    {0, "", -1}, {0, "", -1}, {0, "", -1}, {0, "", -1}, {0, "", -1}};

// Abstract-namespace stream sockets through the platform's local socket helpers.
// -> descriptor or -1 with errno.
int abstract_server(const char* name) {
  return socket_local_server(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
}

int abstract_client(const char* name) {
  return socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
}

void clear_slot(tp_socket_info_st& slot) {
  slot.com_id = 0;
  slot.fd = -1;
  memset(slot.name, 0, sizeof(slot.name));
}

void set_name(tp_socket_info_st& slot, const char* format, int number) {
  snprintf(slot.name, sizeof(slot.name), format, number);
}

const char* error_text(int err) { return strerror(err); }

// Peer check, logged when refused.
bool accept_peer(int fd, const char* who) {
  if (tp_socket_peer_allowed(fd)) return true;
  TAVD_LOG("[ATIEXT][FLOW]%s peer refused\n", who);
  return false;
}

// Listening abstract stream socket, or -1 (logged with the entry's name when log_failure).
int listen_on(const char* name, const char* who, bool log_failure) {
  int fd = abstract_server(name);
  if (fd < 0) {
    int err = errno;
    if (log_failure) {
      TAVD_LOG("[ATIEXT][FLOW]%s Failed to get socket '%s'errno %d - %s\n", who, name, err,
               error_text(err));
    }
    return -1;
  }
  if (listen(fd, kListenBacklog) < 0) {
    int err = errno;
    TAVD_LOG("[ATIEXT][FLOW]%s Failed to listen on control socket '%d': errno %d - %s\n", who,
             fd, err, error_text(err));
    close(fd);
    return -1;
  }
  TAVD_LOG("[ATIEXT][FLOW]%s listen success\n", who);
  return fd;
}

// Listens on an abstract name until it is held: an abstract name has no file modes, so any
// process may have bound it first (for instance during a restart). Retried with a bounded
// back-off, logged, until it works or the thread is asked to stop (-1).
int listen_retrying(const char* name, const char* who) {
  uint32_t wait_ms = kBindRetryFirstMs;
  uint32_t at_longest = 0;  // tries at the longest wait
  for (;;) {
    const bool log_now = wait_ms < kBindRetryMaxMs || at_longest++ % kBindRetryLogEvery == 0;
    int fd = listen_on(name, who, log_now);
    if (fd >= 0) return fd;
    if (log_now) {
      TAVD_LOG("[ATIEXT][FLOW]%s socket '%s' not held, retry in %u ms\n", who, name,
               static_cast<unsigned>(wait_ms));
    }
    if (tp_os_thread_stop_requested()) return -1;
    tp_os_thread_sleep(wait_ms < 1000 ? wait_ms : board::scaled_ms(wait_ms));
    if (tp_os_thread_stop_requested()) return -1;
    if (wait_ms < kBindRetryMaxMs) {
      wait_ms = wait_ms * 2 < kBindRetryMaxMs ? wait_ms * 2 : kBindRetryMaxMs;
    }
  }
}

// Connects to an abstract stream socket, retrying every 10 ms until it works or the thread
// is asked to stop (-1). The server must be root, system or radio: a socket bound by any
// other process is closed before a byte is sent to it, and the connect is retried.
int connect_retrying(const char* name, const char* failure_text) {
  uint32_t refused = 0;
  for (uint32_t tries = 0;; ++tries) {
    int fd = abstract_client(name);
    if (fd >= 0) {
      if (tp_socket_peer_allowed(fd)) return fd;
      close(fd);
      if (refused++ % kRetryLogEvery == 0) {
        TAVD_LOG("[ATIEXT][FLOW]socket '%s' is served by an untrusted process, closed\n", name);
      }
    } else if (tries % kRetryLogEvery == 0) {
      TAVD_LOG("%s", failure_text);
    }
    if (tp_os_thread_stop_requested()) return -1;
    tp_os_thread_sleep(kRetryMs);
  }
}

// Exception-notice reader loop over fd: every read holding the marker gives one URC to
// phone 0. -> when the peer closed or the read failed (logged with the entry's name).
void ext_read_loop(int fd, const char* who) {
  char buffer[TP_SOCKET_EXT_READ_MAX + 1];
  for (;;) {
    ssize_t n = read(fd, buffer, TP_SOCKET_EXT_READ_MAX);
    if (n < 0 && errno == EINTR && !tp_os_thread_stop_requested()) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      TAVD_LOG("[ATIEXT][FLOW]%s read error %d--%s\n", who, err, error_text(err));
      return;
    }
    buffer[n] = '\0';
    if (memmem(buffer, static_cast<size_t>(n), kExceptionMarker, strlen(kExceptionMarker)) !=
        nullptr) {
      TAVD_LOG("[ATIEXT][FLOW]%s get DEXCPTINFO\n", who);
      tp_atiext_send_urc(kExceptionUrc, 0);
    }
  }
}

}  // namespace

extern "C" {

int32_t tp_socket_peer_allowed(int32_t fd) {
  struct ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return 0;
  return cred.uid == 0 || cred.uid == 1000 || cred.uid == 1001 ? 1 : 0;
}

int32_t tp_socket_get_info(int32_t ext, uint32_t slot, tp_socket_info_st* out) {
  if (slot >= TP_SOCKET_SLOT_NUM || out == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_socket_mu);
  *out = ext ? g_socket_ext_info[slot] : g_socket_info[slot];
  return 0;
}

int32_t tp_socket_reset_socket_info(int32_t fd) {
  std::lock_guard<std::mutex> lock(g_socket_mu);
  for (tp_socket_info_st& slot : g_socket_info) {
    if (slot.fd == fd && fd >= 0) {
      clear_slot(slot);
      return 0;
    }
  }
  TAVD_LOG("[GEN][FLOW]: tp_socket_reset_socket_info socket_fd error\n");
  return -1;
}

// ---- Port operations of a socket COM ------------------------------------------------------

int32_t atiext_acm_open_socket(const char* name, int32_t* error) {
  if (error != nullptr) *error = 0;
  if (name == nullptr) {
    if (error != nullptr) *error = -1;
    return -1;
  }
  if (cfg_get_tav_socket_type() == TAVD_SOCKET_CLIENT) {
    int fd = connect_retrying(TP_SOCKET_NAME, "[ATIEXT][FLOW]Failed to get socket 'tavd'\n");
    if (fd < 0) {
      if (error != nullptr) *error = -1;
      return -1;
    }
    TAVD_LOG("[ATIEXT][FLOW]fdConnect=%d", fd);
    {
      std::lock_guard<std::mutex> lock(g_socket_mu);
      for (tp_socket_info_st& slot : g_socket_info) {
        if (strcasecmp(slot.name, name) == 0) slot.fd = fd;
      }
    }
    tp_os_thread_sleep(board::scaled_ms(kConnectSettleMs));
    return fd;
  }
  std::lock_guard<std::mutex> lock(g_socket_mu);
  for (const tp_socket_info_st& slot : g_socket_info) {
    if (slot.fd >= 0 && slot.name[0] != '\0' && strcasecmp(slot.name, name) == 0) return slot.fd;
  }
  if (error != nullptr) *error = -1;
  return -1;
}

int32_t atiext_acm_close_socket(int32_t fd) {
  if (fd < 0) return -1;
  // The slot is freed first: once closed, the number may come back for a new client.
  int32_t rc = tp_socket_reset_socket_info(fd);
  if (close(fd) != 0) {
    int err = errno;
    TAVD_LOG("[ATIEXT][FLOW]atiext_acm_close_socket error %d--%s", err, error_text(err));
  }
  return rc;
}

int32_t atiext_acm_read_socket(int32_t fd, uint8_t* buffer, uint32_t offset, uint32_t* length_out,
                               int32_t timeout_ms) {
  if (length_out != nullptr) *length_out = 0;
  if (fd < 0 || buffer == nullptr) return ACM_RECV_SOCKET_CLOSED;
  // Waits for bytes or the peer's close; a wake-up of the receive thread (its COM is being
  // closed) ends the wait with nothing read.
  struct pollfd p = {fd, POLLIN, 0};
  int rc = tp_os_thread_poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (rc == 0 || rc == TP_OS_POLL_WOKEN) return 0;
  ssize_t n = rc > 0 ? read(fd, buffer + offset, TP_SOCKET_READ_MAX) : -1;
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n <= 0) {
    int err = n < 0 ? errno : 0;
    TAVD_LOG("[ATIEXT][FLOW]atiext_acm_read_socket read_len<=0 errno %d--%s", err,
             error_text(err));
    return ACM_RECV_SOCKET_CLOSED;
  }
  TAVD_LOG("[ATIEXT][FLOW]atiext_acm_read_socket read_len=%d", static_cast<int>(n));
  if (length_out != nullptr) *length_out = static_cast<uint32_t>(n);
  return static_cast<int32_t>(n);
}

int32_t atiext_acm_write_socket(int32_t fd, const uint8_t* data, uint32_t offset, uint32_t length,
                                int32_t) {
  if (fd < 0 || data == nullptr) return 0;
  ssize_t n = send(fd, data + offset, length, MSG_NOSIGNAL);
  TAVD_LOG("[ATIEXT][FLOW]atiext_acm_write_socket write_len=%d", static_cast<int>(n));
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

}  // extern "C"

namespace {

acm_port_oper_st socket_port_oper(const char* name) {
  acm_port_oper_st oper{};
  snprintf(oper.name, sizeof(oper.name), "%s", name);
  oper.open = atiext_acm_open_socket;
  oper.close = atiext_acm_close_socket;
  oper.receive = atiext_acm_read_socket;
  oper.send = atiext_acm_write_socket;
  oper.recv_buf_size = ACM_SOCKET_RECV_BUF_SIZE;
  return oper;
}

// One accepted "tavd" client: a slot, a socket COM, its open.
void take_data_client(int fd) {
  int index = -1;
  char name[TP_SOCKET_NAME_LEN] = {};
  {
    std::lock_guard<std::mutex> lock(g_socket_mu);
    for (int i = 0; i < TP_SOCKET_SLOT_NUM; ++i) {
      tp_socket_info_st& slot = g_socket_info[i];
      if (slot.com_id != 0 || slot.fd >= 0) continue;
      index = i;
      slot.fd = fd;
      set_name(slot, "socket%d", i + 1);
      memcpy(name, slot.name, sizeof(name));
      break;
    }
  }
  if (index < 0) {
    TAVD_LOG("[ATIEXT][FLOW]socket_server_entry no free slot, client refused\n");
    close(fd);
    return;
  }
  acm_port_oper_st oper = socket_port_oper(name);
  uint32_t com_id = tp_atiext_register_com(&oper);
  {
    std::lock_guard<std::mutex> lock(g_socket_mu);
    g_socket_info[index].com_id = com_id;
  }
  TAVD_LOG("[GEN][FLOW]: socket_server_entry socket_comid = %d!\n", static_cast<int>(com_id));
  if (com_id == 0) {
    // No COM for this connection: it is closed and its slot taken by the next client.
    {
      std::lock_guard<std::mutex> lock(g_socket_mu);
      clear_slot(g_socket_info[index]);
    }
    close(fd);
    return;
  }
  tp_atiext_open_com(com_id, 0);
}

// One accepted "tavd_ext" client: a slot and a reader thread.
void take_ext_client(int fd) {
  intptr_t index = -1;
  {
    std::lock_guard<std::mutex> lock(g_socket_mu);
    for (int i = 0; i < TP_SOCKET_SLOT_NUM; ++i) {
      tp_socket_info_st& slot = g_socket_ext_info[i];
      if (slot.com_id != 0 || slot.fd >= 0) continue;
      index = i;
      slot.com_id = 1;
      slot.fd = fd;
      set_name(slot, "socket-ext%d", i + 1);
      break;
    }
  }
  if (index < 0) {
    TAVD_LOG("[ATIEXT][FLOW]socket_server_ext_entry no free slot, client refused\n");
    close(fd);
    return;
  }
  if (tp_os_thread_create("tav_socket_server_ext_read", socket_server_ext_read_entry,
                          kThreadPriority, kThreadStack, reinterpret_cast<void*>(index)) < 0) {
    TAVD_LOG("[ATIEXT][FLOW]socket_server_ext_entry create reader fail\n");
    std::lock_guard<std::mutex> lock(g_socket_mu);
    clear_slot(g_socket_ext_info[index]);
    close(fd);
  }
}

// Accept loop of one server socket.
void serve(const char* name, const char* who, void (*take)(int)) {
  tp_os_thread_signal_register();
  int listen_fd = listen_retrying(name, who);
  if (listen_fd < 0) return;
  for (;;) {
    TAVD_LOG("[ATIEXT][FLOW]%s begin accept client request\n", who);
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR && !tp_os_thread_stop_requested()) continue;
      TAVD_LOG("[ATIEXT][FLOW]%s Error on accept() errno:%d - %s\n", who, err, error_text(err));
      close(listen_fd);
      return;
    }
    if (!accept_peer(fd, who)) {
      close(fd);
      continue;
    }
    take(fd);
  }
}

}  // namespace

extern "C" {

void socket_server_entry(void*) { serve(TP_SOCKET_NAME, "socket_server_entry", take_data_client); }

void socket_server_ext_entry(void*) {
  serve(TP_SOCKET_EXT_NAME, "socket_server_ext_entry", take_ext_client);
}

void socket_server_ext_read_entry(void* arg) {
  tp_os_thread_signal_register();
  const intptr_t index = reinterpret_cast<intptr_t>(arg);
  if (index < 0 || index >= TP_SOCKET_SLOT_NUM) return;
  int fd;
  {
    std::lock_guard<std::mutex> lock(g_socket_mu);
    fd = g_socket_ext_info[index].fd;
  }
  if (fd < 0) return;
  ext_read_loop(fd, "socket_server_ext_read_entry");
  close(fd);
  std::lock_guard<std::mutex> lock(g_socket_mu);
  clear_slot(g_socket_ext_info[index]);
  TAVD_LOG("[ATIEXT][FLOW]socket_server_ext_read_entry i=%d\n", static_cast<int>(index));
}

void socket_client_ext_entry(void*) {
  tp_os_thread_signal_register();
  int fd = connect_retrying(TP_SOCKET_EXT_NAME,
                            "[ATIEXT][FLOW]socket_client_ext_entry Failed to get socket "
                            "'tavd_ext'\n");
  if (fd < 0) return;
  TAVD_LOG("[ATIEXT][FLOW]socket_client_ext_entry fdConnect=%d", fd);
  {
    std::lock_guard<std::mutex> lock(g_socket_mu);
    g_socket_ext_info[0].com_id = 1;
    g_socket_ext_info[0].fd = fd;
  }
  ext_read_loop(fd, "socket_client_ext_entry");
  // The connection ends here: this thread is its only reader, so it closes it.
  std::lock_guard<std::mutex> lock(g_socket_mu);
  if (g_socket_ext_info[0].fd == fd) clear_slot(g_socket_ext_info[0]);
  close(fd);
}

int32_t tp_socket_send_close_channel_info(void) {
  TAVD_LOG("[GEN][FLOW]: tp_socket_send_close_channel_info\n");
  if (cfg_get_tav_socket_type() != TAVD_SOCKET_CLIENT) return 0;
  std::lock_guard<std::mutex> lock(g_socket_mu);
  // The COM's receive thread or the reader owns each descriptor: shutting the connection
  // down ends it for the peer and wakes that thread, which closes and frees it.
  for (tp_socket_info_st& slot : g_socket_info) {
    if (slot.fd < 0) continue;
    send(slot.fd, g_tp_socket_close_channel_info, sizeof(g_tp_socket_close_channel_info),
         MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(slot.fd, SHUT_RDWR);
  }
  for (tp_socket_info_st& slot : g_socket_ext_info) {
    if (slot.fd >= 0) shutdown(slot.fd, SHUT_RDWR);
  }
  return 0;
}

int32_t tp_socket_server_init(void) {
  if (tp_os_thread_create("tav_socket_server", socket_server_entry, kThreadPriority,
                          kThreadStack, nullptr) < 0) {
    TAVD_LOG("[ATIEXT][FLOW]: tav_socket_server create fail\n");
  }
  if (tp_os_thread_create("tav_socket_server_ext", socket_server_ext_entry, kThreadPriority,
                          kThreadStack, nullptr) < 0) {
    TAVD_LOG("[ATIEXT][FLOW]: tav_socket_server_ext create fail\n");
  }
  return 0;
}

int32_t tp_socket_client_ext_init(void) {
  if (tp_os_thread_create("tav_socket_client_ext", socket_client_ext_entry, kThreadPriority,
                          kThreadStack, nullptr) < 0) {
    TAVD_LOG("[ATIEXT][FLOW]: tav_socket_client_ext create fail\n");
  }
  return 0;
}

int32_t tp_socket_init(void) {
  switch (cfg_get_tav_socket_type()) {
    case TAVD_SOCKET_SERVER:
      return tp_socket_server_init();
    case TAVD_SOCKET_CLIENT: {
      acm_port_oper_st oper = socket_port_oper(TP_SOCKET_CLIENT_COM_NAME);
      uint32_t com_id = tp_atiext_register_com(&oper);
      {
        std::lock_guard<std::mutex> lock(g_socket_mu);
        g_socket_info[0].com_id = com_id;
        snprintf(g_socket_info[0].name, sizeof(g_socket_info[0].name), "%s",
                 TP_SOCKET_CLIENT_COM_NAME);
      }
      TAVD_LOG("[GEN][FLOW]: socket_comid = %d!\n", static_cast<int>(com_id));
      if (com_id != 0) tp_atiext_open_com(com_id, 0);
      return tp_socket_client_ext_init();
    }
    default:
      return 0;
  }
}

}  // extern "C"
