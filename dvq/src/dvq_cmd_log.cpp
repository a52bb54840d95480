// Log, serial-port and thermal switches.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cutils/properties.h>

#include <string>

#include "board/board_rt.h"
#include "dvq_handlers.h"
#include "dvq_log.h"
#include "dvq_service.h"
#include "dvq_text.h"
#include "radiolink/radiolink.h"

namespace {

const char kElogCfgFile[] = "/data/etc/elogcfg.txt";
const char kApLogCfgFile[] = "/data/etc/aplogcfg.txt";
// Value of persist.sys.install.kt.log: a directory, then a name and two numbers for each of I1 to
// I6. It is 76 characters long; an Android property value has traditionally been limited to 91, so
// there is little room for more entries.
const char kLogServicesOn[] =
    "/data/local/log,I1,3,5120,I2,5,8192,I3,5,20480,I4,5,5120,I5,5,5120,I6,5,5120";
const char kLogServicesOff[] = "/data/local/log,I1,0,0,I2,0,0,I3,0,0,I4,0,0,I5,0,0,I6,0,0";

// Set once the server launch succeeds and cleared once no busybox_ftp process is left. A request
// for the state it already holds is answered OK with no further work.
uint8_t g_dvq_elog_logftp_started = 0;
// First busybox_ftp process found, or -1 while none is known. It only decides whether to search
// again; stopping the server goes by name.
int g_logftp_pid = -1;

// One switch parameter 0 or 1; replies CME 100 otherwise. -1 when it replied.
int switch_param(const char* params, const char* range_message) {
  // A result of -1 means the reply has already gone out, so the caller must return without sending
  // another.
  if (dvq_param_count(params) != 1) {
    DVQ_LOGE("parameter parameter number error!\n");
    dvq_reply(kDvqCme100);
    return -1;
  }
  int32_t n = 0;
  if (!dvq_parse_one_int(params, &n) || n < 0 || n > 1) {
    DVQ_LOGE("%s", range_message);
    dvq_reply(kDvqCme100);
    return -1;
  }
  return n;
}

// Sends SIGTERM to every process named name except skip. True when every signal was
// delivered (also when there was none to signal).
bool terminate_all(const char* name, int skip) {
  // An empty list leaves the result true, so switching off something that is not running counts as
  // success.
  const std::vector<int> pids = dvq_find_pids(name);
  if (pids.empty()) DVQ_LOGI("kill %s fail, not fount %s.\n", name, name);
  bool all = true;
  for (int pid : pids) {
    // Callers here pass -1 as skip, which matches no process.
    if (pid == skip) continue;
    const int r = kill(pid, SIGTERM);
    DVQ_LOGI("kill %s[pid=%d] ret_val=%d .\n", name, pid, r);
    // A failed signal does not stop the loop: the remaining processes are still signalled.
    if (r != 0) all = false;
  }
  return all;
}

// Writes a switch file; false (logged) when it could not be written.
bool write_switch(const char* path, int32_t value) {
  if (dvq_write_switch_file(path, value)) {
    DVQ_LOGI("create file success!");
    return true;
  }
  DVQ_LOGE("create file failed!");
  return false;
}

// Waits a bounded time for every process named name to be gone. True when none is left.
bool wait_gone(const char* name) {
  // SIGTERM only asks a process to end, so its exit has to be polled for: 100 looks 30 ms apart,
  // about 3 seconds, plus a last look after the final sleep.
  for (int i = 0; i < 100; ++i) {
    if (dvq_find_pids(name).empty()) return true;
    usleep(30 * 1000);
  }
  return dvq_find_pids(name).empty();
}

// The kernel console levels, written directly.
void set_printk(const char* levels) {
  FILE* f = fopen("/proc/sys/kernel/printk", "w");
  if (f == nullptr) {
    DVQ_LOGE("open /proc/sys/kernel/printk failed");
    return;
  }
  fprintf(f, "%s\n", levels);
  fclose(f);
}

}  // namespace

int dvq_at_elfun_set(const char* params) {
  DVQ_LOGI("Handle AT^ELFUN= command! %s\n", params);
  const int n = switch_param(params, "dvq_at_elfun_set fail, mode =% invalied\n");
  if (n < 0) return 0;
  // For 1, the property is set first, then the file, and the state in memory follows only when
  // both worked. r carries the first failure to the single reply at the end.
  if (n == 1) {
    DVQ_LOGI("starting kt-elog mudule...");
    int r = property_set("ril.kt.elog.state", "1");
    if (r == 0) {
      // A switch that could not be stored is not reported as set.
      if (write_switch(kElogCfgFile, 1))
        g_dvq.elog_state = 1;
      else
        r = -1;
    }
    DVQ_LOGI("kill kt-elog ret=%d, g_dvq_elog_state=%d .\n", r, g_dvq.elog_state.load());
    dvq_reply(r == 0 ? kDvqOk : kDvqCme100);
    return 0;
  }
  // For 0, the steps are signal, file, memory. A step that fails replies CME 100 and leaves the
  // later ones undone, so elog_state never says off while the file could not be written.
  DVQ_LOGI("killing  kt-elog mudule...");
  if (!terminate_all("kt-elog", -1)) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  if (!write_switch(kElogCfgFile, 0)) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  g_dvq.elog_state = 0;
  dvq_reply(kDvqOk);
  return 0;
}

int dvq_at_elfun_read(void) {
  DVQ_LOGI("Handle AT^ELFUN? command! \n");
  int32_t value = 0;
  // The file wins over the value in memory; if it cannot be read, the last known state is
  // reported.
  if (dvq_read_switch_file(kElogCfgFile, &value)) g_dvq.elog_state = static_cast<uint8_t>(value);
  dvq_replyf("\r\n^ELFUN: %d\r\n\r\nOK\r\n", g_dvq.elog_state.load());
  return 0;
}

int dvq_at_elcfgul_set(const char* params) {
  DVQ_LOGI("Handle AT^ELCFGUL= command! %s\n", params);
  const int n = switch_param(params, "dvq_at_elcfgul_set fail, on =% invalied\n");
  if (n < 0) return 0;
  // Looks for a server that is already running. One launched further down is not recorded there;
  // the next command finds it here.
  if (g_logftp_pid < 0) {
    const std::vector<int> pids = dvq_find_pids("busybox_ftp");
    if (pids.empty()) {
      DVQ_LOGE("not fount log ftpserver, error.\n");
    } else {
      g_logftp_pid = pids[0];
      DVQ_LOGI("count log ftp server [pid=%d] id_count=%d .\n", pids[0],
               static_cast<int>(pids.size()));
    }
  }
  if (n == g_dvq_elog_logftp_started) {
    DVQ_LOGI("AT^ELCFGUL error, curn kt-elog ftp server =%d, set state=%d.",
             g_dvq_elog_logftp_started, n);
    dvq_reply(kDvqOk);
    return 0;
  }
  int r;
  if (n == 1) {
    DVQ_LOGI("starting busybox ftpd...");
    // The server takes uploads without a login: it listens on the LAN bridge only, never on
    // every interface (the WAN side included).
    char bridge[32] = {};
    if (get_bridge_ip_str(bridge) != 0 || !dvq_is_dotted_address(bridge)) {
      DVQ_LOGE("no bridge address for the log ftp server: [%s]", bridge);
      r = -1;
    } else {
      // tcpsvd listens on the bridge address, port 210, and starts an ftpd for each connection; -w
      // lets clients write below /data/kt-elog.
      r = dvq_run_background({"busybox_ftp", "tcpsvd", bridge, "210", "busybox_ftp", "ftpd",
                              "-w", "/data/kt-elog"});
    }
    // The flag changes only on success, so a failed start can be tried again instead of being
    // taken for the current state.
    if (r == 0) g_dvq_elog_logftp_started = 1;
  } else {
    DVQ_LOGI("killing  kt-elog mudule...");
    // Ends the upload server itself; a server that survives is reported.
    r = terminate_all("busybox_ftp", -1) && wait_gone("busybox_ftp") ? 0 : -1;
    // The process id is forgotten together with the server, so the next command searches afresh.
    if (r == 0) {
      g_dvq_elog_logftp_started = 0;
      g_logftp_pid = -1;
    }
  }
  DVQ_LOGI("kill kt-elog ret=%d, g_dvq_elog_logftp_started=%d .\n", r, g_dvq_elog_logftp_started);
  dvq_reply(r == 0 ? kDvqOk : kDvqCme100);
  return 0;
}

int dvq_at_elcfgul_read(void) {
  DVQ_LOGI("Handle AT^ELCFGUL? command! \n");
  dvq_replyf("\r\n^ELCFGUL: %d\r\n\r\nOK\r\n", g_dvq_elog_logftp_started);
  return 0;
}

int dvq_at_aplfun_set(const char* params) {
  DVQ_LOGI("Handle AT^APLFUN= command! %s\n", params);
  const int n = switch_param(params, "dvq_at_elfun_set fail, mode =% invalied\n");
  if (n < 0) return 0;
  const char* list = n == 1 ? kLogServicesOn : kLogServicesOff;
  // The file is written before anything else: if that fails, the property, the console levels and
  // the running loggers stay as they were.
  if (!write_switch(kApLogCfgFile, n)) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  const int set = property_set("persist.sys.install.kt.log", list);
  DVQ_LOGI("set prop(%s) to (%s), ret:%d.", "persist.sys.install.kt.log", list, set);
  // The first number is the console level: 7 prints everything more severe than debug, while the 3
  // used for switching off leaves only critical and worse.
  if (n == 1) set_printk("7 4 1 7");
  // Runs for both values. The results are ignored, since killall also fails when there is no such
  // process.
  dvq_run({"busybox", "killall", "logcat"});
  dvq_run({"busybox", "killall", "tcpdump"});
  if (n == 1) {
    property_set("ctl.restart", "kt-qsv-kq");
    dvq_reply(kDvqOk);
    return 0;
  }
  set_printk("3 3 1 3");
  dvq_reply(property_set("ctl.stop", "kt-qsv-kq") == 0 ? kDvqOk : kDvqCme100);
  return 0;
}

int dvq_at_aplfun_read(void) {
  DVQ_LOGI("Handle AT^APLFUN? command! \n");
  int32_t value = 0;
  dvq_read_switch_file(kApLogCfgFile, &value);
  dvq_replyf("\r\n^APLFUN: %d\r\n\r\nOK\r\n", value);
  return 0;
}

int dvq_at_vcomfun_set(const char* params) {
  DVQ_LOGI("Handle AT^VCOMFUN= command! %s\n", params);
  const int n = switch_param(params, "dvq_at_vcomfun_set fail, mode =% invalied\n");
  if (n < 0) return 0;
  // n is 0 or 1 here, so a single character and the terminator are enough.
  const char digit[2] = {static_cast<char>('0' + n), '\0'};
  const int set = property_set("persist.sys.vcom.ctrl", digit);
  // The sync and the wait come before the reply, so the sender gets its answer only after about
  // two seconds.
  dvq_sync("dvq_at_vcomfun_set sync failed 1\n");
  dvq_sleep_s(2);
  DVQ_LOGI("set prop(%s) to (%s), ret:%d.", "persist.sys.vcom.ctrl", digit, set);
  dvq_reply(set == 0 ? kDvqOk : kDvqCme100);
  return 0;
}

int dvq_at_vcomfun_read(void) {
  DVQ_LOGI("Handle AT^VCOMFUN? command! \n");
  dvq_replyf("\r\n^VCOMFUN: %d\r\n\r\nOK\r\n",
             atoi(dvq_prop("persist.sys.vcom.ctrl", "0").c_str()));
  return 0;
}

int dvq_at_tempctl_set(const char* params) {
  DVQ_LOGI("Handle AT^TEMPCTL= command! %s\n", params);
  return dvq_set_digit_property(params, 1, "persist.sys.temperatue.ctl",
                                "dvq_at_tempctl_set, DVQ_AT_FAILURE!!!\n",
                                "dvq_at_tempctl_set sync failed 1\n");
}

int dvq_at_tempctl_read(void) {
  DVQ_LOGI("Handle AT^TEMPCTL? command! \n");
  // A property that was never set reads as 1 here, unlike the serial-port switch, which falls back
  // to 0.
  dvq_replyf("\r\n^TEMPCTL: %s\r\n\r\nOK\r\n",
             dvq_prop("persist.sys.temperatue.ctl", "1").c_str());
  return 0;
}

namespace {
// The remote-control link is never opened on this board: every try finds no socket.
int dvq_rmtctrl_send_to_socket(const char* text, int len) {
  (void)text;
  (void)len;
  DVQ_FAIL(-101);
  // Ten rounds with a 100 ms sleep keep the caller here for about one second.
  for (int i = 0; i < 10; ++i) {
    DVQ_LOGE("write to socket device failure error:%d-%s. fd:%d.", EBADF, strerror(EBADF), -1);
    usleep(100 * 1000);
  }
  return -1;
}
}  // namespace

int dvq_at_rmtctl_set(const char* params) {
  DVQ_LOGI("Handle AT^RMTCTL= command! %s\n", params);
  if (dvq_param_count(params) != 2) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  int32_t len = 0;
  // The length sizes the buffer below, so it is limited to 1 to 1024 before it is used.
  if (!dvq_parse_one_int(params, &len) || len < 1 || len > 1024) {
    DVQ_LOGE("%s", "dvq_at_rmtctl_set fail, len =% invalied\n");
    dvq_reply(kDvqCme100);
    return 0;
  }
  const char* comma = strchr(params, ',');
  // The parser takes a writable cursor while params is const, so it works on a copy of the text
  // after the first comma.
  std::string copy(comma != nullptr ? comma + 1 : "");
  char* cursor = &copy[0];
  // One byte more than len leaves room for the terminator, and the zero fill keeps the buffer a
  // valid string.
  std::string data(static_cast<size_t>(len) + 1, '\0');
  if (dvq_at_parse_string(&cursor, len, &data[0]) != 0) data[0] = '\0';
  DVQ_LOGI("AT^RMTCTL, len=%d, data=%s\n", len, data.c_str());
  dvq_rmtctrl_send_to_socket(data.c_str(), len);
  dvq_reply(kDvqOk);
  return 0;
}

int dvq_at_rmtctl_read(void) {
  DVQ_LOGI("Handle AT^RMTCTL? command! \n");
  dvq_replyf("\r\n^RMTCTL: %d\r\n\r\nOK\r\n", g_dvq.elog_state.load());
  return 0;
}
