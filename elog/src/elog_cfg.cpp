// Reader, printout and checks of the event-log collector's configuration.
#include "elog/elog_cfg.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board_rt.h"
#include "dump/dump_log.h"
#include "elog/elog_file.h"

// Holds the collector's settings in one global record and fills it from a text file of key=value
// lines. elog_cfg_defaults comes first, since a line changes only the key it names; elog_cfg_read
// then applies the file line by line and works out the log folder at the end. elog_cfg_check and
// elog_cfg_check_log_path test the result, creating the folder if needed. Failures come back as
// negative codes, in many cases together with a status number sent to the sink.
elog_cfg_st g_elog_cfg;
// File and folder names are appended without a separator, so this must end in "/": "/data/app/"
// and "log" give "/data/app/log".
char g_elog_app_path[512];
// Status numbers are dropped while this is null.
void (*g_elog_status_sink)(int32_t) = nullptr;
const char* g_elog_cfg_fallback = "/system/etc/kt-elog/kt-elog.cfg";

void elog_report_status(int32_t status) {
  if (g_elog_status_sink) g_elog_status_sink(status);
}

namespace {

template <size_t N>
void set_text(char (&field)[N], const char* v) {
  // The array size comes from the template, so at most N - 1 bytes are copied and a zero always
  // follows. v must not point into field, because the field is cleared before the copy.
  memset(field, 0, N);
  memcpy(field, v, strnlen(v, N - 1));
}

// Only the exact text "1" switches on; "01", "true" and an empty value give 0.
uint32_t flag_of(const char* v) { return strcmp(v, "1") == 0 ? 1 : 0; }

// Leading decimal digits only; 0 when there are none.
uint32_t int_of(const char* v) {
  // "300M" gives 300, while "-5" and "abc" give 0. Values past 32 bits wrap round: 4294967297
  // becomes 1.
  uint32_t n = 0;
  for (; isdigit(static_cast<unsigned char>(*v)); ++v) n = n * 10 + static_cast<uint32_t>(*v - '0');
  return n;
}

// A filter value without "/" lies in the program directory.
template <size_t N>
void set_filter(char (&field)[N], const char* v) {
  // With the program directory "/data/app/", "pf.cfg" becomes "/data/app/pf.cfg", while "./pf.cfg"
  // stays as written. An empty value stays empty, which elog_cfg_check takes as no filter.
  if (v[0] && !strchr(v, '/')) {
    char buf[N + 512];
    snprintf(buf, sizeof(buf), "%s%s", g_elog_app_path, v);
    set_text(field, buf);
  } else {
    set_text(field, v);
  }
}

// Rotation and folder backups count up to ELOG_MAX_ROTATION; a larger value is limited.
uint32_t limit_rotation(const char* key, uint32_t v) {
  if (v <= ELOG_MAX_ROTATION) return v;
  log_debug_msg("%s(%u) is over %d. convert it to %d", key, v, ELOG_MAX_ROTATION, ELOG_MAX_ROTATION);
  return ELOG_MAX_ROTATION;
}

// The raw log path waits here until the whole file is read, because its final form also depends on
// the caller's option.
char g_log_path_value[160];
// Set when the key occurs, even with an empty value, which leads to the default folder; a missing
// key leaves the path untouched.
int g_log_path_seen = 0;

// Follows symbolic links and accepts folders as well as files. Any stat failure gives false, and
// errno then tells the cause, which elog_cfg_check_log_path uses.
bool path_exists(const char* p) {
  struct stat st;
  return stat(p, &st) == 0;
}

}  // namespace

void elog_cfg_defaults(void) {
  // Fields not named below stay 0 or empty, among them the filters, the device names and the run
  // flags.
  memset(&g_elog_cfg, 0, sizeof(g_elog_cfg));
  elog_cfg_st& c = g_elog_cfg;
  set_text(c.config_file, "./kt-elog.cfg");
  c.open_pf = 1;
  c.open_pfm = 0;
  c.open_hls = 1;
  c.open_l1 = 1;
  c.open_l2 = 1;
  set_text(c.m_log_path_a, "log");
  set_text(c.m_log_name_format_a, "YYYY-MM-DD_hh:mm:ss");
  set_text(c.m_log_name_suffix_a, "bin");
  c.min_free_space = 5;
  c.m_circle_size = 300;
  c.m_circle_files = 1;
  c.out_buffer_size = 32;
  c.file_buffer_size = 128;
  c.log_folder_size = 3;
  c.save_type = 1;
  c.output_pf_bin = 1;
  // No key of the configuration file changes the mode.
  c.mode = 2;
  // Forgets the path of an earlier read, so a second file without that key does not inherit it.
  g_log_path_seen = 0;
  memset(g_log_path_value, 0, sizeof(g_log_path_value));
}

int elog_cfg_apply_line(char* line) {
  // Cuts the line in place, so it must be writable. For "  elog.circle.size = 900\r\n" the key is
  // "elog.circle.size", the value "900", and 800 is stored. Returns 1 for a known key and 0 for
  // comments, lines without "=" or a key, and unknown keys.
  char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '#') return 0;
  // The first "=" separates, so a value may contain more of them.
  char* eq = strchr(p, '=');
  if (!eq) return 0;
  char* kend = eq;
  while (kend > p && (kend[-1] == ' ' || kend[-1] == '\t')) --kend;
  *kend = '\0';
  if (!p[0]) return 0;
  char* v = eq + 1;
  while (*v == ' ' || *v == '\t') ++v;
  size_t vl = strlen(v);
  // Carriage returns go too, so files with Windows line ends give the same values.
  while (vl > 0 && (v[vl - 1] == ' ' || v[vl - 1] == '\t' || v[vl - 1] == '\r' || v[vl - 1] == '\n')) {
    v[--vl] = '\0';
  }
  elog_cfg_st& c = g_elog_cfg;
  const char* k = p;
  // Keys are compared whole and with case. The order of the tests does not matter, and when a key
  // occurs twice the later line wins.
  if (!strcmp(k, "elog.open.pf")) c.open_pf = flag_of(v);
  else if (!strcmp(k, "elog.open.pfm")) c.open_pfm = flag_of(v);
  else if (!strcmp(k, "elog.open.hls")) c.open_hls = flag_of(v);
  else if (!strcmp(k, "elog.open.l1")) c.open_l1 = flag_of(v);
  else if (!strcmp(k, "elog.open.l2")) c.open_l2 = flag_of(v);
  else if (!strcmp(k, "elog.filter.pf")) { set_filter(c.filter_pf, v); log_debug_msg("pf filter is %s \r\n", c.filter_pf); }
  else if (!strcmp(k, "elog.filter.pfm")) { set_filter(c.filter_pfm, v); log_debug_msg("pf modem filter is %s \r\n", c.filter_pfm); }
  else if (!strcmp(k, "elog.filter.hls")) { set_filter(c.filter_hls, v); log_debug_msg("hls filter is %s\r\n", c.filter_hls); }
  else if (!strcmp(k, "elog.filter.l1")) { set_filter(c.filter_l1, v); log_debug_msg("l1 filter is %s\r\n", c.filter_l1); }
  else if (!strcmp(k, "elog.filter.l2")) { set_filter(c.filter_l2, v); log_debug_msg("l2 filter is %s\r\n", c.filter_l2); }
  else if (!strcmp(k, "elog.log.path")) { set_text(g_log_path_value, v); g_log_path_seen = 1; }
  else if (!strcmp(k, "elog.log.name")) set_text(c.m_log_name_format_a, v);
  else if (!strcmp(k, "elog.log.name.suffix")) set_text(c.m_log_name_suffix_a, v);
  else if (!strcmp(k, "elog.device.at")) set_text(c.device_at, v);
  else if (!strcmp(k, "elog.device.data")) set_text(c.device_data, v);
  else if (!strcmp(k, "elog.intent.stop")) set_text(c.intent_stop, v);
  else if (!strcmp(k, "elog.auto.run")) c.auto_run = flag_of(v);
  else if (!strcmp(k, "elog.app.run")) c.app_run = flag_of(v);
  else if (!strcmp(k, "elog.min.free.space")) c.min_free_space = int_of(v);
  else if (!strcmp(k, "elog.log.data.info")) c.log_data_info = int_of(v);
  else if (!strcmp(k, "elog.circle.size")) {
    // The size is in megabytes, as the message shows: 800 is kept and 801 becomes 800.
    c.m_circle_size = int_of(v);
    if (c.m_circle_size > 800) {
      c.m_circle_size = 800;
      log_debug_msg("single file's maxest size is over %dM. convert size to %dM ", 800, 800);
    }
  } else if (!strcmp(k, "elog.circle.files")) {
    c.m_circle_files = limit_rotation(k, int_of(v));
  }
  else if (!strcmp(k, "elog.out.buffer.size")) c.out_buffer_size = int_of(v);
  else if (!strcmp(k, "elog.file.buffer.size")) c.file_buffer_size = int_of(v);
  else if (!strcmp(k, "elog.log.folder.size")) c.log_folder_size = limit_rotation(k, int_of(v));
  else if (!strcmp(k, "elog.save.type")) c.save_type = int_of(v);
  else if (!strcmp(k, "kt.channel.trace.name")) set_text(c.channel_trace, v);
  else if (!strcmp(k, "kt.channel.tt.name")) set_text(c.channel_tt, v);
  else if (!strcmp(k, "kt.channel.pl0.name")) set_text(c.channel_pl0, v);
  else if (!strcmp(k, "kt.channel.pl1.name")) set_text(c.channel_pl1, v);
  else if (!strcmp(k, "elog.output.pf.bin")) c.output_pf_bin = flag_of(v);
  else if (!strcmp(k, "elog.hl.print")) c.hl_print = flag_of(v);
  else return 0;
  return 1;
}

namespace {

// Waits up to 30 x 2 s for the file system of path to answer.
void check_fs_mount(const char* path) {
  // Only waits and logs. It returns nothing, so the reader goes on whether or not the file system
  // answered.
  if (!path[0]) {
    log_debug_msg("checkFSMount invalide parameter.");
    return;
  }
  log_debug_msg("begin to check file-system mount dir \"%s\"", path);
  for (long i = 1; i <= 30; ++i) {
    log_debug_msg("(%ld/%ld)try to check file-system. dir \"%s\"", i, 30L, path);
    elog_fs_info_st info;
    int32_t ret = get_filesystem_info(path, &info);
    if (ret == 0) {
      log_debug_msg("m_total:%lu  m_used:%lu  m_available:%lu\n", static_cast<unsigned long>(info.m_total),
                    static_cast<unsigned long>(info.m_used), static_cast<unsigned long>(info.m_available));
      return;
    }
    // A rejected parameter will not improve with time, so the wait ends at once.
    if (ret == -101) {
      log_debug_msg("get_filesystem_info's parameter is not validity.");
      return;
    }
    board::sleep_scaled_ms(2000);
  }
  log_debug_msg("not found file-system mounted: %s.\n", path);
}

}  // namespace

int32_t elog_cfg_read(const char* config_path, const char* log_path_opt) {
  // Returns -100 when neither file exists, -118 when the file cannot be opened, and 0 otherwise.
  // Unknown lines are passed over without an error.
  elog_cfg_st& c = g_elog_cfg;
  if (!config_path || !config_path[0]) {
    log_debug_msg("config_file_ptr is NULL \r\n");
    elog_report_status(10);
    return -100;
  }
  log_debug_msg("config_file_ptr is not NULL %s\r\n", config_path);
  set_text(c.config_file, config_path);
  log_debug_msg("open config file %s\r\n", c.config_file);
  if (!path_exists(c.config_file)) {
    log_debug_msg("config file not exist, :%s\r\ntry to use %s\r\n", c.config_file, g_elog_cfg_fallback);
    // The name in the record is replaced, so the printout shows the file that was really read.
    set_text(c.config_file, g_elog_cfg_fallback);
    if (!path_exists(c.config_file)) {
      log_error_msg("config file not exist, :%s\r\n", c.config_file);
      elog_report_status(10);
      return -100;
    }
  }
  // A file that exists may still refuse to open, for instance for lack of permission.
  FILE* f = fopen(c.config_file, "r");
  if (!f) {
    log_debug_msg(" open config file fail\r\n");
    elog_report_status(10);
    log_debug_msg("end read config file \r\n");
    return -118;
  }
  char line[256];
  // A limit of 255 reads up to 254 characters. A longer line is applied with its first 254 and the
  // rest is thrown away; a last line without a newline is applied like the others.
  while (fgets(line, 255, f)) {
    size_t n = strlen(line);
    // The rest of an over-long line is not a line of its own.
    if (n > 0 && line[n - 1] != '\n' && !feof(f)) {
      int ch;
      while ((ch = fgetc(f)) != EOF && ch != '\n') {
      }
    }
    elog_cfg_apply_line(line);
  }
  fclose(f);
  // Without the key in the file the log path keeps its earlier value, and log_path_opt is not
  // looked at.
  if (g_log_path_seen) {
    const char* v = g_log_path_value;
    char path[1024];
    // Only an absolute option wins over the file. It is used as given: no wait for the file
    // system, no "/elog" at the end, and scan_path stays as it was.
    if (log_path_opt && log_path_opt[0] == '/') {
      set_text(c.m_log_path_a, log_path_opt);
      log_debug_msg("1 log path is %s  app_path is %s\r\n", c.m_log_path_a, g_elog_app_path);
    } else {
      // An absolute value is taken as written, nested or not; a relative one with a folder
      // part falls back to the program's own "log" folder.
      if (v[0] == '/') {
        snprintf(path, sizeof(path), "%s", v);
      } else if (!v[0] || strchr(v + 1, '/')) {
        // An empty value or one such as "a/b" ends here; with "/data/app/" both give
        // "/data/app/log".
        snprintf(path, sizeof(path), "%slog", g_elog_app_path);
      } else {
        snprintf(path, sizeof(path), "%s%s", g_elog_app_path, v);
      }
      set_text(c.m_log_path_a, path);
      log_debug_msg("2 log path is %s  app_path is %s\r\n", c.m_log_path_a, g_elog_app_path);
      // Copied before "/elog" is added, so scan_path names the parent of the folder the logs go
      // to.
      set_text(c.scan_path, c.m_log_path_a);
      check_fs_mount(c.m_log_path_a);
      size_t len = strlen(c.m_log_path_a);
      // The 6 bytes are "/elog" and its terminator. A path of 154 characters grows to 159; from
      // 155 on it stays without the extra folder.
      if (len + 5 <= 159) memcpy(c.m_log_path_a + len, "/elog", 6);
      log_debug_msg("3 log path is %s .", c.m_log_path_a);
    }
  }
  log_debug_msg("end read config file \r\n");
  return 0;
}

int32_t elog_cfg_check_log_path(void) {
  const char* p = g_elog_cfg.m_log_path_a;
  if (!p[0]) {
    log_error_msg("log_path is null: %s.\n", p);
    elog_report_status(40);
  }
  log_debug_msg("check path volume: %s.\n", p);
  // Up to 20 rounds with a scaled 2 s pause after each failed one, so a file system that is
  // mounted late is still found.
  for (int i = 0; i < 20; ++i) {
    elog_fs_info_st info;
    int32_t ret = get_filesystem_info(p, &info);
    if (ret == -101) {
      log_debug_msg("get_filesystem_info's parameter is not validity.");
      return -101;
    }
    if (ret == 0) {
      log_debug_msg("m_total:%lu  m_used:%lu  m_available:%lu\n", static_cast<unsigned long>(info.m_total),
                    static_cast<unsigned long>(info.m_used), static_cast<unsigned long>(info.m_available));
      return 0;
    }
    // errno belongs to the stat just made inside path_exists, so no call may come between them.
    // The folder is created only when it is really missing, and the next round asks for the file
    // system again.
    if (!path_exists(p) && errno == ENOENT) mkdirRecursiveEx(p);
    board::sleep_scaled_ms(2000);
  }
  log_error_msg("not found file-system mounted: %s.\n", p);
  elog_report_status(41);
  return -100;
}

void elog_cfg_print(void) {
  // Shows the settings as they stand in memory, after limits and path rules, so a value can differ
  // from the text in the file.
  const elog_cfg_st& c = g_elog_cfg;
  log_debug_msg("[cfg]config file = %s", c.config_file);
  log_debug_msg("[cfg]elog.mode = %d", static_cast<int>(c.mode));
  log_debug_msg("[cfg]elog.open.pf = %u", c.open_pf);
  log_debug_msg("[cfg]elog.open.pfm = %u", c.open_pfm);
  log_debug_msg("[cfg]elog.open.hls = %u", c.open_hls);
  log_debug_msg("[cfg]elog.open.l1 = %u", c.open_l1);
  log_debug_msg("[cfg]elog.open.l2 = %u", c.open_l2);
  log_debug_msg("[cfg]elog.filter.pf = %s", c.filter_pf);
  log_debug_msg("[cfg]elog.filter.pfm = %s", c.filter_pfm);
  log_debug_msg("[cfg]elog.filter.hls = %s", c.filter_hls);
  log_debug_msg("[cfg]elog.filter.l1 = %s", c.filter_l1);
  log_debug_msg("[cfg]elog.filter.l2 = %s", c.filter_l2);
  log_debug_msg("[cfg]elog.log.path = %s", c.m_log_path_a);
  log_debug_msg("[cfg]elog.log.name = %s", c.m_log_name_format_a);
  log_debug_msg("[cfg]elog.log.name.suffix = %s", c.m_log_name_suffix_a);
  log_debug_msg("[cfg]elog.device.at = %s", c.device_at);
  log_debug_msg("[cfg]elog.device.data = %s", c.device_data);
  log_debug_msg("[cfg]elog.intent.stop = %s", c.intent_stop);
  log_debug_msg("[cfg]elog.auto.run = %u", c.auto_run);
  log_debug_msg("[cfg]elog.app.run = %u", c.app_run);
  log_debug_msg("[cfg]elog.min.free.space = %u", c.min_free_space);
  log_debug_msg("[cfg]elog.log.data.info = %u", c.log_data_info);
  log_debug_msg("[cfg]elog.circle.size = %u", c.m_circle_size);
  log_debug_msg("[cfg]elog.circle.files = %u", c.m_circle_files);
  log_debug_msg("[cfg]elog.out.buffer.size = %u", c.out_buffer_size);
  log_debug_msg("[cfg]elog.file.buffer.size = %u", c.file_buffer_size);
  log_debug_msg("[cfg]elog.log.folder.size = %u", c.log_folder_size);
  log_debug_msg("[cfg]elog.save.type = %u", c.save_type);
  log_debug_msg("[cfg]kt.channel.trace.name = %s", c.channel_trace);
  log_debug_msg("[cfg]kt.channel.tt.name = %s", c.channel_tt);
  log_debug_msg("[cfg]kt.channel.pl0.name = %s", c.channel_pl0);
  log_debug_msg("[cfg]kt.channel.pl1.name = %s", c.channel_pl1);
  log_debug_msg("[cfg]elog.output.pf.bin = %u", c.output_pf_bin);
  log_debug_msg("[cfg]elog.hl.print = %u", c.hl_print);
}

int32_t elog_cfg_check(void) {
  elog_cfg_st& c = g_elog_cfg;
  int32_t ret = 0;
  // Both arrays list the channels in the same order, and the position also becomes part of the
  // status number below, so reordering them would change what is reported.
  const uint32_t opens[5] = {c.open_pf, c.open_pfm, c.open_hls, c.open_l1, c.open_l2};
  const char* filters[5] = {c.filter_pf, c.filter_pfm, c.filter_hls, c.filter_l1, c.filter_l2};
  if (!c.open_pf && !c.open_pfm && !c.open_hls && !c.open_l1 && !c.open_l2) {
    log_debug_msg("invalid filter mode");
    elog_report_status(20);
    ret = -100;
  } else if (c.open_pf && !c.open_pfm && !c.open_hls && !c.open_l1 && !c.open_l2) {
    log_debug_msg("pf is not support now, please pfm");
    elog_report_status(20);
    ret = -100;
  }
  // The first bad filter sets ret and ends the loop, so one filter failure is reported per call.
  for (int i = 0; ret == 0 && i < 5; ++i) {
    // A channel that is off is not checked, and an open one without a filter name is accepted.
    if (!opens[i] || !filters[i][0]) continue;
    struct stat st;
    if (stat(filters[i], &st) != 0) {
      int err = errno;
      if (i == 2) {
        log_debug_msg("can not access filter file \"%s\"..error:%d-%s \n", filters[i], err, strerror(err));
      } else {
        log_debug_msg("can not access filter file \"%s\"", filters[i]);
      }
      // A filter that cannot be reached gives 80 plus the position and an empty one 70 plus it: a
      // missing hls filter reports 82, an empty l2 filter 74.
      elog_report_status(80 + i);
      ret = -100;
    } else if (st.st_size == 0) {
      log_debug_msg("size of filter file \"%s\" is 0", filters[i]);
      elog_report_status(70 + i);
      ret = -100;
    }
  }
  // Reached only when the channels and filters passed, so a refused configuration creates no
  // folder. Success is judged by looking for the path again, not by the result of the creation
  // call.
  if (ret == 0 && !path_exists(c.m_log_path_a)) {
    elog_mkdir_parents(c.m_log_path_a);
    if (!path_exists(c.m_log_path_a)) {
      log_error_msg("can not access path after create it:\"%s\"", c.m_log_path_a);
      elog_report_status(41);
      ret = -100;
    }
  }
  log_debug_msg("elog_cfg_check end");
  return ret;
}
