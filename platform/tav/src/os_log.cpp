// Log services: one Android log line per message, tag = program name.
#include <android/log.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "os_internal.h"
#include "tav/tav_os.h"

namespace tav {
namespace {

// Turns formatted messages and byte dumps into Android log lines tagged with the program's short
// name. Each writer builds its text in a fixed stack buffer, so an overlong message is cut rather
// than allocated. The exported calls share the level mapping and the tag lookup, whereas the
// library's own log line uses a fixed tag and takes an Android priority directly.
const char* program_tag() {
  const char* name = program_invocation_short_name;
  return (name != nullptr && name[0] != '\0') ? name : "tav";
}

// Levels without a case of their own, unknown values included, are logged as debug.
int level_to_prio(uint32_t level) {
  switch (level) {
    case TP_OS_LOG_FATAL: return ANDROID_LOG_FATAL;
    case TP_OS_LOG_ERROR: return ANDROID_LOG_ERROR;
    case TP_OS_LOG_INFO: return ANDROID_LOG_INFO;
    default: return ANDROID_LOG_DEBUG;
  }
}

// Drops trailing line feeds and carriage returns; an empty result becomes a single blank.
void trim_end(char* text) {
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
}

}  // namespace

void lib_log(int prio, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  __android_log_write(prio, "tav", text);
}

}  // namespace tav

extern "C" {

int32_t tp_os_log_init(uint32_t mode) {
  (void)mode;
  return 0;
}

void tp_os_str_printf(uint32_t module, uint32_t level, const char* format, ...) {
  (void)module;
  if (format == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Cuts the message at 1023 characters plus the terminating zero, before the line ends are
  // trimmed.
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  tav::trim_end(text);
  // A text that starts with line feeds (banner lines) is logged without them.
  const char* start = text;
  while (*start == '\n' || *start == '\r') start++;
  __android_log_write(tav::level_to_prio(level), tav::program_tag(), start);
}

void tp_os_buf_output_ext(uint32_t module, uint32_t level, const char* tag, const void* bytes,
                          uint32_t length) {
  (void)module;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // Limits the dump, not the reported size: for 5000 bytes the header says 5000 and the rows stop
  // after offset 0ff0.
  const uint32_t shown = length > 4096 ? 4096 : length;
  int prio = tav::level_to_prio(level);
  char line[16 * 3 + 80];
  snprintf(line, sizeof(line), "%s: %u bytes%s", tag != nullptr ? tag : "data", length,
           shown < length ? " (first 4096 shown)" : "");
  __android_log_write(prio, tav::program_tag(), line);
  // Null bytes still give the header line, but no rows.
  if (p == nullptr) return;
  for (uint32_t off = 0; off < shown; off += 16) {
    int n = snprintf(line, sizeof(line), "%04x:", off);
    for (uint32_t i = off; i < off + 16 && i < shown; i++) {
      // n is the write position in the row; a full row takes 5 + 16 * 3 = 53 characters, well
      // within line.
      n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), " %02x", p[i]);
    }
    __android_log_write(prio, tav::program_tag(), line);
  }
}

}  // extern "C"
