// kt-dump: one-shot modem dump collector.
#include <cutils/properties.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "board/board_rt.h"
#include "dump/dump_exchange.h"
#include "dump/dump_log.h"
#include "dump_util.h"
#include "support/pub_util.h"

// Used by log_msg in dump_log.cpp for every message; without extern this const array would be
// local to this file.
extern "C" const char g_dump_log_tag[] = "KT-DUMP";

namespace {

const char kVersion[] = "1.0.0";
const char kFinishProp[] = "persist.kestrova.dump.finish";
const char kTimeoutProp[] = "persist.dump.timeout.times";
const char kPidFile[] = "/data/kt-dump.pid";
const char kMemDev[] = "/dev/modem";
const char kArchiveDir[] = "/data/local";
const char kAction[] = "android.intent.action.MEM_DUMP_NOTIFY_STATUS";
// 131072 bytes, room for 32 full reads of receive_thread.
constexpr uint32_t kRingLen = 0x20000;

// Settings of one run: defaults first, then the command-line options, then the corrections in
// dump_cfg_read. The order matters, because each step may overwrite the one before.
struct dump_config_st {
  uint8_t dump_log_given;
  uint8_t dump_log_enable;
  uint8_t reset_given;
  uint8_t reset_enable;
  uint8_t verbose;
  uint8_t data_bits;
  uint8_t stop_bits;
  char parity;
  uint32_t baud_rate;
  uint8_t dev_type;
  uint8_t dump_kind;
  uint32_t timeout_ms;
  char dev_name[160];
  char m_log_path_a[260];
  char m_log_sub_path_a[300];
};

dump_config_st g_cfg;
unsigned long g_log_size = 5242880;
time_t g_start_time;
char g_app_path[512];
dump_ring_st g_ring;
dump_exchange_st g_ex;
std::atomic<pthread_t> g_recv_thread{0};
std::atomic<uint8_t> g_compress_done{0};
std::atomic<uint8_t> g_ending{0};
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

void set_finish(const char* v) {
  log_debug_msg("set %s to %s.\r\n", kFinishProp, v);
  property_set(kFinishProp, v);
}

void set_defaults() {
  memset(&g_cfg, 0, sizeof(g_cfg));
  g_cfg.dump_log_enable = 1;
  g_cfg.data_bits = 8;
  g_cfg.stop_bits = 1;
  g_cfg.parity = 'N';
  g_cfg.baud_rate = 115200;
  g_cfg.dev_type = 1;
  g_cfg.dump_kind = 2;
  g_cfg.timeout_ms = 15000;
  snprintf(g_cfg.dev_name, sizeof(g_cfg.dev_name), "%s", "/dev/socbridge");
  snprintf(g_cfg.m_log_path_a, sizeof(g_cfg.m_log_path_a), "%s", "/data/local/log-modem");
}

[[noreturn]] void prompt_usage(const char* prog) {
  printf("version %s\nUsage: %s <path of the config file>\n", kVersion, prog);
  printf("version %s\nUsage: %s [OPTION]\n  -o <path of the output file>     dump-output path \n"
         "  -n<device name>     communicate device name with CP \n"
         "  -l<enable dump info>     enable output dump inf(1 or 0) \n"
         "  -r<enable reset modem>     enable reset modem(1 or 0) \n"
         "  -b<baud rate>     serial comm's baud rate \n"
         "  -k<dump kind>    dump kind(1 or 2) \n"
         "  -h                            Display this help and exit.\n\n",
         kVersion, prog);
  printf("exit(): FILE: %s, LINE: %d \n", "prompt_usage", 538);
  exit(0);
}

void parse_options(int argc, char** argv) {
  int c;
  while ((c = getopt(argc, argv, "i:o:t:n:l:r:m:d:s:p:b:k:h")) != -1) {
    switch (c) {
      case 'i':
        g_log_size = static_cast<unsigned long>(atol(optarg));
        log_debug_msg("set log size(%lu).\r\n", g_log_size);
        break;
      case 'o':
        snprintf(g_cfg.m_log_path_a, sizeof(g_cfg.m_log_path_a), "%s", optarg);
        log_debug_msg("set dump-output path(%s).\r\n", g_cfg.m_log_path_a);
        break;
      case 't':
        g_cfg.dev_type = static_cast<uint8_t>(atoi(optarg));
        log_debug_msg("set device type(%d).\r\n", g_cfg.dev_type);
        break;
      case 'n':
        snprintf(g_cfg.dev_name, sizeof(g_cfg.dev_name), "%s", optarg);
        log_debug_msg("set device name(%s).\r\n", g_cfg.dev_name);
        break;
      case 'l':
        g_cfg.dump_log_enable = static_cast<uint8_t>(atoi(optarg));
        g_cfg.dump_log_given = 1;
        log_debug_msg("set enable output dump info(%d).\r\n", g_cfg.dump_log_enable);
        break;
      case 'r':
        g_cfg.reset_enable = static_cast<uint8_t>(atoi(optarg));
        g_cfg.reset_given = 1;
        log_debug_msg("set enable reset modem flag(%d).\r\n", g_cfg.reset_enable);
        break;
      case 'm':
        g_cfg.verbose = atoi(optarg) != 0;
        log_debug_msg("set enable to output more internal log(%d).\r\n", atoi(optarg));
        break;
      case 'd':
        g_cfg.data_bits = static_cast<uint8_t>(atoi(optarg));
        log_debug_msg("set serial comm's data bits(%d).\r\n", g_cfg.data_bits);
        break;
      case 's':
        g_cfg.stop_bits = static_cast<uint8_t>(atoi(optarg));
        log_debug_msg("set serial comm's stop bits(%d).\r\n", g_cfg.stop_bits);
        break;
      case 'p':
        g_cfg.baud_rate = static_cast<uint32_t>(atoi(optarg));
        log_debug_msg("set serial comm's baud rate(%d).\r\n", g_cfg.baud_rate);
        break;
      case 'k':
        g_cfg.dump_kind = static_cast<uint8_t>(atoi(optarg));
        log_debug_msg("set dump kind(%d).\r\n", g_cfg.dump_kind);
        break;
      default:
        prompt_usage(argv[0]);
    }
  }
}

// dst = a + b when it fits (true), else unchanged.
bool join_path(char* dst, size_t size, const std::string& a, const std::string& b) {
  std::string v = a + b;
  if (v.size() + 1 > size) return false;
  memcpy(dst, v.c_str(), v.size() + 1);
  return true;
}

// Settles the values that depend on the timeout property, the device name and the program path.
// g_app_path must be filled before; -100 means a joined path did not fit.
int dump_cfg_read() {
  char v[PROPERTY_VALUE_MAX] = {};
  property_get(kTimeoutProp, v, "15");
  long t = strtol(v, nullptr, 10);
  // Values from 1 to 14999 are raised to 15000 ms, so the default of 15 also gives 15 s, while
  // 20000 stays 20000. With 0 the response timer is off, see dump_timer_arm.
  if (t >= 1 && t <= 14999) {
    g_cfg.timeout_ms = 15000;
  } else {
    g_cfg.timeout_ms = static_cast<uint32_t>(t) & 0xFFFFu;
  }
  // A serial port name overrides the -t option; type 2 makes dump_start run SetupSerial.
  if (strncmp(g_cfg.dev_name, "/dev/ttyS", 9) == 0) g_cfg.dev_type = 2;

  char* lp = g_cfg.m_log_path_a;
  // Copied because lp is overwritten below while the original is still needed for joining and for
  // the log.
  char given[sizeof(g_cfg.m_log_path_a)];
  snprintf(given, sizeof(given), "%s", lp);
  if (given[0] == '\0') {
    if (!join_path(lp, sizeof(g_cfg.m_log_path_a), g_app_path, "log-modem")) return -100;
    log_debug_msg("will use default folder(%s) in app path(%s)", lp, g_app_path);
  } else if (given[0] == '/') {
    log_debug_msg("The path(%s) is full path", lp);
  } else if (strchr(given, '/')) {
    // Only a bare name is taken as relative: "a/b" falls back to log-modem in the program's
    // folder.
    if (!join_path(lp, sizeof(g_cfg.m_log_path_a), g_app_path, "log-modem")) return -100;
    log_debug_msg("the parameter path(%s) is invalid. will use default folder(%s) in app path(%s)",
                  given, lp, g_app_path);
  } else {
    // At most 99 characters of the name are used. The program path brings its own slash, so
    // "/system/bin/" and "logs" give "/system/bin/logs".
    if (!join_path(lp, sizeof(g_cfg.m_log_path_a), g_app_path, std::string(given).substr(0, 99))) {
      return -100;
    }
    log_debug_msg("The path(%s) is relative(%s) path", given, lp);
  }
  // The dump kind outranks the -l and -r options: kind 1 always dumps and never resets, kind 9
  // never dumps but leaves the reset choice alone.
  if (g_cfg.dump_kind == 1) {
    log_debug_msg("manual dump, do not care about reset-checkbox and dump-checkbox.");
    g_cfg.dump_log_enable = 1;
    g_cfg.reset_enable = 0;
  } else if (g_cfg.dump_kind == 9) {
    log_debug_msg("donot dump log");
    g_cfg.dump_log_enable = 0;
  }
  return 0;
}

// Adds the start time to the log path and builds the dump folder name below it. It must run after
// dump_cfg_read has settled the path, and only once, since each call appends another stamp.
int dump_cfg_check_log_path() {
  if (g_cfg.m_log_path_a[0] == '\0') {
    log_error_msg("log_path is null: %s.\n", g_cfg.m_log_path_a);
    return -100;
  }
  struct tm tmv;
  localtime_r(&g_start_time, &tmv);
  char suffix[64];
  snprintf(suffix, sizeof(suffix), "-%04d%02d%02d-%02d%02d%02d", tmv.tm_year + 1900,
           tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  size_t len = strlen(g_cfg.m_log_path_a);
  snprintf(g_cfg.m_log_path_a + len, sizeof(g_cfg.m_log_path_a) - len, "%s", suffix);
  // At most 255 characters of path, 23 of "/DUMP-YYYY-MM-DD-HHMMSS" and the terminator make 279,
  // which fits the field of 300.
  snprintf(g_cfg.m_log_sub_path_a, sizeof(g_cfg.m_log_sub_path_a),
           "%.255s/DUMP-%04d-%02d-%02d-%02d%02d%02d", g_cfg.m_log_path_a, tmv.tm_year + 1900,
           tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return 0;
}

int dump_cfg_check() {
  if (g_cfg.dev_name[0] == '\0') {
    log_error_msg("dump.dev.name is null.\r\n");
    return -100;
  }
  if (g_cfg.m_log_path_a[0] == '\0') {
    log_error_msg("dump.dev.logpath is null.\r\n");
    return -100;
  }
  // Kind 9 is valid with dump and reset both off; the exchange then ends after the exception text.
  if (g_cfg.dump_kind == 9) return 0;
  if (!g_cfg.dump_log_enable && !g_cfg.reset_enable) {
    log_error_msg("dump or reset is disable. invalid parameter.\r\n");
    return -100;
  }
  return 0;
}

void log_config() {
  log_debug_msg("dump.modem.log.enable = %d", g_cfg.dump_log_enable);
  log_debug_msg("dump.modem.reset.enable = %d", g_cfg.reset_enable);
  log_debug_msg("dump.log.data.info = %d", g_cfg.verbose);
  if (g_cfg.dev_type == 2) {
    log_debug_msg("dump.data.bits = %d", g_cfg.data_bits);
    log_debug_msg("dump.stop.bits = %d", g_cfg.stop_bits);
    log_debug_msg("dump.parity.bit = %d", g_cfg.parity);
    log_debug_msg("dump.baud.rate = %d", g_cfg.baud_rate);
  }
  log_debug_msg("dump.dev.type = %d", g_cfg.dev_type);
  log_debug_msg("dump.type = %d", g_cfg.dump_kind);
  log_debug_msg("dump.timeout_times = %d", g_cfg.timeout_ms);
  log_debug_msg("dump.dev.name = %s", g_cfg.dev_name);
  log_debug_msg("dump.dev.logpath = %s", g_cfg.m_log_path_a);
  log_debug_msg("dump.dev.log.sub.path = %s", g_cfg.m_log_sub_path_a);
}

// Puts the port into raw mode: the flag words start at 0 and only the bits needed are added. An
// unsupported size, parity or stop-bit count gives -1 before anything has been applied to the
// port.
int SetupSerial(int fd, int databits, int stopbits, int parity, uint32_t baud) {
  struct termios opt;
  if (tcgetattr(fd, &opt) != 0) {
    perror("mytty: SetupSerial 1");
    return -1;
  }
  opt.c_iflag = 0;
  opt.c_oflag = 0;
  opt.c_cflag = 0;
  opt.c_lflag = 0;
  switch (databits) {
    case 7: opt.c_cflag |= CS7; break;
    case 8: opt.c_cflag |= CS8; break;
    default: fprintf(stderr, "mytty: Unsupported data size\n"); return -1;
  }
  switch (parity) {
    case 'N': case 'n': break;
    case 'O': case 'o': opt.c_cflag |= PARENB | PARODD; opt.c_iflag |= INPCK; break;
    case 'E': case 'e': opt.c_cflag |= PARENB; opt.c_iflag |= INPCK; break;
    case 'S': case 's': break;
    default: fprintf(stderr, "mytty: Unsupported parity\n"); return -1;
  }
  switch (stopbits) {
    case 1: break;
    case 2: opt.c_cflag |= CSTOPB; break;
    default: fprintf(stderr, "mytty: Unsupported stop bits\n"); return -1;
  }
  // Hardware flow control on, receiver on, modem status lines ignored.
  opt.c_cflag |= CRTSCTS | CREAD | CLOCAL;
  opt.c_cc[VMIN] = 0;
  // Counted in tenths of a second: with VMIN 0, a read waits at most 15 s and then returns 0,
  // which receive_thread treats as an empty read.
  opt.c_cc[VTIME] = 150;
  const struct { uint32_t rate; speed_t code; } speeds[] = {
      {460800, B460800}, {38400, B38400}, {19200, B19200}, {9600, B9600},
      {4800, B4800},     {2400, B2400},   {1200, B1200},   {300, B300}};
  for (const auto& s : speeds) {
    if (s.rate == baud) {
      cfsetispeed(&opt, s.code);
      cfsetospeed(&opt, s.code);
    }
  }
  if (tcsetattr(fd, TCSANOW, &opt) != 0) {
    perror("mytty: SetupSerial 3");
    return -1;
  }
  return 0;
}

// Makes up to tries attempts with a pause between them but none after the last. The caller owns
// the descriptor; O_CLOEXEC keeps it out of the commands started later.
int try_to_open_device(const char* path, int flags, long tries) {
  for (long i = 1; i <= tries; ++i) {
    log_debug_msg("(%ld/%ld)try to open device \"%s\"", i, tries, path);
    int fd = open(path, flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    log_error_msg("open device \"%s\" fail: %d - %s", path, errno, strerror(errno));
    if (i < tries) board::sleep_scaled_ms(1000);
  }
  return -1;
}

// ---- Broadcast ----------------------------------------------------------------------------
std::string field_between(const std::string& s, size_t from, char end) {
  // Without the end character the field runs to the end of the text.
  size_t e = s.find(end, from);
  return s.substr(from, e == std::string::npos ? std::string::npos : e - from);
}

// Broadcasts the state of the dump through the am command. process_flag 1 comes from the parser
// when the exception text has arrived, 0 from orderly_end. Reset-only runs of kind 2 send nothing.
void notify_dump_info(int process_flag) {
  if (g_cfg.dump_kind == 2 && dump_reset_only(&g_ex)) {
    log_debug_msg("reset only then return directly.");
    return;
  }
  std::string log_path = std::string(g_cfg.m_log_path_a) + ".tgz";
  long end_time = 0;
  // 255 stands for a dump still in progress; at the end it becomes 0 for done, 1 after a timeout,
  // or 2 for kind 9.
  int status = 255;
  if (g_cfg.dump_kind == 9) {
    log_path.clear();
    if (process_flag == 0) {
      status = 2;
      end_time = static_cast<long>(time(nullptr));
    }
  } else if (process_flag == 0) {
    end_time = static_cast<long>(time(nullptr));
    status = 0;
    if (g_ex.timeout_flag) {
      status = 1;
      // No archive is made after a timeout, so none is named.
      log_path.clear();
    }
  }
  std::string text(g_ex.exception_text);
  std::string dump_type, module;
  // Kind 1 is sent without type and module. For the others, text in none of the forms below means
  // no broadcast.
  if (g_cfg.dump_kind != 1) {
    size_t colon = text.find(':');
    if (text.find(":pf,") != std::string::npos && colon != std::string::npos) {
      // "a:pf,b,c:d" gives type "pf", between the first colon and the comma, and module "c",
      // between the second comma and the next colon.
      dump_type = field_between(text, colon + 1, ',');
      size_t c1 = text.find(',', colon + 1);
      size_t c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
      if (c2 != std::string::npos) module = field_between(text, c2 + 1, ':');
    } else if (text.find(":hls,") != std::string::npos) {
      dump_type = "hls";
      size_t at = text.find("info:");
      if (at != std::string::npos) module = field_between(text, at + 5, '"').substr(0, 79);
    } else if ((text.find(":pl1,") != std::string::npos || text.find(":pl,") != std::string::npos) &&
               colon != std::string::npos) {
      // Both spellings are reported as "pl"; "a:pl1,b,c" gives module "b".
      dump_type = "pl";
      size_t c1 = text.find(',', colon + 1);
      if (c1 != std::string::npos) module = field_between(text, c1 + 1, ',');
    } else {
      log_error_msg("The info is not sended to server because invalid dump-type!!!");
      return;
    }
  }
  // Passed as separate arguments with no shell, so blanks and quotes in the exception text stay
  // inside their one value.
  std::vector<std::string> argv = {"am", "broadcast", "-a", kAction,
      "--ei", "status", std::to_string(status),
      "--es", "modem_exception", text,
      "--ei", "happen_time", std::to_string(static_cast<long>(g_start_time)),
      "--ei", "end_time", std::to_string(end_time),
      "--es", "log_path", log_path,
      "--es", "dump_type", dump_type,
      "--es", "module", module,
      "--ei", "process_flag", std::to_string(process_flag),
      "--ei", "dump_kind", std::to_string(g_cfg.dump_kind)};
  std::string cmd;
  for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  log_debug_msg("%s", cmd.c_str());
  // The result covers only the start of the command, not whether the broadcast was delivered.
  int ret = dump::spawn_argv(argv);
  log_debug_msg("after call system(to service); return value=%d.", ret);
}

// ---- Archive ------------------------------------------------------------------------------
void del_oldest_file() {
  struct dirent** list = nullptr;
  // Sorted by name, which for equally named archives with a time stamp is also by age, and then
  // walked from the end so that the newest are counted first.
  int n = scandir(kArchiveDir, &list, nullptr, alphasort);
  if (n < 0) {
    log_error_msg("scandir(%s) error:%d-%s.", kArchiveDir, errno, strerror(errno));
    return;
  }
  int count = 0;
  for (int i = n - 1; i >= 0; --i) {
    const char* name = list[i]->d_name;
    std::string full = std::string(kArchiveDir) + "/" + name;
    struct stat st;
    if (strncmp(name, "log-modem", 9) == 0 && strstr(name, ".tgz") && !strchr(name, '/') &&
        lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (strstr(g_cfg.m_log_path_a, name)) {
        log_debug_msg("the file(%s) is current file(%s). nCount:%d.\n", name, g_cfg.m_log_path_a,
                      count);
      } else if (++count >= 20) {
        // The 20th and older archives go; 19 remain, and the one made next brings the number back
        // to 20.
        log_debug_msg("the file(%s) will be deled. nCount:%d.\n", name, count);
        unlink(full.c_str());
      }
    }
    free(list[i]);
  }
  free(list);
}

// Returns 0 or -1; the input file is left for the caller to delete, whatever the result.
int gzip_file(const std::string& from, const std::string& to) {
  FILE* in = fopen(from.c_str(), "rb");
  if (!in) {
    log_error_msg("open the file %s failed. errno(%d-%s).", from.c_str(), errno, strerror(errno));
    return -1;
  }
  std::string part = to + ".part";
  gzFile out = gzopen(part.c_str(), "wb");
  if (!out) {
    log_error_msg("call gzopen error: errno(%d-%s)\n", errno, strerror(errno));
    fclose(in);
    return -1;
  }
  static char buf[8192];
  int ret = 0, writes = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int e = 0;
      log_error_msg("Error during compression: %s", gzerror(out, &e));
      ret = -1;
      break;
    }
    // Rests 20 ms after every 25 blocks of up to 8192 bytes, about 200 KB, which limits the load
    // of the compression.
    if (++writes % 25 == 0) usleep(20000);
  }
  // fread returns 0 for an error as well as at the end of the file; without this test a cut-off
  // archive would pass as complete.
  if (ret == 0 && ferror(in)) {
    log_error_msg("fread error: errno(%d-%s)\n", errno, strerror(errno));
    ret = -1;
  }
  fclose(in);
  // Closing writes out the last compressed data, so a failure here also spoils the archive.
  if (gzclose(out) != Z_OK && ret == 0) {
    log_error_msg("Error during compression: %s", "gzclose");
    ret = -1;
  }
  // The archive appears under its name only when complete.
  if (ret == 0 && rename(part.c_str(), to.c_str()) != 0) ret = -1;
  if (ret != 0) unlink(part.c_str());
  return ret;
}

void* compress_thread(void*) {
  // The thread packs the dump folder into a .tgz through a temporary tar. The log folder is
  // removed only when the archive is complete; otherwise it is kept as the result.
  board::sleep_scaled_ms(1000);
  std::string lp = g_cfg.m_log_path_a;
  // Leftover tar files of earlier runs.
  struct dirent** list = nullptr;
  int n = scandir(kArchiveDir, &list, nullptr, alphasort);
  // A failed scandir gives -1, which skips the loop, and free accepts the null list.
  for (int i = 0; i < n; ++i) {
    const char* name = list[i]->d_name;
    size_t len = strlen(name);
    if (strncmp(name, "log-modem", 9) == 0 && len > 4 && strcmp(name + len - 4, ".tar") == 0) {
      unlink((std::string(kArchiveDir) + "/" + name).c_str());
    }
    free(list[i]);
  }
  free(list);

  std::string sub = g_cfg.m_log_sub_path_a;
  size_t slash = sub.rfind('/');
  // tar changes to the parent first, so the archive holds the DUMP folder under its own name and
  // not the full path.
  std::string parent = slash == std::string::npos ? "." : sub.substr(0, slash);
  std::string name = slash == std::string::npos ? sub : sub.substr(slash + 1);
  std::string tar = lp + ".tar";
  std::vector<std::string> argv = {"busybox", "tar", "cf", tar, "-C", parent, name};
  log_debug_msg("will tar .command:busybox tar cf %s -C %s %s.", tar.c_str(), parent.c_str(),
                name.c_str());
  int tr = dump::run_argv(argv);
  log_debug_msg("tar end. return id:%d.", tr);
  std::string tgz = lp + ".tgz";
  int ret = tr == 0 ? gzip_file(tar, tgz) : -1;
  if (ret == 0) log_debug_msg("end compress. \n");
  // The tar file is only an intermediate step and goes in either case.
  unlink(tar.c_str());
  if (ret == 0) {
    dump::remove_tree(lp);
    dump::run_argv({"chgrp", "-R", "radio", tgz});
    chmod(tgz.c_str(), 0755);
  } else {
    dump::run_argv({"chgrp", "-R", "radio", lp});
    chmod(lp.c_str(), 0755);
  }
  g_compress_done = 1;
  return nullptr;
}

// ---- Threads ------------------------------------------------------------------------------
void* receive_thread(void*) {
  // This thread sends the first request and then moves bytes from the device to the ring, until
  // stop is cleared, its own stop is requested or a read fails.
  pub_util_init_thread_signal();
  static uint8_t buf[4096];
  bool first = true;
  while (g_ex.stop == 1 && !pub_util_thread_stop_requested()) {
    // dump_start sets started once the output folders it needs exist; an earlier request could
    // bring data with nowhere to store it.
    if (!g_ex.started) {
      usleep(10000);
      continue;
    }
    if (first) {
      first = false;
      if (dump_send_first_request(&g_ex) != 0) break;
      // Armed after the request, so the modem has the whole period for its answer.
      dump_timer_arm(&g_ex);
    }
    uint32_t room = dump_ring_free_space(&g_ring);
    if (room == 0) {
      log_error_msg("buff FULL ");
      usleep(50000);
      continue;
    }
    // Reads only when a full buffer fits, so no received byte has to be dropped. The parser can
    // only add to the free space in the meantime.
    if (room <= sizeof(buf)) {
      usleep(20000);
      continue;
    }
    ssize_t n = read(g_ex.dev_fd, buf, sizeof(buf));
    if (n > 0) {
      // The timer compares this counter to detect silence.
      g_ex.receive_count += static_cast<uint32_t>(n);
      uint32_t w = dump_ring_write(&g_ring, buf, static_cast<uint32_t>(n));
      if (w < static_cast<uint32_t>(n)) {
        log_error_msg("to gDataRingBuf. loss data. write_len:%d, recv_len:%d",
                      static_cast<int>(w), static_cast<int>(n));
      }
    } else if (n == 0) {
      log_debug_msg("readed empty data.");
      usleep(20000);
    } else if (errno == EINTR || errno == EAGAIN) {
      continue;
    } else {
      int e = errno;
      log_error_msg("read error(rtn:%d):%d-%s", static_cast<int>(n), e, strerror(e));
      log_error_msg("receive_data_from_comm return error(%d)", -1);
      break;
    }
  }
  // The end of this thread ends the exchange: stop makes the parser leave its loop, the zero id
  // lets wait_thread_end join at once, and SIGTERM wakes sigwaitinfo in main.
  g_ex.stop = 0;
  log_debug_msg("stop to forward dump data from device");
  g_recv_thread = 0;
  kill(getpid(), SIGTERM);
  return nullptr;
}

pthread_t g_recv_handle, g_save_handle;
// True while both workers still have to be waited for.
bool g_threads_made = false;
bool g_start_fatal = false;  // allocation, thread start or folder creation failed

// Shuts down in a fixed order: stop the exchange and the timer, archive, broadcast, wait for the
// workers, close the files, free the ring, report the finish. It also runs after a failed start;
// started is then 0, which skips archive and broadcast.
void orderly_end() {
  g_ex.stop = 0;
  // Once the timer is gone it can no longer change timeout_flag, which is read below.
  dump_timer_delete(&g_ex);
  usleep(10000);
  if (g_ex.started) {
    // After a timeout nothing is packed and the log folder stays as it is.
    if (g_cfg.dump_log_enable && !g_ex.timeout_flag) {
      del_oldest_file();
      pthread_t ct;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 256 * 1024);
      int rc = pthread_create(&ct, &attr, compress_thread, nullptr);
      pthread_attr_destroy(&attr);
      if (rc != 0) {
        log_error_msg("pthread_create() compress_thread fail: %d", rc);
      } else {
        pthread_join(ct, nullptr);  // the compress-done flag is set at its end
      }
    }
    if (g_cfg.dump_log_enable && !g_cfg.reset_enable) board::sleep_scaled_ms(1000);
    // Sent after the archive step, because the broadcast names the .tgz file.
    notify_dump_info(0);
  }
  g_ex.stop = 0;
  // The workers use the descriptors and the ring, so they must have ended before anything below is
  // closed or freed.
  if (g_threads_made) {
    dump::wait_thread_end(g_recv_thread, g_recv_handle);
    dump::wait_thread_end(g_ex.save_thread_id, g_save_handle);
    g_threads_made = false;
  }
  if (g_ex.g_ResponseData.block_file) {
    fclose(g_ex.g_ResponseData.block_file);
    g_ex.g_ResponseData.block_file = nullptr;
  }
  if (g_ex.dev_fd >= 0) close(g_ex.dev_fd);
  if (g_ex.mem_fd >= 0) close(g_ex.mem_fd);
  g_ex.dev_fd = g_ex.mem_fd = -1;
  pthread_mutex_destroy(&g_mutex);
  dump_ring_free(&g_ring);
  // Set after the cleanup, so whoever waits for it finds the devices closed.
  set_finish("1");
  char v[PROPERTY_VALUE_MAX] = {};
  if (property_get(kFinishProp, v, "") > 0) {
    log_debug_msg("property-%s value: %s", kFinishProp, v);
  } else {
    log_error_msg("property-%s value error: %s", kFinishProp, v);
  }
  log_debug_msg("will exit\r\n");
}

// Removes the pid file and then runs the whole shutdown, so it is the last step before main
// returns.
void pid_file_delete() {
  dump::remove_pid_file(kPidFile);
  orderly_end();
}

// The result depends only on the folder being there at the end: an existing one is fine, and
// failures of chgrp or chmod do not count.
int make_folder(const std::string& path) {
  if (!dump::is_dir(path) && mkdir(path.c_str(), 0777) != 0) {
    log_error_msg("make dir(%s) error:%d-%s \n", path.c_str(), errno, strerror(errno));
  }
  bool ok = dump::is_dir(path);
  if (!ok) {
    log_error_msg("can not access folder after create it(create folder faliure):\"%s\"",
                  path.c_str());
  }
  dump::run_argv({"chgrp", "-R", "radio", path});
  chmod(path.c_str(), 0755);
  return ok ? 0 : -1;
}

// Opens the devices, prepares the ring and g_ex, creates both workers and releases them through
// started. On error it returns a negative code and leaves the release of what was opened to
// orderly_end.
int dump_start() {
  // O_NOCTTY keeps a serial port from becoming the controlling terminal.
  int flags = O_RDWR | (g_cfg.dev_type == 2 ? O_NOCTTY : 0);
  g_ex.dev_fd = try_to_open_device(g_cfg.dev_name, flags, 3);
  if (g_ex.dev_fd < 0) return -118;
  // Discards bytes left in the port from before, which the parser would otherwise meet ahead of
  // the first answer.
  tcflush(g_ex.dev_fd, TCIOFLUSH);
  if (g_cfg.dev_type == 2 &&
      SetupSerial(g_ex.dev_fd, g_cfg.data_bits, g_cfg.stop_bits, g_cfg.parity,
                  g_cfg.baud_rate) != 0) {
    log_error_msg("failed to set tty's attribute,error:%d-%s \n", errno, strerror(errno));
    return -118;
  }
  g_ex.mem_fd = try_to_open_device(kMemDev, O_RDWR, 60);
  if (g_ex.mem_fd < 0) return -118;
  g_ex.receive_count = 0;
  g_ex.mem_read_count = 0;
  g_ex.timeout_flag = 0;
  g_ex.verbose = g_cfg.verbose;
  // Both worker loops run only while stop is 1, so it must be set before they are created.
  g_ex.stop = 1;
  if (dump_ring_init(&g_ring, kRingLen) != 0) {
    log_error_msg("malloc memmory fail(%d)", static_cast<int>(kRingLen));
    log_error_msg("Memory malloc failed!!");
    g_start_fatal = true;
    return -120;
  }
  log_debug_msg("recv_buf buf_len:%d [%dKB]", static_cast<int>(kRingLen),
                static_cast<int>(kRingLen / 1024));
  g_ex.ring = &g_ring;
  pub_util_raise_process_priority();

  g_ex.mem_dev_name = kMemDev;
  // Points into g_cfg, so this path must not change from here on.
  g_ex.dump_folder = g_cfg.m_log_sub_path_a;
  g_ex.dump_log_enable = g_cfg.dump_log_enable;
  g_ex.reset_enable = g_cfg.reset_enable;
  g_ex.dump_kind = g_cfg.dump_kind;
  g_ex.timeout_ms = g_cfg.timeout_ms;
  g_ex.notify = notify_dump_info;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  int rc = pthread_create(&g_recv_handle, &attr, receive_thread, nullptr);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    log_error_msg("pthread_create() receive_thread fail: %d", rc);
    g_start_fatal = true;
    return -118;
  }
  g_recv_thread = g_recv_handle;
  rc = pthread_create(&g_save_handle, &attr, save_file_thread, &g_ex);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log_error_msg("pthread_create() save_file_thread fail: %d", rc);
    // The receiver already runs but still waits for started. Clearing stop lets it end, and it is
    // joined here because orderly_end skips the workers while g_threads_made is false.
    g_ex.stop = 0;
    pthread_join(g_recv_handle, nullptr);
    g_recv_thread = 0;
    g_start_fatal = true;
    return -118;
  }
  g_ex.save_thread_id = g_save_handle;
  g_threads_made = true;
  g_ex.g_ResponseData.m_CurPhase = DUMP_PHASE_WAIT_HEAD;

  // Without a dump no block files are written, so no folders are needed.
  if (!g_cfg.dump_log_enable) {
    g_ex.started = 1;
    log_debug_msg("dump_start success\n");
    return 0;
  }
  std::string lp = g_cfg.m_log_path_a;
  // Shifts older folders of the same name: -3 is deleted, -2 becomes -3, -1 becomes -2 and the
  // present one -1. Starting with the oldest keeps each target name free; a missing folder just
  // makes its rename fail.
  if (dump::is_dir(lp)) {
    dump::remove_tree(lp + "-3");
    rename((lp + "-2").c_str(), (lp + "-3").c_str());
    rename((lp + "-1").c_str(), (lp + "-2").c_str());
    rename(lp.c_str(), (lp + "-1").c_str());
  }
  // The log folder comes first, since mkdir does not create missing parents.
  if (make_folder(lp) != 0 || make_folder(g_cfg.m_log_sub_path_a) != 0) {
    g_start_fatal = true;
    return -100;
  }
  // Releases the workers, which have been idling until now.
  g_ex.started = 1;
  log_debug_msg("dump_start success\n");
  return 0;
}

// For exits after the property was set to "0"; left at that value, it would keep a modem reset
// waiting.
[[noreturn]] void finish(int status) {
  set_finish("1");
  exit(status);
}

}  // namespace

// The main thread checks for a running instance, settles the settings and starts the workers. It
// then sleeps until a worker or another process sends an ending signal, and runs the shutdown
// itself.
int main(int argc, char** argv) {
  log_debug_msg("%s version %s build %s %s", "kt-dump", kVersion, __DATE__, __TIME__);
  g_start_time = time(nullptr);

  uint32_t is_run = 0, old_pid = 0;
  pub_util_get_pid_and_check_run(kPidFile, "kt-dump", &is_run, &old_pid);
  log_debug_msg("pid_file_check. old pid:%d; current pid:%d\r\n", static_cast<int>(old_pid),
                static_cast<int>(getpid()));
  if (is_run) {
    printf("%s already run. Please kill it, and then rerun it.\r\n", "kt-dump");
    log_error_msg("%s already run. Please kill it, and then rerun it.\r\n", "kt-dump");
    // The hand-shake property belongs to the running dump: the modem reset waits on it.
    exit(0);
  }
  set_finish("0");
  set_defaults();
  if (argc > 1) parse_options(argc, argv);
  // Must come before dump_cfg_read, which places relative log paths in the program's folder.
  if (get_app_path(g_app_path, sizeof(g_app_path)) != 0) {
    log_error_msg("app path's len is too big.\n");
    finish(0);
  }
  // Ending signals are taken by the main thread alone; the workers inherit the mask.
  sigset_t ends;
  dump::end_signal_set(&ends);
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);

  if (dump_cfg_read() != 0) {
    log_error_msg("dump_cfg_read fail.\r\n");
    finish(0);
  }
  if (dump_cfg_check_log_path() != 0) {
    log_error_msg("check LOG path fail.\n");
    finish(0);
  }
  if (dump_cfg_check() != 0) {
    log_error_msg("dump_cfg_check fail.\r\n");
    finish(0);
  }
  log_config();
  // Written only after the settings have passed, so the finish() exits above need not remove it.
  int32_t pr = pub_util_create_pid_file_path(kPidFile);
  log_debug_msg("pid_file_create=> %s pid:%d; ret=%ld \r\n", kPidFile, static_cast<int>(getpid()),
                static_cast<long>(pr));
  log_debug_msg("PID of %s: %d", kPidFile, static_cast<int>(getpid()));

  int rc = dump_start();
  if (rc != 0) {
    log_error_msg("run_normal fail.\r\n");
    pid_file_delete();
    // 21 marks a failed allocation, thread start or folder creation; a device that cannot be
    // opened or set up ends with 0.
    return g_start_fatal ? 21 : 0;
  }
  siginfo_t si;
  // sigwaitinfo can return early with EINTR; it then simply waits again.
  while (sigwaitinfo(&ends, &si) < 0) {
  }
  // Each worker sends SIGTERM when it ends, possibly during the cleanup; once ignored, the signal
  // is discarded.
  dump::ignore_end_signals();
  log_debug_msg("receive signal to exit\n");
  pid_file_delete();
  return 0;
}
