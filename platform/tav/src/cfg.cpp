// Daemon configuration: the configuration file, run modes and the NV default data file.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "os_internal.h"
#include "support/pub_cfg.h"
#include "tav/tav_cfg.h"
#include "tav/tav_man.h"
#include "tav/tav_os.h"

// Builds the daemon's settings in a local record, defaults first and the file's lines over them,
// then copies the finished record into this global, where the port services read the pty write
// time-out and the modem device path. The global has no lock, so cfg_parse_init belongs before the
// threads that use it. Run mode, socket type, client number and master card are kept apart in
// atomics, which the file doesn't touch. Two further calls install the NV data file when it is
// absent and load a user library.
kt_tav_cfg_t kt_tav_cfg_st = {};

namespace tav {
namespace {

std::atomic<uint32_t> g_mode{KT_TAV_MODE_NORMAL};
std::atomic<uint32_t> g_socket_type{0};
std::atomic<uint8_t> g_client_num{0};
std::atomic<uint32_t> g_master_card{0};

const char* const kDefaultTtys[] = {"/dev/TTYTAV01", "/dev/TTYTAV02", "/dev/TTYTAV19",
                                    "/dev/TTYTAV20", "/dev/TTYTAV21"};

void set_defaults(kt_tav_cfg_t* cfg) {
  memset(cfg, 0, sizeof(*cfg));
  for (const char* name : kDefaultTtys) {
    copy_text(cfg->tty_info[cfg->tty_num].name, KT_TAV_CFG_NAME_LEN, name);
    cfg->tty_num++;
  }
  cfg->pty_write_timeout_ms = 3000;
  copy_text(cfg->modem_device, sizeof(cfg->modem_device), TP_MAN_DEFAULT_MODEM_DEVICE);
}

// Parses "name, flag" (flag optional, 0 or 1). -> true on success.
bool parse_tty(char* value, kt_tav_tty_cfg_t* out) {
  // Cuts value in place: "/dev/TTYTAV01 , 1" gives name "/dev/TTYTAV01" and flag 1. Spaces before
  // the flag are skipped, but the flag itself must match exactly.
  char* comma = strchr(value, ',');
  uint32_t flag = 0;
  if (comma != nullptr) {
    *comma = '\0';
    const char* f = comma + 1;
    while (*f == ' ') f++;
    if (strcmp(f, "0") == 0) {
      flag = 0;
    } else if (strcmp(f, "1") == 0) {
      flag = 1;
    } else {
      return false;
    }
  }
  size_t n = strlen(value);
  while (n > 0 && value[n - 1] == ' ') value[--n] = '\0';
  // The length stays below the field size, so the zero fill of out ends the name that memcpy
  // copies without its terminator.
  if (n == 0 || n >= KT_TAV_CFG_NAME_LEN) return false;
  memset(out, 0, sizeof(*out));
  memcpy(out->name, value, n);
  out->mux_flag = flag;
  return true;
}

bool parse_u32(const char* text, uint32_t min, uint32_t max, uint32_t* out) {
  // strtoul would accept leading blanks and a sign, and would wrap "-1" to a huge number;
  // requiring a digit first refuses these and empty text.
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  // errno catches overflow, *end catches a tail as in "3000ms".
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// cfg must already hold the defaults: a key that is absent or has a bad value keeps what is there,
// and unknown keys are passed over without a log.
int32_t parse_cfg_stream(FILE* f, kt_tav_cfg_t* cfg) {
  bool tty_seen = false;
  uint32_t line_no = 0;
  char line[256];
  for (;;) {
    uint32_t len = 0;
    uint32_t eof = 0;
    if (pub_cfg_get_line(f, line, sizeof(line), &len, &eof) != ERR_NONE) break;
    line_no++;
    char* key = nullptr;
    char* value = nullptr;
    if (len > 0 && pub_cfg_get_param_and_value(line, &key, &value) == ERR_NONE && key[0] != '\0' &&
        value[0] != '\0') {
      if (strcmp(key, "tty") == 0) {
        // The first tty line drops the built-in list, so one valid line gives one terminal, not
        // six. This happens before the entry is checked.
        if (!tty_seen) {
          tty_seen = true;
          cfg->tty_num = 0;
          memset(cfg->tty_info, 0, sizeof(cfg->tty_info));
        }
        kt_tav_tty_cfg_t entry;
        if (cfg->tty_num >= KT_TAV_CFG_TTY_MAX) {
          lib_log(5, "cfg line %u: more than %d tty entries, ignored", line_no, KT_TAV_CFG_TTY_MAX);
        } else if (!parse_tty(value, &entry)) {
          lib_log(5, "cfg line %u: bad tty entry (want: name, 0|1)", line_no);
        } else {
          cfg->tty_info[cfg->tty_num++] = entry;
        }
      } else if (strcmp(key, "pty_write_timeout_ms") == 0) {
        uint32_t v = 0;
        // The minimum is 1 because write_all takes 0 as "do not count stuck writes".
        if (parse_u32(value, 1, 600000, &v)) {
          cfg->pty_write_timeout_ms = v;
        } else {
          lib_log(5, "cfg line %u: bad pty_write_timeout_ms", line_no);
        }
      } else if (strcmp(key, "modem_device") == 0) {
        if (value[0] == '/' && strlen(value) < sizeof(cfg->modem_device)) {
          copy_text(cfg->modem_device, sizeof(cfg->modem_device), value);
        } else {
          lib_log(5, "cfg line %u: bad modem_device", line_no);
        }
      }
    }
    // Checked only after the line was handled, so a last line that arrives together with the end
    // of file still counts.
    if (eof != 0) break;
  }
  return 0;
}

}  // namespace tav

using namespace tav;

extern "C" {

int32_t cfg_parse_init(const char* path) {
  kt_tav_cfg_t cfg;
  set_defaults(&cfg);
  const char* file = (path != nullptr && path[0] != '\0') ? path : KT_TAV_CFG_DEFAULT_PATH;
  FILE* f = fopen(file, "re");
  int32_t rc = -1;
  if (f == nullptr) {
    lib_log(5, "configuration %s not readable (errno %d); built-in defaults used", file, errno);
  } else {
    rc = parse_cfg_stream(f, &cfg);
    fclose(f);
  }
  // Must come before tp_man_comm_set_device: with a null path that call takes modem_device from
  // this global.
  kt_tav_cfg_st = cfg;
  tp_man_comm_set_device(nullptr);
  return rc;
}

int32_t cfg_do_nvram_copy(void) {
  // An existing file is never replaced, so stored NV data survives a restart.
  if (tp_fexist(KT_TAV_NV_DA_PATH) == 0) return 0;
  // Create the folder chain of the DA path.
  std::string dir = KT_TAV_NV_DA_PATH;
  dir = dir.substr(0, dir.rfind('/'));
  // Makes one level per round: "/a1/b1" gives "/a1", then "/a1/b1" when find returns npos, which
  // also ends the loop.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0770) != 0 && errno != EEXIST) {
      lib_log(6, "mkdir %s failed, errno = %d", part.c_str(), errno);
      return -1;
    }
  }
  if (install_file(KT_TAV_NV_DA_DEFAULT_PATH, KT_TAV_NV_DA_PATH) != 0) {
    lib_log(6, "install %s from %s failed", KT_TAV_NV_DA_PATH, KT_TAV_NV_DA_DEFAULT_PATH);
    return -1;
  }
  lib_log(4, "installed %s from %s", KT_TAV_NV_DA_PATH, KT_TAV_NV_DA_DEFAULT_PATH);
  return 0;
}

int32_t cfg_set_tav_mode(uint32_t mode) {
  g_mode.store(mode);
  return 0;
}
uint32_t cfg_get_tav_mode(void) { return g_mode.load(); }

int32_t cfg_set_tav_socket_type(uint32_t type) {
  g_socket_type.store(type);
  return 0;
}
uint32_t cfg_get_tav_socket_type(void) { return g_socket_type.load(); }

int32_t cfg_set_tav_socket_client_num(uint8_t num) {
  g_client_num.store(num);
  return 0;
}
uint8_t cfg_get_tav_socket_client_num(void) { return g_client_num.load(); }

int32_t cfg_set_tav_master_card(uint32_t phone_id) {
  // A refused id leaves the stored card unchanged.
  if (phone_id > 1) return -1;
  g_master_card.store(phone_id);
  return 0;
}
uint32_t cfg_get_tav_master_card(void) { return g_master_card.load(); }

int32_t ata_user_init(const char* path) {
  if (path == nullptr || path[0] == '\0' || strlen(path) > 80) return -1;
  if (tp_fexist(path) != 0) {
    lib_log(4, "user library %s not present", path);
    return -1;
  }
  // The user library stays loaded for the life of the process.
  void* handle = dlopen(path, RTLD_NOW);
  // With RTLD_NOW an unresolved function fails here, not at its first call.
  if (handle == nullptr) {
    const char* err = dlerror();
    lib_log(6, "user library %s: %s", path, err != nullptr ? err : "load failed");
    return -1;
  }
  return 0;
}

}  // extern "C"
