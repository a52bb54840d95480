// Modem-test set-up of the USB bridge: follows the modem's data-call reports and sets up the
// test network interface ykn40 with NAT towards the USB network interface. Addresses from the
// modem enter a command line only when they are made of address characters, and every
// command runs without a shell.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "dump/dump_log.h"
#include "dump_util.h"
#include "wrp/modem_test.h"

// Turns the modem's text reports into commands that raise or tear down ykn40.
// wrp_modem_test_report splits a ^DPPPI: report into fields, picks the address family, hands a
// checked address to add_address and then calls wrp_network_up; a PDN DEACT report for the active
// cid leads to wrp_network_down. Commands run one at a time through g_wrp_cmd_runner, and a failed
// one is logged without stopping the rest. g_wrp_modem_test keeps the active cid and the addresses
// between reports, and g_test_mu is held for the whole of each entry point.
int (*g_wrp_cmd_runner)(const std::vector<std::string>& argv) = dump::run_argv;
wrp_modem_test_st g_wrp_modem_test;

namespace {

// Reports come on the modem-to-PC thread, AT+CFUN=0 on the PC-to-modem thread: the test-mode
// state and its command sequences are taken one at a time.
std::recursive_mutex g_test_mu;

// Splits on blanks only, without quoting or escapes. A run of blanks gives no empty entries, so
// "ip  addr" yields "ip" and "addr".
std::vector<std::string> words(const char* line) {
  std::vector<std::string> out;
  std::string w;
  for (const char* p = line;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!w.empty()) out.push_back(w);
      w.clear();
      if (!*p) break;
    } else {
      w += *p;
    }
  }
  return out;
}

// A failing line is logged and the next one still runs, so deleting a rule that is not there does
// not keep later steps from being applied. fail_fmt must take exactly one %s, the line.
void run_sequence(const char* const* lines, size_t n, const char* fail_fmt) {
  for (size_t i = 0; i < n; ++i) {
    if (g_wrp_cmd_runner(words(lines[i])) != 0) log_debug_msg(fail_fmt, lines[i]);
  }
}

// Report fields: comma-separated, leading blanks skipped, a quoted field runs to its quote.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  // i == s.size() still starts a field, so "1," yields "1" and an empty second field, and an empty
  // input yields one empty field. The last field sets i to size + 1, which ends the loop.
  while (i <= s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::string f;
    if (i < s.size() && s[i] == '"') {
      size_t end = s.find('"', i + 1);
      // An unclosed quote takes the rest of the text. Commas inside quotes stay in the field,
      // because the search for the next separator starts behind the closing quote.
      f = s.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? s.size() : end + 1;
      size_t comma = s.find(',', i);
      i = comma == std::string::npos ? s.size() + 1 : comma + 1;
    } else {
      size_t comma = s.find(',', i);
      f = s.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      size_t cut = f.find_first_of("\r\n");
      if (cut != std::string::npos) f.resize(cut);
      i = comma == std::string::npos ? s.size() + 1 : comma + 1;
    }
    out.push_back(f);
  }
  return out;
}

bool made_of(const std::string& s, const char* extra, bool hex) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(hex ? isxdigit(u) : isdigit(u)) && !strchr(extra, c)) return false;
  }
  return true;
}

// The flush comes first so that the new address replaces the earlier ones instead of joining them.
void add_address(const std::string& addr, int prefix, const char* log_fmt) {
  const char* flush = "ip addr flush dev ykn40";
  log_debug_msg("8888sys_cmd=%s", flush);
  if (g_wrp_cmd_runner(words(flush)) != 0) log_debug_msg("sys_cmd err=%s", flush);
  std::string with_prefix = addr + "/" + std::to_string(prefix);
  std::vector<std::string> argv = {"ip", "addr", "add", with_prefix, "dev", "ykn40"};
  std::string line = "ip addr add " + with_prefix + " dev ykn40";
  log_debug_msg(log_fmt, line.c_str());
  if (g_wrp_cmd_runner(argv) != 0) log_debug_msg("sys_cmd err=%s", line.c_str());
}

}  // namespace

void wrp_network_up(int32_t cid) {
  // The mutex has to be recursive: wrp_modem_test_report already holds it when it calls this
  // function.
  std::lock_guard<std::recursive_mutex> lk(g_test_mu);
  // Order matters. The default route needs the link up, and iptables matches a chain from top to
  // bottom, so the last two lines take out a DROP and append it again below the new ykn40 rules.
  static const char* const kUp[] = {
      "ip link set ykn40 up",
      "ip route add default dev ykn40",
      "/system/bin/ip route flush cache",
      "/system/bin/iptables -t nat -A natctrl_nat_POSTROUTING -o ykn40 -j MASQUERADE",
      "/system/bin/iptables -A natctrl_FORWARD -i ykn40 -o rndis0 -m state --state ESTABLISHED,RELATED -g natctrl_tether_counters",
      "/system/bin/iptables -A natctrl_FORWARD -i rndis0 -o ykn40 -m state --state INVALID -j DROP",
      "/system/bin/iptables -A natctrl_FORWARD -i rndis0 -o ykn40 -g natctrl_tether_counters",
      "/system/bin/iptables -D natctrl_FORWARD -j DROP",
      "/system/bin/iptables -A natctrl_FORWARD -j DROP",
  };
  log_debug_msg("upnetworkcard set ykn40 up = %s,cid=%d", kUp[0], cid);
  run_sequence(kUp, sizeof(kUp) / sizeof(kUp[0]), "upnetworkcard sys_cmd err=%s");
  g_wrp_modem_test.active_cid = cid;
}

void wrp_network_down(void) {
  std::lock_guard<std::recursive_mutex> lk(g_test_mu);
  // Emptying natctrl_FORWARD also removes its DROP, so that is appended again. The rule flushes
  // take away the lookups of the main and default tables, which are then restored for IPv4 and
  // IPv6, main ahead of default.
  static const char* const kDown[] = {
      "ip addr flush dev ykn40",
      "/system/bin/iptables -D natctrl_FORWARD -i ykn40 -o rndis0 -m state --state ESTABLISHED,RELATED -g natctrl_tether_counters",
      "/system/bin/iptables -D natctrl_FORWARD -i rndis0 -o ykn40 -m state --state INVALID -j DROP",
      "/system/bin/iptables -D natctrl_FORWARD -i rndis0 -o ykn40 -g natctrl_tether_counters",
      "/system/bin/ip route flush cache",
      "/system/bin/iptables -F natctrl_FORWARD",
      "/system/bin/iptables -A natctrl_FORWARD -j DROP",
      "/system/bin/iptables -t nat -F natctrl_nat_POSTROUTING",
      "/system/bin/ip rule flush",
      "/system/bin/ip -6 rule flush",
      "/system/bin/ip rule add from all lookup default prio 32767",
      "/system/bin/ip rule add from all lookup main prio 32766",
      "/system/bin/ip -6 rule add from all lookup default prio 32767",
      "/system/bin/ip -6 rule add from all lookup main prio 32766",
      "/system/bin/ip route flush cache",
  };
  g_wrp_modem_test.ipv4[0] = '\0';
  g_wrp_modem_test.ipv6[0] = '\0';
  g_wrp_modem_test.active_cid = 0;
  run_sequence(kDown, sizeof(kDown) / sizeof(kDown[0]), "downnetworkcard sys_cmd err=%s");
}

void wrp_modem_test_report(const char* text) {
  std::lock_guard<std::recursive_mutex> lk(g_test_mu);
  wrp_modem_test_st& t = g_wrp_modem_test;
  const char* dpppi = strstr(text, "^DPPPI:");
  if (dpppi) {
    log_debug_msg("DPPPI begin modem_2_pc_buf_ptr=%s", text);
    std::string rest(dpppi + 7);
    log_debug_msg("DPPPI begin tempstr=%s", rest.c_str());
    log_debug_msg("1line= %s,is_modemtestmode=%d", rest.c_str(), 1);
    std::vector<std::string> f = fields(rest);
    char* end = nullptr;
    // Without digits strtol leaves end at the start of the field, which tells an unreadable cid
    // from a real 0.
    long cid = f.empty() ? 0 : strtol(f[0].c_str(), &end, 10);
    bool parsed = !f.empty() && end != f[0].c_str();
    log_debug_msg("2active_cid= %d,err=%d", t.active_cid, parsed ? 0 : -1);
    // An active_cid of 0 means that no call is held. While cid 5 is active, a report for 6 is
    // ignored until 5 has been taken down.
    if (parsed && (cid == t.active_cid || t.active_cid == 0)) {
      std::string addr = f.size() > 1 ? f[1] : "";
      log_debug_msg("paser responseStr=%s", addr.c_str());
      int colons = 0, dots = 0;
      for (char c : addr) {
        if (c == ':' && colons < 16) ++colons;
        if (c == '.' && dots < 32) ++dots;
      }
      log_debug_msg("2222colon_separator_num=%d,dot_separator_num=%d", colons, dots);
      auto field = [&](size_t i) { return f.size() > i ? f[i] : std::string(); };
      if (colons > 0 || dots == 15) {
        log_debug_msg(colons > 0 ? "4444ip_len= %d, responseStr = %s " : "3333ip_len= %d, responseStr = %s ",
                      static_cast<int>(addr.size()), addr.c_str());
        snprintf(t.ipv6, sizeof(t.ipv6), "%.63s", addr.c_str());
        log_debug_msg("6666gw_addr_ipv6 = %s", field(2).c_str());
        log_debug_msg("777dns1_ipv6 = %s", field(3).c_str());
        log_debug_msg("8888 dns2_ipv6 = %s", field(4).c_str());
        // The size test looks at the full reported value, so an address that was cut to fit t.ipv6
        // is never used in a command.
        if (made_of(addr, ":.", true) && addr.size() < sizeof(t.ipv6)) add_address(addr, 64, "9999sys_cmd=%s");
      } else if (dots == 3) {
        snprintf(t.ipv4, sizeof(t.ipv4), "%.27s", addr.c_str());
        log_debug_msg("000 ipv4_addr= %s", t.ipv4);
        log_debug_msg("111 gw_addr = %s", field(2).c_str());
        log_debug_msg("333 dns1 = %s", field(3).c_str());
        log_debug_msg("555 dns2 = %s", field(4).c_str());
        if (made_of(addr, ".", false) && addr.size() < sizeof(t.ipv4)) add_address(addr, 32, "7777sys_cmd=%s");
      }
      wrp_network_up(static_cast<int32_t>(cid));
    }
    log_debug_msg("DPPPI end modem_2_pc_buf_ptr=%s", text);
  }
  // Checked after ^DPPPI: in the same text, so a buffer with both reports is set up first and then
  // taken down if the cid matches.
  const char* deact = strstr(text, "PDN DEACT ");
  if (deact) {
    log_debug_msg("PDN DEACT begin modem_2_pc_buf_ptr=%s", text);
    log_debug_msg("PDN DEACT  begin tempstr=%s", deact);
    log_debug_msg("PDN DEACT=%s", deact + 10);
    log_debug_msg("PDN DEACT=%s", deact + 10);
    int cid = atoi(deact + 10);
    log_debug_msg("tmp_cid=%d,active_cid=%d", cid, t.active_cid);
    if (cid == t.active_cid) wrp_network_down();
    log_debug_msg("PDN DEACT modem_2_pc_buf_ptr=%s", text);
  }
}
