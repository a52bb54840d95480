// System, power, recovery, sleep and UART commands.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cutils/properties.h>

#include <string>

#include "board/board_rt.h"
#include "board/clock.h"
#include "dvq_handlers.h"
#include "dvq_log.h"
#include "dvq_service.h"
#include "dvq_text.h"
#include "radiolink_ops.h"

namespace {

// Handles the AT commands for power, system time, build ids, recovery, sleep and UART speed. A
// handler counts its parameters, parses them, performs the action and then replies; returning 1
// instead, without a reply, hands the line back through the dispatcher. The two baud rate handlers
// share set_uart_rate and get_uart_rate, which work with termios speed codes, while the properties
// and replies carry plain numbers. Where an action is irreversible or cuts the connection, the
// order of steps and reply matters.
bool one_int(const char* params, int32_t* n) { return dvq_parse_one_int(params, n); }

// Readable UART: its control property is 1, its device opens and its speed can be read.
bool read_uart_rate(const char* dev, const char* log_ok, const char* log_fail, long* rate) {
  // O_NOCTTY keeps the serial port from becoming the controlling terminal of the process.
  board::UniqueFd fd(open(dev, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    DVQ_LOGE("%s", log_fail);
    return false;
  }
  // log_ok is used as the format itself, so it must hold exactly one %d for the descriptor.
  // log_fail is printed as plain text.
  DVQ_LOGI(log_ok, fd.get());
  uint32_t speed = 0;
  // On failure *rate is left untouched, so callers must look at the result before using it.
  if (get_uart_rate(fd.get(), &speed) != 0) return false;
  *rate = dvq_speed_to_rate(speed);
  return true;
}

}  // namespace

// Value 1 just answers OK, while 0 and 2 switch the power off. A wrong count, an unreadable number
// or another value returns 1 with no reply.
int dvq_at_ktmfun_set(const char* params) {
  DVQ_LOGI("Handle AT^KTMFUN= command! %s\n", params);
  if (dvq_param_count(params) != 1) return 1;
  int32_t n = 0;
  if (!one_int(params, &n)) return 1;
  if (n == 1) {
    dvq_reply(kDvqOk);
    return 0;
  }
  if (n != 0 && n != 2) {
    DVQ_LOGE("dvq_at_ktmfun_set, DVQ_AT_NOT_FINISHED!!!\n");
    return 1;
  }
  if (n == 2) DVQ_LOGI("phoney power_off");
  // The power property is set only after power_off() has succeeded. On failure the system keeps
  // running and the client gets the error.
  if (power_off() != 0) {
    DVQ_LOGE(n == 0 ? "power_off failed" : "phoney power_off failed");
    dvq_reply(kDvqCme100);
    return 0;
  }
  DVQ_LOGI(n == 0 ? "ktmfun=0 rsp ok" : "ktmfun=2 rsp ok");
  // Android's init watches sys.powerctl and acts on its value, so from here on the system may be
  // going down.
  property_set("sys.powerctl", n == 0 ? "shutdown" : "pshutdown");
  dvq_reply(kDvqOk);
  return 0;
}

int dvq_at_powerctl_set(const char* params) {
  DVQ_LOGI("Handle AT^POWERCTL= command! %s\n", params);
  if (dvq_param_count(params) != 1) return 1;
  int32_t n = 0;
  // A wrong value is answered with an error here, whereas a wrong parameter count above passes the
  // line on.
  if (!one_int(params, &n) || n != 1) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  property_set("sys.powerctl", "reboot,normal");
  DVQ_LOGI("SystemService power reboot");
  dvq_reply(kDvqOk);
  return 0;
}

int dvq_at_dtset_set(const char* params) {
  DVQ_LOGI("Handle AT^DTSET= command! %s\n", params);
  if (dvq_param_count(params) != 4) return 1;
  uint32_t sec = 0, usec = 0, west = 0, dst = 0;
  // The four fields are seconds, microseconds, minutes west of UTC and the daylight saving flag,
  // all read as unsigned 32-bit numbers.
  if (dvq_parse(params, "LLLL", &sec, &usec, &west, &dst) != 0) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(sec);
  tv.tv_usec = static_cast<suseconds_t>(usec);
  struct timezone tz{};
  // Zones east of UTC have negative minutes. The cast restores them from the unsigned field:
  // 4294966756 becomes -540, which is UTC+9.
  tz.tz_minuteswest = static_cast<int>(west);
  tz.tz_dsttime = static_cast<int>(dst);
  const int r = board_settimeofday(&tv, &tz);
  if (r == 0) {
    DVQ_LOGI("settimeofday, success!\n");
    dvq_reply(kDvqOk);
  } else {
    DVQ_LOGE("settimeofday, error ret(%d)!\n", r);
    dvq_reply(kDvqCme100);
  }
  return 0;
}

int dvq_at_dtset_read(void) {
  DVQ_LOGI("Handle AT^DTSET? command! \n");
  timeval tv{};
  struct timezone tz{};
  const int r = board_gettimeofday(&tv, &tz);
  if (r == 0)
    DVQ_LOGI("gettimeofday, success!\n");
  else
    DVQ_LOGE("gettimeofday, error ret(%d)!\n", r);
  dvq_replyf("\r\n^DTSET: %d,%d,%d,%d\r\n\r\nOK\r\n", static_cast<int>(tv.tv_sec),
             static_cast<int>(tv.tv_usec), tz.tz_minuteswest, tz.tz_dsttime);
  return 0;
}

int dvq_at_dgmr_read(void) {
  DVQ_LOGI("Handle AT^DGMR? command! \n");
  // The same property as in the one-parameter form of AT^DAMR; "0" is reported when it is not set.
  dvq_replyf("\r\n^DGMR:\"%s\"\r\n\r\nOK\r\n", dvq_prop("ro.build.display.kt.id", "0").c_str());
  return 0;
}

int dvq_at_dfgmr_read(void) {
  DVQ_LOGI("Handle AT^DFGMR? command! \n");
  dvq_replyf("\r\n^DFGMR:\"%s\"\r\n\r\nOK\r\n", dvq_prop("ro.build.functions", "0").c_str());
  return 0;
}


// Deletes configuration files, logs and stored data, then reboots. Deletions made before a failing
// step are not undone, but the command can be repeated, because files that are already gone are
// skipped.
int dvq_at_recovset_set(const char* params) {
  DVQ_LOGI("Handle AT^RECOVSET= command! %s\n", params);
  if (dvq_param_count(params) != 1) {
    DVQ_LOGE("parameter parameter number error!\n");
    dvq_reply(kDvqCme100);
    return 0;
  }
  int32_t n = 0;
  if (!one_int(params, &n) || n != 1) {
    DVQ_LOGE("dvq_at_recovset_set, DVQ_AT_NOT_FINISHED!!!\n");
    return 1;
  }
  // Each step only after the previous one; a failed step is reported and nothing reboots.
  auto failed = [](const char* what) {
    printf("%s\n", what);
    DVQ_LOGE("%s", what);
    dvq_reply(kDvqCme100);
    // Returning 0 lets each step end the handler with one return statement while the dispatcher
    // still counts the command as handled.
    return 0;
  };
  // The access test makes a missing file count as done; remove() alone would report it as an
  // error.
  if (access("/data/etc/bridge_ip", F_OK) == 0 && remove("/data/etc/bridge_ip") != 0)
    return failed("remove file bridge_ip failed!");
  if (access("/data/etc/elogcfg.txt", F_OK) == 0 && remove("/data/etc/elogcfg.txt") != 0)
    return failed("remove file elogcfg.txt failed!");
  if (remove_dir_tree("/data/local/log") != 0) return failed("remove /data/local/log failed!");
  if (remove_dir_tree("/data/kestrova") != 0) return failed("remove /data/kestrova failed!");
  // The reply has to go out before the reboot, which would otherwise cut the link with the client
  // still waiting.
  dvq_reply(kDvqOk);
  if (dvq_run({"reboot"}) != 0) DVQ_LOGE("reboot failed");
  return 0;
}

int dvq_send_sleep_request(void) {
  const char* path = "/dev/ttysleep0";
  int fd;
  do {
    // A signal arriving during open gives EINTR, which says nothing about the device, so the call
    // is repeated. Other errors end the loop.
    fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    DVQ_LOGE("Error opening %s: %s\n", path, strerror(errno));
    return 1;
  }
  board::UniqueFd guard(fd);
  // Magic 0x5634 little-endian, state 1 = sleep allowed, then 0.
  const unsigned char request[4] = {0x34, 0x56, 1, 0};
  // The request must go out in one write of four bytes; a shorter write counts as failure just
  // like an error.
  if (write(fd, request, sizeof(request)) != 4) {
    DVQ_LOGE("Error write %s: %s\n", path, strerror(errno));
    return 1;
  }
  return 0;
}

int dvq_at_apsleep_set(const char* params) {
  DVQ_LOGI("Handle AT^APSLEEP= command! %s\n", params);
  if (dvq_param_count(params) != 1) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  int32_t n = 0;
  if (!one_int(params, &n) || n != 1) {
    DVQ_LOGE("dvq_at_sleepset_set, DVQ_AT_NOT_FINISHED!!!\n");
    return 1;
  }
  // OK is sent only after the device took the request. On failure the line is passed on with no
  // reply from here.
  if (dvq_send_sleep_request() != 0) return 1;
  dvq_reply(kDvqOk);
  return 0;
}

// speed is a termios code such as B115200, not the number 115200; callers convert with
// dvq_rate_to_speed first.
int set_uart_rate(int fd, uint32_t speed) {
  DVQ_LOGI("set_uart_rate,  fd(%d)! rate(%d)\n", fd, static_cast<int>(speed));
  termios current{};
  // This call only proves that fd is a terminal. The settings it reads are not carried over into
  // the new ones.
  int r = tcgetattr(fd, &current);
  if (r != 0) {
    DVQ_LOGE("tcgetattr return error in set_uart_rate \n");
    return r;
  }
  // Starting from zero gives raw transfer: no echo, no line editing, no character translation and
  // no software flow control. The flags set next mean 8 data bits, no parity, one stop bit,
  // receiver on and modem control lines ignored.
  termios tio{};
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  // The two cfset calls change only the structure, so a speed code they refuse leaves the port as
  // it was. The port itself changes at tcsetattr, at once and without waiting for pending output.
  if ((r = cfsetispeed(&tio, speed)) != 0) {
    DVQ_LOGE("cfsetispeed return error in set_uart_rate \n");
    return r;
  }
  if ((r = cfsetospeed(&tio, speed)) != 0) {
    DVQ_LOGE("cfsetospeed return error in set_uart_rate \n");
    return r;
  }
  r = tcsetattr(fd, TCSANOW, &tio);
  DVQ_LOGI("set_uart_rate return %d \n", r);
  return r;
}

int get_uart_rate(int fd, uint32_t* speed) {
  termios tio{};
  const int r = tcgetattr(fd, &tio);
  if (r != 0) {
    DVQ_LOGE("tcgetattr return error in get_uart_rate \n");
    return r;
  }
  *speed = cfgetospeed(&tio);
  DVQ_LOGI("get_uart_rate, retrun %d, speed %d !\n", r, static_cast<int>(*speed));
  return 0;
}

// Takes a port name and a rate, for example "UART1","115200", and applies the rate to the device
// at once.
int dvq_at_baudcfg_set(const char* params) {
  DVQ_LOGI("Handle AT^BAUDCFG= command! %s\n", params);
  if (dvq_param_count(params) != 2) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  char uart[17] = {}, rate[17] = {};
  if (dvq_parse(params, "SS", 16, uart, 16, rate) != 0) {
    dvq_reply(kDvqCme100);
    return 0;
  }
  DVQ_LOGI("dvq_at_baudcfg_set output dev_pc: %s, rate:%s", uart, rate);
  const char* dev;
  const char* ctl;
  if (strcmp(uart, "UART0") == 0) {
    dev = "/dev/ttyS0";
    ctl = "persist.sys.uart0.ctl";
  } else if (strcmp(uart, "UART1") == 0) {
    dev = "/dev/ttyS1";
    ctl = "persist.sys.uart1.ctl";
  } else {
    DVQ_LOGE("UART is invalid");
    dvq_reply(kDvqCme100);
    return 0;
  }
  // The control property is switched on before the port is opened, and every failure after this
  // point must set it back to 0. Otherwise dvq_at_baudcfg_read would treat the port as active.
  property_set(ctl, "1");
  const long rate_input = strtol(rate, nullptr, 10);
  const uint32_t speed = dvq_rate_to_speed(rate_input);
  DVQ_LOGI("ratei is %d, rate_input is %d", static_cast<int>(speed), static_cast<int>(rate_input));
  board::UniqueFd fd(open(dev, O_RDWR | O_NOCTTY | O_CLOEXEC));
  bool ok = false;
  if (!fd)
    DVQ_LOGE("open uart failure");
  else
    ok = set_uart_rate(fd.get(), speed) == 0;
  if (!ok) {
    property_set(ctl, "0");
    dvq_reply(kDvqCme100);
    return 0;
  }
  // Stores the rate as the text the client sent, under one key shared by both ports, so the last
  // successful command wins.
  property_set("persist.sys.baud.rate", rate);
  dvq_reply(kDvqOk);
  return 0;
}

// The control properties choose which port to report, and the rate is then read from the device
// itself, not from the stored baud property.
int dvq_at_baudcfg_read(void) {
  DVQ_LOGI("Handle dvq_at_baudcfg_read! \n");
  const int u0 = atoi(dvq_prop("persist.sys.uart0.ctl", "0").c_str());
  const int u1 = atoi(dvq_prop("persist.sys.uart1.ctl", "0").c_str());
  const int m = atoi(dvq_prop("persist.sys.uart.ctl", "0").c_str());
  DVQ_LOGI("mode0 %d, mode1 %d, mode %d \n", u0, u1, m);
  long r0 = 0, r1 = 0;
  auto uart0 = [&] { return read_uart_rate("/dev/ttyS0", "open fd0 %d", "open fd0 failure", &r0); };
  auto uart1 = [&] { return read_uart_rate("/dev/ttyS1", "open fd1 %d", "open fd1 failure", &r1); };
  if (u0 == 1 && u1 == 1) {
    // Both ports are tried before choosing a reply, so one that fails does not hide the other.
    // With two results the rates are printed without quotes, with one result in quotes.
    const bool ok0 = uart0();
    const bool ok1 = uart1();
    if (ok0 && ok1)
      dvq_replyf("\r\n^BAUDCFG:\"UART0\",%ld,\"UART1\",%ld\r\n\r\nOK\r\n", r0, r1);
    else if (ok0)
      dvq_replyf("\r\n^BAUDCFG:\"UART0\",\"%ld\"\r\n\r\nOK\r\n", r0);
    else if (ok1)
      dvq_replyf("\r\n^BAUDCFG:\"UART1\",\"%ld\"\r\n\r\nOK\r\n", r1);
    else
      dvq_reply(kDvqCme100);
    return 0;
  }
  // Reached when the two properties are not both 1. UART0 is checked first, and a failure to read
  // it gives an error without trying UART1.
  if (u0 == 1) {
    if (uart0())
      dvq_replyf("\r\n^BAUDCFG:\"UART0\",\"%ld\"\r\n\r\nOK\r\n", r0);
    else
      dvq_reply(kDvqCme100);
    return 0;
  }
  if (u1 == 1) {
    if (uart1())
      dvq_replyf("\r\n^BAUDCFG:\"UART1\",\"%ld\"\r\n\r\nOK\r\n", r1);
    else
      dvq_reply(kDvqCme100);
    return 0;
  }
  if (u0 != 0 || u1 != 0) return -1;  // values other than 0 and 1: no reply
  if (m == 1) {
    // Uses the descriptor the service already holds for the PC link. It is borrowed, so it must
    // not be closed here.
    const int fd = g_dvq.pc_fd.load();
    uint32_t speed = 0;
    if (fd <= 0) {
      DVQ_LOGE("open fd failure");
      dvq_reply(kDvqCme100);
    } else if (get_uart_rate(fd, &speed) != 0) {
      dvq_reply(kDvqCme100);
    } else {
      dvq_replyf("\r\n^BAUDCFG:\"UART1\",\"%ld\"\r\n\r\nOK\r\n", dvq_speed_to_rate(speed));
    }
    return 0;
  }
  if (m == 0) {
    DVQ_LOGE("no uart and uart not set\n");
    dvq_reply(kDvqCme100);
    return 0;
  }
  return -1;
}
