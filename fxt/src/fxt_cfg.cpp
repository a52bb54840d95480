// Configuration file of the production-test service: "key = value" lines.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fxt/fxt_log.h"
#include "fxt/fxt_service.h"
#include "support/pub_cfg.h"

// Keeps the service's settings in one global structure and fills it from a text file. fxt_cfg_init
// clears the structure, sets defaults and then lets two key tables, one for text and one for
// integers, direct the file's values into its fields. It has to run before other code reads
// g_fxt_cfg, and running it again discards the earlier values.
fxt_cfg_st g_fxt_cfg;

namespace {

struct TextKey {
  const char* key;
  char* dst;
  size_t size;
};
struct IntKey {
  const char* key;
  int32_t* dst;
};

// The zero fill and the size - 1 limit keep dst terminated; a longer value is cut.
void copy_text(char* dst, size_t size, const char* src) {
  memset(dst, 0, size);
  strncpy(dst, src, size - 1);
}

}  // namespace

// Defaults are set before the path is checked, so a null path or a file that cannot be opened
// returns an error but leaves them usable. If a key is repeated, the later line wins.
int32_t fxt_cfg_init(const char* path) {
  fxt_cfg_st& c = g_fxt_cfg;
  memset(&c, 0, sizeof(c));
  c.m_uart_at_baudrate = 115200;
  c.m_uart_fxt_baudrate = 115200;
  c.m_at_answer_timeout_ms = 180000;
  c.m_usb_enum_timeout_ms = 20000;
  c.m_handshake_timeout_ms = 5000;
  c.m_charge_poll_ms = 1000;
  c.m_open_retry_ms = 1000;
  if (path == nullptr) return ERR_INVALID_PARAM;
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    FXT_LOGE("fail to open file: %s", path);
    return ERR_SYSCALL_FAILED;
  }
  const TextKey texts[] = {
      {"kt.tty.pc", c.m_tty_pc_a, sizeof(c.m_tty_pc_a)},
      {"kt.tty.app", c.m_tty_app_a, sizeof(c.m_tty_app_a)},
      {"kt.tty.modem", c.m_tty_modem_a, sizeof(c.m_tty_modem_a)},
      {"kt.tty.at.mux", c.m_tty_at_mux_a, sizeof(c.m_tty_at_mux_a)},
      {"kt.audio.file", c.m_audio_file_a, sizeof(c.m_audio_file_a)},
      {"kt.mode.file", c.m_mode_file_a, sizeof(c.m_mode_file_a)},
  };
  const IntKey ints[] = {
      {"kt.audio.sample.rate", &c.m_audio_sample_rate},
      {"kt.audio.format", &c.m_audio_format},
      {"kt.audio.frame.count", &c.m_audio_frame_count},
      {"kt.modem.uart.at.default.baudrate", &c.m_uart_at_baudrate},
      {"kt.modem.uart.fxt.default.baudrate", &c.m_uart_fxt_baudrate},
      {"kt.modem.at.answer.timeout.ms", &c.m_at_answer_timeout_ms},
      {"kt.usb.enum.timeout.ms", &c.m_usb_enum_timeout_ms},
      {"kt.handshake.timeout.ms", &c.m_handshake_timeout_ms},
      {"kt.charge.poll.interval.ms", &c.m_charge_poll_ms},
      {"kt.device.open.interval.ms", &c.m_open_retry_ms},
  };
  char line[100];
  for (;;) {
    uint32_t len = 0;
    uint32_t eof = 0;
    if (pub_cfg_get_line(f, line, sizeof(line), &len, &eof) != ERR_NONE) break;
    char* key = nullptr;
    char* value = nullptr;
    if (len > 0 && pub_cfg_get_param_and_value(line, &key, &value) == ERR_NONE &&
        key[0] != '\0' && value[0] != '\0') {
      for (const TextKey& t : texts) {
        if (strcmp(key, t.key) == 0) {
          copy_text(t.dst, t.size, value);
          FXT_LOGD("[cfg]%s = %s", t.key, t.dst);
        }
      }
      for (const IntKey& k : ints) {
        if (strcmp(key, k.key) == 0) {
          *k.dst = static_cast<int32_t>(strtol(value, nullptr, 10));
          FXT_LOGD("[cfg]%s = %d", k.key, *k.dst);
        }
      }
    }
    // Tested after the line is handled, so a last line that arrives together with the end flag
    // still counts.
    if (eof) break;
  }
  fclose(f);
  // Text that is no number parses as 0, so these checks also restore the default for it. Baud
  // rates and audio values are not checked.
  if (c.m_at_answer_timeout_ms <= 0) c.m_at_answer_timeout_ms = 180000;
  if (c.m_usb_enum_timeout_ms <= 0) c.m_usb_enum_timeout_ms = 20000;
  if (c.m_handshake_timeout_ms <= 0) c.m_handshake_timeout_ms = 5000;
  if (c.m_charge_poll_ms <= 0) c.m_charge_poll_ms = 1000;
  if (c.m_open_retry_ms <= 0) c.m_open_retry_ms = 1000;
  return ERR_NONE;
}
