// Carries text from the AT relay service's broadcasts on port 9527 to the UART of another
// board (as an AT^UARTSEND line to its port 9528) and writes what arrives on 9528 to this
// board's UART.
#include <android/log.h>
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board_rt.h"
#include "uart_datagram.h"

#define LOG_TAG "uartrelay"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

const char kUartDev[] = "/dev/ttyS0";
constexpr int kAtDataPort = 9527;
constexpr int kIpDataPort = 9528;
constexpr int kSendPort = 9529;
constexpr int kSockBuf = 65536;

// State of one set of sockets and threads; rebuilt when the bridge address changes. The
// threads get their own copy of the address, so the main loop never writes what they read.
struct Relay {
  char local_ip[16] = "";
  board::UniqueFd recv_at_data_sock;
  board::UniqueFd recv_ip_data_sock;
  board::UniqueFd send_data_sock;
  std::atomic<bool> stop{false};
  // Readable while the threads are being stopped: wakes their receive waits.
  board::UniqueFd stop_wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  pthread_t at_thread{};
  pthread_t ip_thread{};
  bool at_running = false;
  bool ip_running = false;
};

// Ends at once, without running destructors that the receive threads may still need.
[[noreturn]] void process_exit(int code) {
  LOGE("process exit =%d", code);
  _exit(code);
}

// IPv4 address of br0 in dotted form; false when there is none.
bool get_local_ip(char (&ip)[16]) {
  board::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    printf("socket error: %s\n", strerror(errno));
    return false;
  }
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", "br0");
  if (ioctl(fd.get(), SIOCGIFADDR, &ifr) < 0) {
    printf("ioctl error: %s\n", strerror(errno));
    return false;
  }
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr);
  return inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip)) != nullptr;
}

int create_udp_socket(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOGE("create socket error");
    return -1;
  }
  LOGI("create_udp_socket the fd=%d, port=%d,ip=%s", fd, port, ip ? ip : "any");
  int size = kSockBuf;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    LOGE("fcntl: unable to set server socket to nonblocking");
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (ip && inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
    close(fd);
    return -1;
  }
  int ret = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  LOGI("bind server ret =%d, fd=%d, ip=%s, port=%d", ret, fd, ip ? ip : "any", port);
  if (ret < 0) {
    LOGE("bind errno =%d", errno);
    LOGE("bind server error ret =%d", ret);
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for a datagram or the stop wake; its length, 0 when none came (or on a receive error).
ssize_t receive(int fd, int stop_wake, char* buf, size_t cap, sockaddr_in* from,
                const char* who) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_wake, POLLIN, 0}};
  if (poll(p, stop_wake >= 0 ? 2 : 1, stop_wake >= 0 ? -1 : 1000) <= 0) return 0;
  if ((p[0].revents & POLLIN) == 0) return 0;
  socklen_t flen = sizeof(*from);
  ssize_t n = recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr*>(from), &flen);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) LOGE("%s, recvfrom error: %s", who, strerror(errno));
    return 0;
  }
  return n;
}

void* recv_at_data(void* arg) {
  auto* relay = static_cast<Relay*>(arg);
  int fd = relay->recv_at_data_sock.get();
  LOGI("recv_at_data start fd:%d\n", fd);
  char msg[helpers::kUartMsgMax + 1];
  char send_str[helpers::kUartMsgMax + 1];
  while (!relay->stop.load()) {
    sockaddr_in from{};
    ssize_t total = receive(fd, relay->stop_wake.get(), msg, helpers::kUartMsgMax, &from,
                            "recv_at_data");
    if (total <= 0) continue;
    msg[total] = '\0';
    char fromip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, fromip, sizeof(fromip));
    LOGI("recv_at_data, recv_msg:%s, total=%d, ip:%s, port:%d\n", msg, static_cast<int>(total),
         fromip, ntohs(from.sin_port));
    if (strcmp(fromip, relay->local_ip) != 0) {
      LOGI("recv_at_data, fromip:%s is not local_ip:%s, do not deal!\n", fromip, relay->local_ip);
      continue;
    }
    in_addr target{};
    if (!helpers::uart_target(msg, static_cast<size_t>(total), &target)) {
      LOGI("recv_at_data, IP error!\n");
      continue;
    }
    char target_ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &target, target_ip, sizeof(target_ip));
    LOGI("recv_at_data, result ip:%s\n", target_ip);
    int len = helpers::uart_build_command(msg, static_cast<size_t>(total), send_str,
                                          helpers::kUartMsgMax);
    if (len < 0) {
      // The peer takes at most 1024 bytes: a longer line would arrive cut short.
      LOGE("recv_at_data, msg too long (%d bytes), dropped\n", static_cast<int>(total));
      continue;
    }
    LOGI("recv_at_data, send_str:%s\n", send_str);
    LOGI("recv_at_data, send_str_len=%d, ip:%s, port:%d\n", len, target_ip, kIpDataPort);
    if (!relay->send_data_sock) {
      LOGE("recv_at_data send_data_sock error");
      continue;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kIpDataPort);
    to.sin_addr = target;
    // One try: a datagram goes whole or not at all.
    ssize_t sent = sendto(relay->send_data_sock.get(), send_str, static_cast<size_t>(len), 0,
                          reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (sent < 0) LOGE("recv_at_data, sendto error: %s", strerror(errno));
    LOGI("recv_at_data, send_total=%d\n", static_cast<int>(sent));
  }
  return nullptr;
}

int open_uart() { return open(kUartDev, O_RDWR | O_NOCTTY | O_CLOEXEC); }

void* recv_ip_data(void* arg) {
  auto* relay = static_cast<Relay*>(arg);
  board::UniqueFd uart(open_uart());
  LOGI("recv_ip_data, open UART0_DEV uartfd:%d\n", uart.get());
  char msg[helpers::kUartMsgMax + 1];
  while (!relay->stop.load()) {
    sockaddr_in from{};
    ssize_t total = receive(relay->recv_ip_data_sock.get(), relay->stop_wake.get(), msg,
                            helpers::kUartMsgMax, &from, "recv_ip_data");
    if (total <= 0) continue;
    msg[total] = '\0';
    char fromip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, fromip, sizeof(fromip));
    LOGI("recv_ip_data, recv_msg:%s, total =%d, ip:%s, port:%d\n", msg, static_cast<int>(total),
         fromip, ntohs(from.sin_port));
    if (!uart) {
      LOGE("recv_ip_data, open UART0_DEV error!\n");
      uart.reset(open_uart());
      if (!uart) continue;
    }
    LOGI("recv_ip_data, write UART0_DEV uartfd:%d\n", uart.get());
    size_t done = 0;
    while (done < static_cast<size_t>(total)) {
      ssize_t w = write(uart.get(), msg + done, static_cast<size_t>(total) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        LOGE("recv_ip_data, write UART0_DEV error: %s", strerror(errno));
        uart.reset();  // opened again with the next datagram
        break;
      }
      done += static_cast<size_t>(w);
    }
  }
  return nullptr;
}

// Stops the threads of the old address and closes its sockets.
void teardown(Relay& relay) {
  relay.stop.store(true);
  const uint64_t one = 1;
  if (relay.stop_wake && write(relay.stop_wake.get(), &one, sizeof one) < 0)
    LOGE("stop wake error: %s", strerror(errno));
  if (relay.at_running && !board::join_bounded(relay.at_thread, 10000)) process_exit(-1);
  if (relay.ip_running && !board::join_bounded(relay.ip_thread, 10000)) process_exit(-1);
  relay.at_running = relay.ip_running = false;
  relay.recv_at_data_sock.reset();
  relay.recv_ip_data_sock.reset();
  relay.send_data_sock.reset();
  uint64_t count = 0;
  if (relay.stop_wake && read(relay.stop_wake.get(), &count, sizeof count) < 0 && errno != EAGAIN)
    LOGE("stop wake error: %s", strerror(errno));
  relay.stop.store(false);
}

void setup(Relay& relay) {
  relay.recv_at_data_sock.reset(create_udp_socket(nullptr, kAtDataPort));
  if (!relay.recv_at_data_sock) {
    LOGE("create recv_at_data_sock error");
    process_exit(-1);
  }
  relay.recv_ip_data_sock.reset(create_udp_socket(relay.local_ip, kIpDataPort));
  if (!relay.recv_ip_data_sock) {
    LOGE("create recv_ip_data_sock error");
    process_exit(-1);
  }
  relay.send_data_sock.reset(create_udp_socket(relay.local_ip, kSendPort));
  if (!relay.send_data_sock) {
    LOGE("create send_data_sock error");
    process_exit(-1);
  }
  if (board::create_thread(&relay.at_thread, recv_at_data, &relay) != 0) {
    LOGE("create recv_at_data at pthread error");
    process_exit(-1);
  }
  relay.at_running = true;
  usleep(100 * 1000);
  if (board::create_thread(&relay.ip_thread, recv_ip_data, &relay) != 0) {
    LOGE("create recv_ip_data at pthread error");
    process_exit(-1);
  }
  relay.ip_running = true;
}

// A route socket that reports address and link changes, so the loop below sleeps until the
// bridge address may have changed instead of looking every few seconds; -1 when unavailable.
int open_address_watch() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for the next address or link change (or, without a watch, the 5 s look again).
void wait_for_address_change(int watch) {
  if (watch < 0) {
    board::sleep_scaled_ms(5000);
    return;
  }
  pollfd p{watch, POLLIN, 0};
  if (poll(&p, 1, -1) < 0) return;
  char buf[8192];
  while (recv(watch, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

int main() {
  board::keep_std_fds_open();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  LOGI("uartrelay start");
  static Relay relay;  // lives as long as the threads may use it
  const int watch = open_address_watch();
  for (;;) {
    char ip[16] = "";
    if (get_local_ip(ip)) {
      LOGI("uartrelay start get_local_ip:%s\n", ip);
      if (strcmp(ip, relay.local_ip) != 0) {
        LOGI("uartrelay start local_ip:%s\n", relay.local_ip);
        teardown(relay);
        memcpy(relay.local_ip, ip, sizeof(ip));
        setup(relay);
      }
    }
    wait_for_address_change(watch);
  }
}
