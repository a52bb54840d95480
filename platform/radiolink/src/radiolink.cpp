// Host build of the radio-control calls used by the AT relay service.
#include "radiolink/radiolink.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <android/log.h>

// Fetches the br0 IPv4 address as text, asking the kernel first and falling back to a stored file
// when that fails. The caller's buffer must hold 32 bytes, since that much is cleared up front.
// The backup call does no backup here; it appends its name to a request file.
extern "C" __attribute__((visibility("default"))) int get_bridge_ip_str(char* buf) {
  if (buf == nullptr) return -1;
  memset(buf, 0, 32);
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq req{};
    strncpy(req.ifr_name, "br0", IFNAMSIZ - 1);
    const int r = ioctl(s, SIOCGIFADDR, &req);
    close(s);
    if (r == 0) {
      const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, 32) != nullptr) return 0;
    }
  }
  FILE* f = fopen("/data/etc/bridge_ip", "r");
  if (f == nullptr) return -1;
  // Reading at most 31 bytes keeps the last of the 32 for the terminator; an empty file ends in
  // -1.
  const size_t n = fread(buf, 1, 31, f);
  fclose(f);
  buf[n < 31 ? n : 31] = '\0';
  return buf[0] != '\0' ? 0 : -1;
}

extern "C" __attribute__((visibility("default"))) int son_backups_nvram_data(void) {
  __android_log_print(ANDROID_LOG_INFO, "RADIOLINK", "son_backups_nvram_data: NV backup asked");
  FILE* f = fopen("/data/board/radiolink-requests", "a");
  if (f == nullptr) return -1;
  fprintf(f, "son_backups_nvram_data\n");
  fclose(f);
  return 0;
}
