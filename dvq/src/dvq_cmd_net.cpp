// Network settings commands: bridge and interface address, bridge MAC, USB network port,
// addressing mode, DHCP role and range.
#include <ctype.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cutils/properties.h>

#include <string>

#include "board/board_rt.h"
#include "dvq_handlers.h"
#include "dvq_log.h"
#include "dvq_service.h"
#include "dvq_text.h"

namespace {

const char kBridgeIpFile[] = "/data/etc/bridge_ip";
const char kNetIpCfgFile[] = "/data/etc/netipcfg.txt";

// Raw layout of one record in the interface file: 4 bytes, then two text fields of 32 bytes each.
struct NetIfRecord {
  int32_t reserved;
  char address[32];
  char netmask[32];
};
struct NetIpCfgFile {
  int32_t type;
  NetIfRecord records[2];
};
// The structs are read and written as raw bytes, so a changed size would shift the stored fields.
// With 4 bytes of type, the records start at offsets 4 and 72 and end at 140.
static_assert(sizeof(NetIfRecord) == 68, "interface record is 68 bytes");
static_assert(sizeof(NetIpCfgFile) == 140, "interface file is 140 bytes");

int g_netifcfg_type = 0;
int g_ipctl_value = 0;

// Writes the address as exactly 32 bytes (text and zero fill). False when the file cannot be
// written.
bool store_bridge_ip(const char* address) {
  char block[32];
  dvq_copy_text(block, sizeof(block), address);
  if (!dvq_replace_file(kBridgeIpFile, block, sizeof(block))) {
    DVQ_LOGE("open file %s failed!", kBridgeIpFile);
    return false;
  }
  return true;
}

// Puts the address into record <type> (0 or 1) of the interface file, the rest as it was.
bool store_interface_address(int type, const char* address) {
  // Starts all zero, so a missing or short file yields empty fields. The existing content is read
  // first because the whole file is written back, and the other record must survive.
  NetIpCfgFile file{};
  if (FILE* in = fopen(kNetIpCfgFile, "r")) {
    if (fread(&file, 1, sizeof(file), in) != sizeof(file)) DVQ_LOGW("netipcfg.txt is short");
    fclose(in);
  }
  // type is used as an index without a check here; the caller must have limited it to 0 or 1.
  dvq_copy_text(file.records[type].address, sizeof(file.records[type].address), address);
  file.type = type;
  if (!dvq_replace_file(kNetIpCfgFile, &file, sizeof(file))) {
    DVQ_LOGE("open file %s failed!", kNetIpCfgFile);
    return false;
  }
  return true;
}

// The radio event daemon reads the address and MAC at start: restart it after a change.
void restart_radiowatch() {
  DVQ_LOGI("setprop \"%s\" \"%s\" &", "ctl.restart", "radiowatch");
  dvq_run_background({"setprop", "ctl.restart", "radiowatch"});
}

bool get_local_mac(const char* ifname, unsigned char mac[6]) {
  // The socket is never connected; it only gives the ioctl a descriptor to work on.
  board::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    DVQ_LOGE("socket fail in getLocalMac!\n");
    return false;
  }
  ifreq req{};
  dvq_copy_text(req.ifr_name, IFNAMSIZ, ifname);
  if (ioctl(s.get(), SIOCGIFHWADDR, &req) < 0) {
    DVQ_LOGE("ioctrl return  fail in getLocalMac!\n");
    return false;
  }
  memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return true;
}

}  // namespace

int dvq_at_netifcfg_set(const char* params) {
  DVQ_LOGI("Handle AT^NETIFCFG= command! %s\n", params);
  const int count = dvq_param_count(params);
  // A wrong number of parameters returns 1 and sends no reply from here, unlike the later errors,
  // which reply and return 0.
  if (count != 2 && count != 3) {
    DVQ_LOGE("dvq_at_netifcfg_set parameter number error: %d", count);
    return 1;
  }
  uint32_t type = 0;
  char address[32] = {};
  char netmask[32] = {};
  // Texts of 32 characters or more do not fit their fields: the parse (at most 31 characters
  // and the terminating zero) refuses them.
  if (count == 3) {
    if (dvq_parse(params, "LSS", &type, 31, address, 31, netmask) != 0) {
      dvq_reply(kDvqCme100);
      return 0;
    }
    // The check result doubles as the error number sent back; 0 means the pair is accepted.
    const int check = dvq_check_address_netmask(address, netmask);
    if (check != 0) {
      DVQ_LOGE("dvq_at_netifcfg_set: address check %d", check);
      dvq_reply_cme(check);
      return 0;
    }
    if (type == 2) {
      // The comma expression sends the reply and then returns 0, which ends the command before the
      // property is set and the daemon restarted.
      g_netifcfg_type = 2;
      // A store that fails is reported, and nothing is restarted on a value never stored.
      if (!store_bridge_ip(address)) return dvq_reply(kDvqCme100), 0;
      // The netmask is kept in a property, apart from the address file. It is set only after the
      // address was stored, so a failed store leaves the old netmask in place.
      property_set("persist.dvq.bridge.ip.netmask", netmask);
      dvq_sync("sync failed 1\n");
      dvq_sleep_s(1);
    }
  } else {
    if (dvq_parse(params, "LS", &type, 31, address) != 0) {
      dvq_reply(kDvqCme100);
      return 0;
    }
    if (!dvq_is_usable_address(address)) {
      dvq_reply(kDvqCme101);
      return 0;
    }
    // The form without a netmask leaves the netmask property untouched, so an earlier value stays.
    if (type == 2) {
      g_netifcfg_type = 2;
      if (!store_bridge_ip(address)) return dvq_reply(kDvqCme100), 0;
      dvq_sync("sync failed 1\n");
      dvq_sleep_s(1);
    } else if (type == 0 || type == 1) {
      // type is known to be 0 or 1 here, which makes the cast and the index into the records
      // valid.
      if (!store_interface_address(static_cast<int>(type), address))
        return dvq_reply(kDvqCme100), 0;
      dvq_sync("sync failed 1\n");
      dvq_sleep_s(1);
      dvq_sync("sync failed 2\n");
    } else {
      // The file holds records for types 0 and 1 only.
      DVQ_LOGE("dvq_at_netifcfg_set type %u is invalid", type);
      dvq_reply(kDvqCme100);
      return 0;
    }
  }
  // The restart comes after the stores and syncs, because the daemon must find the new values when
  // it starts. The reply is sent first.
  dvq_reply(kDvqOk);
  restart_radiowatch();
  DVQ_LOGI("dvq_at_netifcfg_set result 0");
  return 0;
}

int dvq_at_netifcfg_read(void) {
  DVQ_LOGI("Handle AT^NETIFCFG? command! \n");
  // Only the bridge address is read back, so the reported type is set to 2 whatever was configured
  // last.
  g_netifcfg_type = 2;
  // The file may hold 32 bytes without a zero; the 33rd byte keeps the text terminated.
  char text[33] = {};
  if (access(kBridgeIpFile, F_OK) == 0) {
    FILE* f = fopen(kBridgeIpFile, "r");
    if (f == nullptr) {
      DVQ_LOGE("read file failed! \n");
    } else {
      if (fread(text, 1, 32, f) == 0) DVQ_LOGW("bridge_ip is empty");
      fclose(f);
    }
  }
  return dvq_replyf("\r\n^NETIFCFG: %d,\"%s\"\r\n\r\nOK\r\n", g_netifcfg_type, text), 0;
}

int dvq_at_maccfg_set(const char* params) {
  DVQ_LOGI("Handle AT^MACCFG= command! %s\n", params);
  const int count = dvq_param_count(params);
  uint32_t type = 0;
  // The single-parameter form accepts only 0, which drops the custom MAC. It stores the property
  // and restarts nothing; the log asks for a system restart instead.
  if (count == 1) {
    if (dvq_parse(params, "L", &type) != 0 || type != 0) {
      DVQ_LOGE("dvq_at_maccfg_set type is invalid");
      dvq_reply(kDvqCme100);
      return 0;
    }
    DVQ_LOGI(" please restart system");
    property_set("persist.sys.bridge.mac", "0");
    dvq_reply(kDvqOk);
    return 0;
  }
  if (count != 2) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  char mac[48] = {};
  if (dvq_parse(params, "LS", &type, 47, mac) != 0) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  // Text that is not a MAC gets CME 101, while parameters that cannot be parsed get CME 100.
  if (!dvq_is_mac_text(mac)) {
    dvq_reply(kDvqCme101);
    return 0;
  }
  if (type != 1) {
    dvq_reply(kDvqOk);
    return 0;
  }
  // Stored as the digit 1, a comma and the MAC; the read command splits the value at that comma.
  const std::string value = std::string("1,") + mac;
  property_set("persist.sys.bridge.mac", value.c_str());
  dvq_sync("mac sync failed 1\n");
  dvq_sleep_s(1);
  dvq_reply(kDvqOk);
  restart_radiowatch();
  return 0;
}

int dvq_at_maccfg_read(void) {
  DVQ_LOGI("Handle AT^MACCFG? command! \n");
  const std::string value = dvq_prop("persist.sys.bridge.mac", "0");
  DVQ_LOGI("persist.sys.bridge.mac:[%s], strlen:%d.\n", value.c_str(),
           static_cast<int>(value.size()));
  const size_t comma = value.find(',');
  // Without a comma, find gives npos and substr takes the whole value, so a plain 0 becomes the
  // head.
  const std::string head = value.substr(0, comma);
  if (head.empty()) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  if (head == "1") {
    const std::string mac = comma == std::string::npos ? "" : value.substr(comma + 1);
    dvq_replyf("1,\"%s\" \r\n", mac.c_str());
    return 0;
  }
  // With no custom MAC stored, the address br0 uses at the moment is read from the kernel.
  unsigned char mac[6];
  if (!get_local_mac("br0", mac)) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  dvq_replyf("0,\"%02X:%02X:%02X:%02X:%02X:%02X\" \r\n", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
  return 0;
}

int dvq_at_rndisctl_set(const char* params) {
  DVQ_LOGI("Handle AT^RNDISCTL= command! %s\n", params);
  if (dvq_param_count(params) != 1) {
    DVQ_LOGE("parameter number error!\n");
    dvq_reply(kDvqCme100);
    return 0;
  }
  // Looks at no more than 64 characters and drops line ends, and the case is folded next, so
  // "UP\r\n" is compared as "up".
  std::string state(params, strnlen(params, 64));
  while (!state.empty() && (state.back() == '\r' || state.back() == '\n')) state.pop_back();
  for (char& c : state) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  DVQ_LOGI("rndis_state:[%s].\n", state.c_str());
  if (state != "up" && state != "down") {
    DVQ_LOGE("dvq_at_rndisctl_set fail, rndis_state =%s invalied.\n", state.c_str());
    dvq_reply(kDvqCme100);
    return 0;
  }
  // An unset property counts as up. On a board where it was never set, a request for up is
  // therefore answered OK without running any command.
  if (state == dvq_prop("persist.dvq.rndis.ctrl", "up")) {
    DVQ_LOGI("rndis_state is already:[%s], no need set.\n", state.c_str());
    dvq_reply(kDvqOk);
    return 0;
  }
  const int set = property_set("persist.dvq.rndis.ctrl", state.c_str());
  DVQ_LOGI("set prop(%s) to (%s), ret:%d.", "persist.dvq.rndis.ctrl", state.c_str(), set);
  DVQ_LOGI("rndis operation cmd:[busybox ip link set rndis0 %s].\n", state.c_str());
  dvq_run({"busybox", "ip", "link", "set", "rndis0", state});
  const bool up = state == "up";
  // Adds the port to br0 or takes it out. A nonzero exit status replies CME 100 and skips the
  // ifconfig step.
  if (dvq_run({"busybox", "brctl", up ? "addif" : "delif", "br0", "rndis0"}) != 0) {
    DVQ_LOGE(up ? "Add device rndis0 error!\n" : "Rmv device rndis0 error!\n");
    dvq_reply(kDvqCme100);
    return 0;
  }
  if (dvq_run({"busybox", "ifconfig", "rndis0", "0.0.0.0", state}) != 0) {
    DVQ_LOGE(up ? "Set rndis0 promisc [up] error!\n" : "Set rndis0 promisc [down] error!\n");
    dvq_reply(kDvqCme100);
    return 0;
  }
  // Reached only when both checked commands worked; the reply then depends on whether the property
  // was stored.
  dvq_reply(set == 0 ? kDvqOk : kDvqCme100);
  return 0;
}

int dvq_at_rndisctl_read(void) {
  DVQ_LOGI("Handle AT^RNDISCTL? command! \n");
  const std::string value = dvq_prop("persist.dvq.rndis.ctrl", "up");
  DVQ_LOGI("property-%s value: %s", "persist.dvq.rndis.ctrl", value.c_str());
  dvq_replyf("\r\n^RNDISCTL: %s\r\n\r\nOK\r\n", value.c_str());
  return 0;
}

int dvq_at_ipctl_set(const char* params) {
  DVQ_LOGI("Handle AT^IPCTL= command! %s\n", params);
  if (dvq_param_count(params) != 1) return 1;
  int32_t n = 0;
  if (!dvq_parse_one_int(params, &n)) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  g_ipctl_value = n;
  if (n == 0 || n == 1) {
    DVQ_LOGI(n == 0 ? "at^ipctl set ipv4\n" : "at^ipctl set ipv6\n");
    // Only 0 (ipv4) and 1 (ipv6) reach the property; other numbers get CME 100 and leave it
    // unchanged.
    property_set("persist.kt.son.ip.str", n == 0 ? "ipv4" : "ipv6");
    dvq_reply(kDvqOk);
  } else {
    dvq_reply(kDvqCme100);
  }
  return 0;
}

int dvq_at_ipctl_read(void) {
  DVQ_LOGI("Handle AT^IPCTL? command! \n");
  dvq_replyf("\r\n^IPCTL:%d\r\n\r\nOK\r\n", g_ipctl_value);
  return 0;
}

int dvq_at_dhcpset_set(const char* params) {
  DVQ_LOGI("Handle AT^DHCPSET= command! %s\n", params);
  return dvq_set_digit_property(params, 2, "persist.sys.dhcp.mode",
                                "dvq_at_dhcpset_set, DVQ_AT_FAILURE!!!\n",
                                "dvq_at_dhcpset_set sync failed 1\n");
}

int dvq_at_dhcpset_read(void) {
  DVQ_LOGI("Handle AT^DHCPSET? command! \n");
  dvq_replyf("\r\n^DHCPSET: %s\r\n\r\nOK\r\n", dvq_prop("persist.sys.dhcp.mode", "0").c_str());
  return 0;
}

int dvq_at_dhdrset_set(const char* params) {
  DVQ_LOGI("Handle AT^DHDRSET= command! %s\n", params);
  if (dvq_param_count(params) != 1) return -1;
  // The parser needs a writable cursor, so it gets a copy of params.
  std::string copy(params);
  char* cursor = &copy[0];
  char range[129] = {};
  if (dvq_at_parse_string(&cursor, 128, range) != 0) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  const size_t len = strlen(range);
  // Two dotted addresses joined by a colon take at least 7 + 1 + 7 = 15 and at most 15 + 1 + 15 =
  // 31 characters. Other lengths return -1 with no reply from here.
  if (len < 15 || len > 31) {
    DVQ_LOGE("dvq_at_dhdrset_set, DVQ_AT_NOT_FINISHED!!!\n");
    return -1;
  }
  // As with the netmask check, a nonzero result is sent back as the error number and nothing is
  // stored.
  const int check = dvq_check_dhcp_range(range);
  if (check != 0) {
    dvq_reply_cme(check);
    return 0;
  }
  property_set("persist.sys.dhcp.iprange", range);
  dvq_sync("dvq_at_dhdrset_set sync failed 1\n");
  dvq_sleep_s(1);
  dvq_reply(kDvqOk);
  return 0;
}

int dvq_at_dhdrset_read(void) {
  DVQ_LOGI("Handle AT^DHDRSET? command! \n");
  // When no range was stored, the reply shows the whole IPv4 address space.
  dvq_replyf("\r\n^DHDRSET: %s\r\n\r\nOK\r\n",
             dvq_prop("persist.sys.dhcp.iprange", "0.0.0.0:255.255.255.255").c_str());
  return 0;
}
