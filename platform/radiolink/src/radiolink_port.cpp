// GPIO state query, bridge-port address set-up and the OTA responder of the radio-control
// library. The host build records the set-up requests for the board's tests to see.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "radiolink/radiolink_events.h"

namespace {

int record(const char* what) {
  mkdir("/data/board", 0755);
  FILE* f = fopen("/data/board/radiolink-requests", "a");
  if (f == nullptr) return -1;
  fprintf(f, "%s\n", what);
  fclose(f);
  return 0;
}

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
  return c == '1' ? 1 : (c == '0' ? 0 : -1);
}

int update_port_IP(void) { return record("update_port_IP"); }
int set_auto_config_rndis0_ipv4(void) { return record("set_auto_config_rndis0_ipv4"); }
int set_auto_config_rndis0_ipv6(void) { return record("set_auto_config_rndis0_ipv6"); }
int set_auto_config_eth0_ipv4(void) { return record("set_auto_config_eth0_ipv4"); }
int set_auto_config_eth0_ipv6(void) { return record("set_auto_config_eth0_ipv6"); }
int ota_boardcast_socket_create(void) { return record("ota_boardcast_socket_create"); }

}  // extern "C"
