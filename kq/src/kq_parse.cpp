// Parsers of the service's outside input: KQ+ request lines and their arguments, the
// log-service table and the auto-start list file.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "kq/kq.h"

const char* const g_kq_cmd_names[kKqCmdCount] = {
    "+START_SERVICE", "+STOP_SERVICE", "+QUERY_SERVICE", "+AUTO_START_SERVICE", "+KQVE_LOG",
    "+SYSTEM",        "+KERNEL_LOG",   "+DMESG_LOG",     "+DATA_PACKETS_LOG",   "+DELETE_LOG",
};

int kq_parse_request(const char* text, kq_request_st* out) {
  if (!text || !out) return KQ_PARSE_ERROR;
  if (strstr(text, "AT\r") || strstr(text, "at\r")) return KQ_PARSE_AT;
  const char* kq = strstr(text, "KQ");
  if (!kq) return KQ_PARSE_ERROR;
  const char* cmd = kq + 2;
  while (*cmd == ' ') ++cmd;
  // A carriage return inside a quoted part does not end the line; an open quote never ends.
  bool quoted = false, have_cr = false;
  for (const char* p = cmd; *p && !have_cr; ++p) {
    if (*p == '"')
      quoted = !quoted;
    else if (*p == '\r' && !quoted)
      have_cr = true;
  }
  if (!have_cr) return KQ_PARSE_ERROR;
  int row = -1;
  size_t len = 0;
  for (int i = 0; i < kKqCmdCount && row < 0; ++i) {
    len = strlen(g_kq_cmd_names[i]);
    if (strncasecmp(cmd, g_kq_cmd_names[i], len) == 0) row = i;
  }
  if (row < 0) return KQ_PARSE_ERROR;
  const char* p = cmd + len;
  while (*p == ' ') ++p;
  out->row = row;
  if (*p == '?') {
    out->call = KQ_CALL_READ;
    out->arg = p;
  } else if (p[0] == '=' && p[1] == '?') {
    out->call = KQ_CALL_TEST;
    out->arg = p + 1;
  } else if (*p == '=') {
    ++p;
    while (*p == ' ') ++p;
    out->call = KQ_CALL_SET;
    out->arg = p;
  } else {
    out->call = KQ_CALL_SET;
    out->arg = p;
  }
  return KQ_PARSE_CALL;
}

int kq_read_quoted(const char* arg, char* out, size_t out_size) {
  if (!arg || !out || arg[0] != '"') return -1;
  const char* end = strchr(arg + 1, '"');
  if (!end) return -1;
  size_t n = static_cast<size_t>(end - arg - 1);
  if (n == 0 || n >= out_size) return -1;
  memcpy(out, arg + 1, n);
  out[n] = '\0';
  return 0;
}

bool kq_service_name_ok(const char* name) {
  size_t n = strlen(name);
  if (n == 0 || n > kKqServiceNameMax || name[0] == '-') return false;
  for (const char* p = name; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int kq_parse_service_name(const char* arg, char* name, size_t size) {
  if (kq_read_quoted(arg, name, size) != 0 || !kq_service_name_ok(name)) return -1;
  return 0;
}

int kq_parse_auto_start_arg(const char* arg, char* name, size_t size, int* value) {
  if (kq_parse_service_name(arg, name, size) != 0) return -1;
  const char* close_quote = strchr(arg + 1, '"');
  int v = -1;
  if (sscanf(close_quote + 1, ",%d", &v) != 1 || v < 0 || v > 2) return -1;
  *value = v;
  return 0;
}

int kq_parse_switch(const char* arg) {
  int v = -1;
  if (!arg || sscanf(arg, "%d", &v) != 1 || (v != 0 && v != 1)) return -1;
  return v;
}

namespace {
bool copy_field(char* dst, size_t size, const char* tok) {
  size_t n = strlen(tok);
  if (n >= size) return false;
  memcpy(dst, tok, n + 1);
  return true;
}

// An absolute path of letters, digits and "._/-", never climbing with "..".
bool folder_ok(const char* tok) {
  if (tok[0] != '/' || strstr(tok, "..")) return false;
  for (const char* p = tok; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A decimal number of the table: digits only, no sign, within int32.
bool parse_number(const char* tok, int32_t* out) {
  if (!tok[0]) return false;
  long long v = 0;
  for (const char* p = tok; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 0x7fffffff) return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}
}  // namespace

int32_t parse_kt_log_config(const char* value, char* folder, size_t folder_size,
                            kt_log_svc_st* recs) {
  std::string copy = value ? value : "";
  char* save = nullptr;
  char* tok = strtok_r(&copy[0], ",", &save);
  if (!tok) {
    KQ_LOGE("Log path is null!!!");
    return ERR_OPERATION_FAILED;
  }
  // The folder is taken as it is written, so it must be a plain absolute path that fits.
  if (!folder_ok(tok) || !copy_field(folder, folder_size, tok)) {
    KQ_LOGE("Parse kt log config failed");
    return ERR_OPERATION_FAILED;
  }
  for (int n = 1; n <= kKqLogSvcCount; ++n) {
    kt_log_svc_st& r = recs[n - 1];
    r = kt_log_svc_st{};
    r.type_id = n;
    const char* what = nullptr;
    tok = strtok_r(nullptr, ",", &save);
    if (!tok || !copy_field(r.type, sizeof(r.type), tok)) what = "Type";
    if (!what) {
      tok = strtok_r(nullptr, ",", &save);
      if (!tok || !copy_field(r.file_num, sizeof(r.file_num), tok) ||
          !parse_number(tok, &r.file_num_val))
        what = "File Num";
    }
    if (!what) {
      tok = strtok_r(nullptr, ",", &save);
      if (!tok || !copy_field(r.file_size, sizeof(r.file_size), tok) ||
          !parse_number(tok, &r.file_size_val))
        what = "File Size";
    }
    if (what) {
      KQ_LOGE("Get Log %s Failed. LogTypeID=I%d", what, n);
      KQ_LOGE("Parse kt log config failed");
      return ERR_OPERATION_FAILED;
    }
  }
  return 0;
}

int kq_auto_start_load(kq_auto_start_st* list, const unsigned char* data, size_t len) {
  memset(list, 0, sizeof(kq_auto_start_st) * kKqAutoStartRecords);
  size_t whole = len / sizeof(kq_auto_start_st);
  if (whole > kKqAutoStartRecords) whole = kKqAutoStartRecords;
  if (whole) memcpy(list, data, whole * sizeof(kq_auto_start_st));
  // Every record stays a terminated name, whatever the file held.
  for (int i = 0; i < kKqAutoStartRecords; ++i) list[i].name[kKqAutoStartNameSize - 1] = '\0';
  return static_cast<int>(whole);
}
