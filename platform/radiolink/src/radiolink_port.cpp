// GPIO state query, bridge-port address set-up and the OTA responder of the radio-control
// library. The host build records the set-up requests for the board's tests to see.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android/log.h>
#include <cutils/properties.h>

#include <mutex>

#include "board/board_rt.h"
#include "radiolink/ota_record.h"
#include "radiolink/radiolink.h"
#include "radiolink/radiolink_events.h"

// Reads GPIO state, records set-up requests in a file and runs a UDP responder on br0. Starting
// the responder prepares a bound socket and hands it to a worker, which waits for datagrams, has
// radiolink_ota_handle judge each one and sends back the answer it built. The lock and worker
// pointer keep a second start from creating another responder.
#define OTA_LOGI(...) __android_log_print(ANDROID_LOG_INFO, "RADIOLINK", __VA_ARGS__)
#define OTA_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "RADIOLINK", __VA_ARGS__)

namespace {

// Appends one line per request, creating the folder first; the mkdir result is ignored because the
// folder may already exist, and a real failure shows up in fopen.
int record(const char* what) {
  mkdir("/data/board", 0755);
  FILE* f = fopen("/data/board/radiolink-requests", "ae");
  if (f == nullptr) return -1;
  fprintf(f, "%s\n", what);
  fclose(f);
  return 0;
}

// Runs on the worker thread until the wait returns something other than Ready, such as a stop. A
// bad datagram or failed send does not end the loop.
void serve(int sock, const board::StopToken& stop) {
  for (;;) {
    if (stop.wait_fd(sock, POLLIN, -1) != board::StopToken::Wait::Ready) return;
    radiolink_ota_record req;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // MSG_TRUNC makes n the datagram's real length, so one byte too many fails the handler's exact
    // size check instead of passing as a cut-down record. MSG_DONTWAIT avoids blocking here, out
    // of reach of the stop token, if the reported datagram is gone.
    const ssize_t n = recvfrom(sock, &req, sizeof(req), MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      OTA_LOGE("ota responder: recvfrom failed (%s)", strerror(errno));
      continue;
    }
    char own[32];
    // The address is looked up for each request, so a changed bridge address takes effect without
    // a restart; with no address the request is dropped.
    if (get_bridge_ip_str(own) != 0) continue;
    char build_id[PROPERTY_VALUE_MAX];
    property_get("ro.build.display.kt.id", build_id, "0");
    radiolink_ota_record answer;
    const int action = radiolink_ota_handle(&req, static_cast<size_t>(n), own, build_id, &answer);
    if (action == RADIOLINK_OTA_IGNORE) continue;
    char peer[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, peer, sizeof(peer));
    if (action == RADIOLINK_OTA_RCVR) {
      OTA_LOGI("ota responder: recovery request from %s", peer);
      // Setting ctl.start asks Android's init to start the named service; this happens before the
      // answer is sent, so a failed send does not undo it.
      property_set("ctl.start", "installPackage");
    } else {
      OTA_LOGI("ota responder: build id request from %s", peer);
    }
    if (sendto(sock, &answer, sizeof(answer), 0, reinterpret_cast<sockaddr*>(&from), from_len) !=
        static_cast<ssize_t>(sizeof(answer)))
      OTA_LOGE("ota responder: answer to %s failed (%s)", peer, strerror(errno));
  }
}

// Guards g_ota through the whole start, so two simultaneous callers cannot both find it null.
std::mutex g_ota_lock;
board::Worker* g_ota = nullptr;  // lives for the process once started

}  // namespace

extern "C" {

int query_gpio_stat(const char* path) {
  if (path == nullptr) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char c = 0;
  const ssize_t n = read(fd, &c, 1);
  close(fd);
  if (n != 1) return -1;
  // Only the first byte counts: "1\n" gives 1, "0\n" gives 0, and any other character gives -1.
  return c == '1' ? 1 : (c == '0' ? 0 : -1);
}

int update_port_IP(void) { return record("update_port_IP"); }
int set_auto_config_rndis0_ipv4(void) { return record("set_auto_config_rndis0_ipv4"); }
int set_auto_config_rndis0_ipv6(void) { return record("set_auto_config_rndis0_ipv6"); }
int set_auto_config_eth0_ipv4(void) { return record("set_auto_config_eth0_ipv4"); }
int set_auto_config_eth0_ipv6(void) { return record("set_auto_config_eth0_ipv6"); }

// Listens on UDP 5566 of the bridge interface only (the LAN side) and answers requests
// addressed to this board's bridge address.
int ota_boardcast_socket_create(void) {
  // Recorded ahead of the running check, so repeated calls also leave a line.
  record("ota_boardcast_socket_create");
  std::lock_guard<std::mutex> g(g_ota_lock);
  if (g_ota != nullptr) return 0;
  board::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    OTA_LOGE("ota responder: socket failed (%s)", strerror(errno));
    return -1;
  }
  const int on = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  // The length 4 counts "br0" and its zero. This binding is what limits the responder to the
  // bridge, as the address bound below is INADDR_ANY.
  if (setsockopt(sock.get(), SOL_SOCKET, SO_BINDTODEVICE, "br0", 4) != 0) {
    OTA_LOGE("ota responder: bind to br0 failed (%s)", strerror(errno));
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(RADIOLINK_OTA_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    OTA_LOGE("ota responder: bind to port %d failed (%s)", RADIOLINK_OTA_PORT, strerror(errno));
    return -1;
  }
  auto* worker = new board::Worker();
  // From here the descriptor is no longer closed automatically: the worker closes it after serve
  // returns, or the failure branch does if the worker did not start.
  const int fd = sock.release();
  if (!worker->start([fd](const board::StopToken& stop) {
        serve(fd, stop);
        close(fd);
      })) {
    close(fd);
    delete worker;
    return -1;
  }
  // Set only after a successful start, so a failed call can be retried.
  g_ota = worker;
  OTA_LOGI("ota responder listening on br0 port %d", RADIOLINK_OTA_PORT);
  return 0;
}

}  // extern "C"
