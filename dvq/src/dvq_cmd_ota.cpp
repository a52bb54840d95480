// OTA broadcast exchange, recovery start and UART text send.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cutils/properties.h>

#include <chrono>
#include <string>

#include "board/board_rt.h"
#include "dvq_handlers.h"
#include "dvq_log.h"
#include "dvq_service.h"
#include "dvq_text.h"
#include "radiolink/radiolink.h"

namespace {

// Talks to other boards by UDP broadcast on the bridge and answers the AT commands built on that.
// The RCVR and DAMR handlers look up the bridge address, parse type and target, fill a fixed-size
// record and pass it to dvq_ota_send_to_socket, which returns 0 once an acceptable answer arrives
// and -118 otherwise. RCVR tries once, while DAMR repeats the exchange and copies the answer text
// into its reply. The UART text command uses a separate one-way sender on another port. The
// handlers write the AT reply themselves, so their return value only tells the dispatcher whether
// to pass the line on.
constexpr int kOtaPort = 5566;
constexpr int kUartRelayPort = 9527;
// Last type parsed by dvq_at_rcvrctl_set and reported by dvq_at_rcvr_read. It is stored before the
// action runs, so it shows what was requested and not whether that succeeded.
int g_rcvr_value = 0;

// Broadcast socket on the bridge; the device binding is best effort (logged).
int broadcast_socket(int timeout_s) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const char dev[] = "br0";
  // The length passed is 4: the three letters of br0 and the terminating zero. If the binding
  // fails, the socket stays usable and the routing table picks the interface.
  if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof(dev)) != 0)
    DVQ_LOGE("bind to device br0 failed: %s", strerror(errno));
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  timeval tv{timeout_s, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

sockaddr_in broadcast_to(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  return to;
}

void build_request(dvq_ota_record_st* rec, int32_t type, const char* sip, const char* dip,
                   const char* value) {
  // The record goes onto the wire as raw bytes, so clearing it first keeps stack contents out of
  // padding and of the tails behind short strings.
  memset(rec, 0, sizeof(*rec));
  rec->type = type;
  // Copies 12 bytes: the 11 letters of the head and its terminating zero.
  memcpy(rec->head, "InBroadcast", 12);
  dvq_copy_text(rec->sip, sizeof(rec->sip), sip);
  dvq_copy_text(rec->dip, sizeof(rec->dip), dip);
  dvq_copy_text(rec->value, sizeof(rec->value), value);
}

// Type and target of the two-parameter forms. False when they do not parse.
bool parse_type_target(const char* params, uint32_t* type, char target[32]) {
  // A target of 32 characters or more does not fit the record's field: the parse refuses it.
  return dvq_parse(params, "LS", type, 31, target) == 0;
}

}  // namespace

// Sends one record and waits up to three seconds for a matching answer. The answer buffer may be
// null, and it is filled only for an OTA_UDP_DAMR request; for other requests a return of 0 just
// means that some board answered acceptably.
int dvq_ota_send_to_socket(const dvq_ota_record_st* request, char* answer, size_t answer_size) {
  DVQ_LOGI("dvq_ota_send_to_socket entry\n");
  if (request == nullptr) {
    DVQ_LOGE("dvq_ota_send_to_socket: param error\n");
    return -118;
  }
  board::UniqueFd s(broadcast_socket(3));
  if (!s) {
    DVQ_LOGE("dvq_ota_send_to_socket:create client socket server err %d,%s\n", errno,
             strerror(errno));
    return -118;
  }
  const sockaddr_in to = broadcast_to(kOtaPort);
  if (sendto(s.get(), request, sizeof(*request), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to)) != static_cast<ssize_t>(sizeof(*request))) {
    // Nothing went out, so no answer can come: a failed attempt.
    DVQ_LOGE("dvq_ota_send_to_socket: sendto err %d,%s\n", errno, strerror(errno));
    return -118;
  }
  const bool damr = strncmp(request->value, "OTA_UDP_DAMR", 32) == 0;
  // The dip field may be full to its last byte with no terminator, so the copy has one extra
  // zeroed byte and is a proper string in either case.
  char target[sizeof(request->dip) + 1] = {};
  memcpy(target, request->dip, sizeof(request->dip));
  // Datagrams that are not the answer (another size or head, or from another board than the
  // dotted target) are skipped until the time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The deadline is fixed once, before the loop, so skipped datagrams do not extend the wait: one
  // rejected after 1 second leaves 2 seconds for the rest. The steady clock keeps the wait
  // independent of AT^DTSET changing the system time.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p = {s.get(), POLLIN, 0};
    // A remainder of zero or less skips poll and counts as a time-out. This matters because a
    // negative time-out would make poll block without limit.
    const int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // poll does not set errno when it times out, so a value is put there for the log line below.
      if (r == 0) errno = EAGAIN;
      DVQ_LOGE("dvq_ota_send_to_socket recvfrom error%d,%s\n", errno, strerror(errno));
      return -118;
    }
    // A fresh zeroed record on each turn keeps bytes of a skipped datagram from showing through
    // behind a shorter one.
    dvq_ota_record_st reply{};
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // With MSG_TRUNC the return value is the real length of the datagram even when it exceeds the
    // buffer, so an oversized one cannot pass for a record of the right size.
    const ssize_t n = recvfrom(s.get(), &reply, sizeof(reply), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // Both cases go back to the deadline check instead of ending the exchange. EAGAIN can occur
      // although poll reported data, because the kernel may still drop a datagram with a bad
      // checksum.
      if (errno == EINTR || errno == EAGAIN) continue;
      DVQ_LOGE("dvq_ota_send_to_socket recvfrom error%d,%s\n", errno, strerror(errno));
      return -118;
    }
    char value[sizeof(reply.value)];
    if (!dvq_ota_answer_accepted(&reply, static_cast<size_t>(n), target, from.sin_addr.s_addr,
                                 value, sizeof(value))) {
      DVQ_LOGW("dvq_ota_send_to_socket: skipped a datagram of %d bytes", static_cast<int>(n));
      continue;
    }
    if (damr && answer != nullptr && answer_size > 0) {
      // These fields come from the network and need not be terminated, so each gets a zero in its
      // last byte before being printed with %s.
      reply.head[sizeof(reply.head) - 1] = '\0';
      reply.sip[sizeof(reply.sip) - 1] = '\0';
      reply.dip[sizeof(reply.dip) - 1] = '\0';
      DVQ_LOGI("dvq_ota_send_to_socket:recvfrom  serve head = %s,type = %d,sip = %s,dip = %s,value=%s\n",
               reply.head, reply.type, reply.sip, reply.dip, value);
      // Text longer than the caller's buffer is cut to answer_size - 1 characters and stays
      // terminated.
      snprintf(answer, answer_size, "%s", value);
      DVQ_LOGI("damr receive %s\n", answer);
    }
    break;
  }
  return 0;
}

// Broadcasts the text once and expects no answer. It returns -118 for bad arguments or failed
// socket setup; a failed sendto is logged and still gives 0.
int dvq_udp_content_send_to_socket(const char* text, int len, int port) {
  DVQ_LOGI("dvq_udp_content_send_to_socket entry\n");
  if (text == nullptr || len <= 0) {
    DVQ_LOGE("dvq_udp_content_send_to_socket: param error\n");
    return -118;
  }
  const int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (raw < 0) {
    DVQ_LOGE("dvq_udp_content_send_to_socket:create client socket server err %d,%s\n", errno,
             strerror(errno));
    return -118;
  }
  board::UniqueFd s(raw);
  // The current flags are read first so that adding O_NONBLOCK leaves the others as they were.
  const int flags = fcntl(raw, F_GETFL);
  if (flags < 0 || fcntl(raw, F_SETFL, flags | O_NONBLOCK) < 0) {
    DVQ_LOGE("dvq_udp_content_send_to_socket:fcntl: unable to set server socket to nonblocking\n");
    return -118;
  }
  const int size = 65536;
  setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(raw, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  const char dev[] = "br0";
  if (setsockopt(raw, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof(dev)) != 0)
    DVQ_LOGE("bind to device br0 failed: %s", strerror(errno));
  const int on = 1;
  setsockopt(raw, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  timeval tv{1, 0};
  setsockopt(raw, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const sockaddr_in to = broadcast_to(port);
  // The length comes from len and the log prints with %.*s, so the text needs no terminating zero.
  if (sendto(raw, text, static_cast<size_t>(len), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&to), sizeof(to)) >= 0)
    DVQ_LOGI("dvq_udp_content_send_to_socket:send(%.*s) ok\n", len, text);
  else
    DVQ_LOGE("dvq_udp_content_send_to_socket:sendto err %d,%s\n", errno, strerror(errno));
  return 0;
}

// One parameter acts on this board, two address another board. ret starts at -1, so a branch that
// does not reach its success point ends in the error reply at the bottom.
int dvq_at_rcvrctl_set(const char* params) {
  DVQ_LOGI("Handle AT^RCVR= command! %s\n", params);
  const int count = dvq_param_count(params);
  int ret = -1;
  if (count == 1) {
    int32_t n = 0;
    if (dvq_parse_one_int(params, &n)) {
      g_rcvr_value = n;
      if (n == 1) {
        // The NVRAM backup call comes before the installPackage service is started. A ret of 0
        // means that the start was requested, not that the installation finished.
        son_backups_nvram_data();
        property_set("ctl.start", "installPackage");
        DVQ_LOGI("dvq_at_rcvrctl_set:case 1 SystemService start");
        ret = 0;
      }
    }
  } else if (count == 2) {
    char sip[32] = {};
    char target[32] = {};
    uint32_t type = 0;
    if (get_bridge_ip_str(sip) != 0) {
      DVQ_LOGE("dvq_at_rcvrctl_set: get dev ip error\n");
    } else if (parse_type_target(params, &type, target)) {
      g_rcvr_value = static_cast<int>(type);
      if (type == 0) {
        dvq_ota_record_st req;
        build_request(&req, 0, sip, target, "OTA_UDP_RCVR");
        // One attempt and no answer buffer: the arrival of an accepted answer is all that counts
        // here.
        ret = dvq_ota_send_to_socket(&req, nullptr, 0);
        if (ret != 0) DVQ_LOGE("dvq_ota_send_to_socket, error ret(%d)\n", ret);
      } else {
        // A type other than 0 sends nothing; storing it for the read command is the whole effect.
        ret = 0;
      }
    }
  }
  DVQ_LOGI("Handle AT^RCVR= command,ret %d! \n", ret);
  dvq_reply(ret == 0 ? kDvqOk : kDvqCme100);
  return 0;
}

int dvq_at_rcvr_read(void) {
  DVQ_LOGI("Handle AT^RCVR? command! \n");
  dvq_replyf("\r\n^RCVR: %d\r\n\r\nOK\r\n", g_rcvr_value);
  return 0;
}

// With the single parameter 1 it reports this board's own build id. With type 0 and a target it
// fetches the text from that board.
int dvq_at_damr_set(const char* params) {
  DVQ_LOGI("Handle AT^DAMR= command! %s\n", params);
  const int count = dvq_param_count(params);
  if (count == 1) {
    int32_t n = 0;
    if (!dvq_parse_one_int(params, &n) || n != 1) {
      dvq_reply(kDvqCme100);
      return 0;
    }
    char id[PROPERTY_VALUE_MAX] = {};
    property_get("ro.build.display.kt.id", id, "0");
    dvq_replyf("\r\n^DAMR:\"%s\"\r\n\r\nOK\r\n", id);
    return 0;
  }
  if (count != 2) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  char sip[32] = {};
  char target[32] = {};
  uint32_t type = 0;
  if (get_bridge_ip_str(sip) != 0) {
    DVQ_LOGE("dvq_at_damr_set: get dev ip error\n");
    dvq_reply(kDvqCme100);
    return 0;
  }
  if (!parse_type_target(params, &type, target) || type != 0) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  dvq_ota_record_st req;
  build_request(&req, 0, sip, target, "OTA_UDP_DAMR");
  char answer[1024] = {};
  int ret = -1;
  // Each attempt opens a new socket and can wait three seconds, so a target that stays silent
  // holds this handler for about 33 seconds before the error reply. The same record is reused
  // because the exchange does not modify it.
  for (int attempt = 1; attempt <= 11; ++attempt) {
    ret = dvq_ota_send_to_socket(&req, answer, sizeof(answer));
    if (ret == 0) break;
    if (attempt < 11)
      DVQ_LOGE("called dvq_ota_send_to_socket times(%d), error ret(%d)\n", attempt, ret);
  }
  if (ret != 0) {
    DVQ_LOGE("dvq_ota_send_to_socket, error ret(%d)\n", ret);
    dvq_reply(kDvqCme100);
    return 0;
  }
  // A request that could not be sent has no answer text: the reply carries an empty text.
  std::string reply = std::string("\r\n^DAMR:\"") + answer + "\"\r\n\r\nOK\r\n";
  dvq_write_to_pc(reply.data(), static_cast<int>(reply.size()));
  return 0;
}

int dvq_at_uartsend_set(const char* params) {
  DVQ_LOGI("Handle AT^UARTSEND= command! %s\n", params);
  const int count = dvq_param_count(params);
  if (count != 1) {
    DVQ_LOGE("dvq_at_uartsend_set parameter number error: %d", count);
    dvq_reply(kDvqCme100);
    return 0;
  }
  std::string copy(params);
  char* cursor = &copy[0];
  // Room for the 1024 characters the parser may write and the terminating zero.
  std::string text(1025, '\0');
  if (dvq_at_parse_string(&cursor, 1024, &text[0]) != 0) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  // Cuts the buffer at the first zero byte, so that size() is the length of the text and the
  // checks below work on it.
  text.resize(strlen(text.c_str()));
  if (text.size() < 8 || text.size() > 1024) {
    DVQ_LOGE("dvq_at_uartsend_set, DVQ_AT_NOT_FINISHED!!!\n");
    return -1;
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  if (!dvq_is_dotted_address(text.substr(0, colon).c_str())) {
    dvq_reply(kDvqCme101);
    return 0;
  }
  // OK is sent before the broadcast, so it confirms that the text was well formed, not that it was
  // delivered.
  dvq_reply(kDvqOk);
  DVQ_LOGI("dvq_at_uartsend_set dvq_udp_content_send_to_socket\n");
  dvq_udp_content_send_to_socket(text.data(), static_cast<int>(text.size()), kUartRelayPort);
  return 0;
}
