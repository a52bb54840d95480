// Configuration of the log agent: defaults, options, printout, check, and the channel-name
// file read before every channel open.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dump/dump_log.h"
#include "elog/elog_cfg.h"
#include "elog/elog_util.h"
#include "wrp/wrp.h"

// Keeps the global configuration record and supplies the steps that fill a record passed by
// pointer: defaults first, then the command-line options laid over them, then the check. The
// parser stores values without judging them, so only the check tells whether the record is usable,
// and it alone fills the numeric address. The channel-name reader stands apart: it updates a
// caller's elog_dev_info_st and uses the collector's global record as working space for parsing.
wrp_config_st g_wrp_cfg;
const char* g_wrp_pc_log_cfg_path = "/system/etc/pc-log.cfg";

namespace {

// Copies at most the smaller of max and N - 1 bytes. The zeros written first supply the terminator
// and wipe the rest of a longer earlier value. An 80-character text with max 49 keeps its first 49
// characters. v must not be null or point into field, which is cleared before v is read.
template <size_t N>
void set_text(char (&field)[N], const char* v, size_t max) {
  memset(field, 0, N);
  size_t n = strnlen(v, max < N - 1 ? max : N - 1);
  memcpy(field, v, n);
}

void usage(const char* prog) {
  printf("\nUsage: %s [OPTION]\n"
         "  -p <device name>       Set the device that communicate with PC for usb.\n"
         "  -m <device name>       Set the device that communicate with Modem for usb.\n"
         "  -a <device name>       Set the device that used to send AT for usb.\n"
         "  -k <device kind>       Set the device kind that communicate with PC.\n"
         "  -l <log type>       \t  Set the log's type for socket.\n"
         "  -t <ip type>       \t  Set the ip's type for socket.\n"
         "  -i <ip address>        Set the ip's address for socket.\n"
         "  -n <ip port>           Set the ip's port number for socket.\n"
         "  -h                     Display this help and exit.\n"
         "  -d <device name>       Set the device that communicate with Modem for socket.\n\n",
         prog);
  fflush(stdout);
}

}  // namespace

void wrp_cfg_defaults(wrp_config_st* c) {
  // The zeroed device names matter later: wrp_cfg_check takes an empty name as one that was not
  // given.
  memset(c, 0, sizeof(*c));
  c->m_pc_dev_kind = 1;
  c->m_pc_log_type = 1;
  c->m_ip_type = 1;
  snprintf(c->m_ip_addr, sizeof(c->m_ip_addr), "%s", "192.168.1.1");
  c->m_ip_port = 5000;
}

int wrp_cfg_parse(wrp_config_st* c, int argc, char** argv) {
  // getopt keeps its position in this global, so it goes back to the first argument to let one
  // process parse several argument lists.
  optind = 1;
  int opt;
  while ((opt = getopt(argc, argv, "k:p:m:a:l:t:i:n:d:h")) != -1) {
    switch (opt) {
      case 'k':
        c->m_pc_dev_kind = static_cast<uint8_t>(atoi(optarg));
        log_debug_msg("set pc-device-kind(%d).", c->m_pc_dev_kind);
        break;
      case 'p':
        set_text(c->m_dev_pc_a, optarg, 49);
        log_debug_msg("set pc-device-name(%s).", c->m_dev_pc_a);
        break;
      case 'm':
        set_text(c->m_dev_modem_a, optarg, 49);
        log_debug_msg("set modem-device-name(%s).", c->m_dev_modem_a);
        break;
      case 'a':
        set_text(c->m_dev_at_a, optarg, 49);
        log_debug_msg("set modem-at-device-name(%s).", c->m_dev_at_a);
        break;
      case 'l':
        c->m_pc_log_type = static_cast<uint8_t>(atoi(optarg));
        log_debug_msg("set log-type(%d).", c->m_pc_log_type);
        break;
      case 't':
        c->m_ip_type = static_cast<uint8_t>(atoi(optarg));
        log_debug_msg("set ip-type(%d).", c->m_ip_type);
        break;
      case 'i':
        set_text(c->m_ip_addr, optarg, 49);
        log_debug_msg("set ip-address(%s).", c->m_ip_addr);
        break;
      case 'n':
        // The range is left to wrp_cfg_check: 65536 is stored as it is and refused there.
        c->m_ip_port = static_cast<uint32_t>(strtoul(optarg, nullptr, 10));
        log_debug_msg("set ip-port-number(%d).", static_cast<int>(c->m_ip_port));
        break;
      case 'd':
        set_text(c->m_dev_modem_bridge_a, optarg, 49);
        log_debug_msg("set modem-device-name(%s).", c->m_dev_modem_bridge_a);
        break;
      // Both -h and an unknown option, which getopt returns as '?', end here with 1. Options
      // handled before it stay in the record.
      default:
        usage(argv[0]);
        return 1;
    }
  }
  return 0;
}

void wrp_cfg_print(const wrp_config_st* c) {
  log_debug_msg("m_pc_dev_kind = %d", c->m_pc_dev_kind);
  log_debug_msg("m_pc_log_type = %d", c->m_pc_log_type);
  log_debug_msg("m_ip_type = %d", c->m_ip_type);
  log_debug_msg("m_ip_addr = %s", c->m_ip_addr);
  log_debug_msg("m_ip_port = %u", c->m_ip_port);
  log_debug_msg("m_dev_pc_a = %s", c->m_dev_pc_a);
  log_debug_msg("m_dev_modem_a = %s", c->m_dev_modem_a);
  log_debug_msg("m_dev_at_a = %s", c->m_dev_at_a);
  log_debug_msg("m_dev_modem_bridge_a = %s", c->m_dev_modem_bridge_a);
}

// Device kind 1 needs the three device names and ignores port and address; any other kind skips
// the names and checks the port, then the address if the log type is 2.
int32_t wrp_cfg_check(wrp_config_st* c) {
  // Cleared before any test, so a refused record or a mode without conversion ends with 0 rather
  // than an earlier address.
  c->m_ip_addr_n = 0;
  if (c->m_pc_dev_kind == 1) {
    // Each flag is 1 for a missing name: with -p and -m but no -a the log shows "0, 0, 1".
    int pc = c->m_dev_pc_a[0] == '\0', modem = c->m_dev_modem_a[0] == '\0', at = c->m_dev_at_a[0] == '\0';
    if (pc || modem || at) {
      ELOG_FAIL_LINE(WRP_ERR_PARAM);
      log_debug_msg("%d, %d, %d", pc, modem, at);
      return WRP_ERR_PARAM;
    }
    return 0;
  }
  if (c->m_ip_port < 1024 || c->m_ip_port > 65535) {
    log_debug_msg("wrp_config_st.m_ip_port's value(%d) is not valid.[scope: (1024--65535)].",
                  static_cast<int>(c->m_ip_port));
    return -103;
  }
  if (c->m_pc_log_type == 2) {
    if (!c->m_ip_addr[0]) {
      log_debug_msg("wrp_config_st.m_ip_addr is null");
      return -102;
    }
    in_addr a{};
    int rtn = inet_pton(AF_INET, c->m_ip_addr, &a);
    log_debug_msg("inet_addr convert, rtn:%d; ip:%s \n", rtn, c->m_ip_addr);
    if (rtn != 1) {
      log_debug_msg("ip-address(%s) is invalid\n", c->m_ip_addr);
      return -103;
    }
    // s_addr is in network byte order and is stored without conversion.
    c->m_ip_addr_n = a.s_addr;
  }
  return 0;
}

int32_t wrp_read_pc_log_cfg(const char* path, elog_dev_info_st* names) {
  if (!path || !path[0] || !names) return WRP_ERR_PARAM;
  char cfg_path[160];
  log_debug_msg("config_file_ptr is not NULL %s\r\n", path);
  set_text(cfg_path, path, 159);
  log_debug_msg("open config file %s\r\n", cfg_path);
  // Tested apart from the open so that a missing file (-100) can be told from one that exists but
  // cannot be opened (138).
  if (access(cfg_path, F_OK) != 0) {
    log_debug_msg("config file not exist, :%s\r\n", cfg_path);
    return -100;
  }
  FILE* f = fopen(cfg_path, "re");
  if (!f) {
    log_debug_msg(" open config file fail\r\n");
    return 138;
  }
  // The key = value lines are those of the collector's configuration: its line parser fills
  // the four channel names of its record, which are copied from there.
  elog_cfg_st& rec = g_elog_cfg;
  // The record is global and outlives the call. Without this reset, a name from an earlier read
  // would pass for one found in this file.
  rec.channel_trace[0] = rec.channel_tt[0] = rec.channel_pl0[0] = rec.channel_pl1[0] = '\0';
  char line[256];
  while (fgets(line, 255, f)) {
    size_t n = strlen(line);
    // fgets takes at most 254 characters here. The rest of a longer line is thrown away, or its
    // tail would be parsed as a line of its own: of 300 characters the first 254 are applied. A
    // last line without a newline has already reached end of file and needs no skipping.
    if (n > 0 && line[n - 1] != '\n' && !feof(f)) {
      int ch;
      while ((ch = fgetc(f)) != EOF && ch != '\n') {
      }
    }
    elog_cfg_apply_line(line);
  }
  fclose(f);
  auto take = [](char (&dst)[100], const char* src) {
    // An empty name means the file did not set the key, so the caller's earlier value stays.
    if (src[0]) set_text(dst, src, 99);
  };
  take(names->trace, rec.channel_trace);
  take(names->tt, rec.channel_tt);
  take(names->pl0, rec.channel_pl0);
  take(names->pl1, rec.channel_pl1);
  log_debug_msg("[cfg]config file = %s", cfg_path);
  log_debug_msg("[cfg]kt.channel.tt.name = %s", names->tt);
  log_debug_msg("[cfg]kt.channel.trace.name = %s", names->trace);
  log_debug_msg("[cfg]kt.channel.pl0.name = %s", names->pl0);
  log_debug_msg("[cfg]kt.channel.pl1.name = %s", names->pl1);
  log_debug_msg("end read config file \r\n");
  return 0;
}
